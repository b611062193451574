// The tick bus with its sender lapping the receivers: a small ring that one
// thread overwrites as fast as it can while four receivers, each on a thread
// of its own, copy ticks out of the same slots. Whatever a receiver gets
// must be whole and in order; falling behind may only be reported as lag.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tick_bus.h"

namespace ps {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kCapacity = 64;
constexpr int kReceivers = 4;
constexpr std::uint64_t kTicks = 200000;

// Every field, and the frame, follows from the tick's number, so a copy
// taken from a slot in the middle of its overwrite cannot pass for another.
Tick numbered_tick(std::uint64_t number) {
  const double n = static_cast<double>(number);
  return Tick{"S" + std::to_string(number % 1000), number, n, n + 0.5, -n};
}

std::string frame_of(const Tick& tick) {
  return tick.s + "@" + std::to_string(tick.t) + "/" + std::to_string(tick.b);
}

// What one receiver saw, written by its own thread and read after it ends.
struct Tally {
  std::uint64_t ticks = 0;
  std::uint64_t batches = 0;
  std::uint64_t lags = 0;
  std::uint64_t last = 0;  // the number of the last tick received
  std::string first_fault;
  bool closed = false;
};

bool tick_matches(const PublishedTick& published, std::uint64_t number) {
  const Tick expected = numbered_tick(number);
  const Tick& got = published.tick;
  return got.s == expected.s && got.t == expected.t && got.b == expected.b && got.a == expected.a &&
         got.p == expected.p && published.frame == frame_of(expected);
}

asio::awaitable<void> receive_all(TickReceiver receiver, Tally& tally) {
  std::vector<PublishedTickPtr> batch;
  for (;;) {
    batch.clear();
    const std::uint64_t first = receiver.position();
    const ReceiveStatus status = co_await receiver.receive(batch, kCapacity);
    if (status == ReceiveStatus::kLagged) {
      ++tally.lags;
      if (receiver.position() < first) tally.first_fault = "a lag report moved the receiver back";
    } else if (status != ReceiveStatus::kTicks) {
      tally.closed = status == ReceiveStatus::kClosed;
      co_return;
    } else {
      ++tally.batches;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!tick_matches(*batch[i], first + i) && tally.first_fault.empty()) {
          tally.first_fault = "batch from " + std::to_string(first) + ", entry " +
                              std::to_string(i) + ": got tick " + std::to_string(batch[i]->tick.t) +
                              " framed \"" + batch[i]->frame + "\"";
        }
      }
      tally.ticks += batch.size();
      tally.last = first + batch.size() - 1;
      if (receiver.position() != first + batch.size()) {
        tally.first_fault = "the receiver's position is not past its batch";
      }
    }
    if (!tally.first_fault.empty()) co_return;
  }
}

TEST(TickBusStressTest, ReceiversCopyingWhileTheSenderOverwritesGetWholeConsecutiveTicks) {
  auto bus = std::make_unique<TickBusHandles>(make_tick_bus(kCapacity, frame_of));
  std::vector<Tally> tallies(kReceivers);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;
  std::atomic<int> finished{0};
  for (int r = 0; r < kReceivers; ++r) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    asio::co_spawn(*contexts.back(), receive_all(bus->sender.subscribe(), tallies[r]),
                   [&finished](std::exception_ptr) { ++finished; });
  }
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });

  for (std::uint64_t number = 0; number < kTicks; ++number) {
    if (!bus->sender.send(numbered_tick(number))) {
      ADD_FAILURE() << "send " << number << " was refused";
      break;
    }
  }
  bus.reset();  // the last sender leaves: each receiver ends with kClosed

  // Bounded, so that a receiver that never ends fails here with a message.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (finished.load() < kReceivers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const int ended = finished.load();
  for (auto& context : contexts) context->stop();
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(ended, kReceivers) << "receivers still waiting 60 s after the last send";

  for (int r = 0; r < kReceivers; ++r) {
    const Tally& tally = tallies[r];
    SCOPED_TRACE("receiver " + std::to_string(r));
    EXPECT_EQ(tally.first_fault, "");
    EXPECT_TRUE(tally.closed);
    EXPECT_GT(tally.batches, 0u);
    // After any lag a receiver moves on to ticks the bus still holds, so it
    // always reaches the last one sent.
    EXPECT_EQ(tally.last, kTicks - 1);
    EXPECT_LE(tally.ticks, kTicks);
  }
}

}  // namespace
}  // namespace ps
