// Faults of the ring file's writer, against the service process: a writer
// that stops, one that starts counting again, and a file shortened below
// its layout's length and later regrown. The service must stay up (a read
// past the end of the file would kill it with SIGBUS), keep its clients,
// and publish again once the writer does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/settings.h"
#include "support/ring_subscription.h"
#include "support/ring_writer.h"
#include "support/service_process.h"
#include "support/soak.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace ps::test {
namespace {

using namespace std::chrono_literals;

// Long enough for several polls of the reader (one each 50 ms).
constexpr auto kQuiet = 400ms;
// A jump of the counter that gives the reader a whole batch of slots.
constexpr std::uint64_t kWholeBatch = TICK_BATCH_MAX;
// Times of the ticks that show a session has subscribed: apart from the
// times the tests check.
constexpr std::uint64_t kSubscribeTimes = 1'000'000'000;

std::string tick_text(std::uint64_t time) {
  return R"({"s":"EURUSD","t":)" + std::to_string(time) + R"(,"b":1.5,"a":1.6,"p":0.0})";
}

// Soak runs repeat the fault cycles many more times.
int cycles(int quick, int soak) { return soak_requested() ? soak : quick; }

class RingFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ring_.emplace(dir_.file("live_ticks.mmap"));
    ServiceProcessOptions options;
    options.root = dir_.path().string();
    service_.emplace(options);
    ASSERT_TRUE(client_.connect(service_->port(), service_->admitted_target()));
    ASSERT_TRUE(client_.next_message().has_value());  // history
    ASSERT_TRUE(client_.next_message().has_value());  // snapshot
    // From here on, every tick written is one the client must get.
    ASSERT_TRUE(write_until_subscribed(*ring_, client_, "EURUSD", kSubscribeTimes));
  }

  void write_ticks(std::uint64_t first_time, int count) {
    for (int i = 0; i < count; ++i) ring_->write_tick("EURUSD", first_time + i, 1.5, 1.6);
  }

  // The next `count` messages are exactly the ticks with these times.
  void expect_ticks(std::uint64_t first_time, int count) {
    for (int i = 0; i < count; ++i) {
      const auto message = client_.next_message();
      ASSERT_TRUE(message.has_value()) << "tick " << first_time + i << " never came";
      ASSERT_EQ(*message, tick_text(first_time + i));
    }
  }

  // No message for a while, the connection still open and the service up.
  void expect_silence() {
    const auto message = client_.next_message(kQuiet);
    EXPECT_FALSE(message.has_value()) << *message;
    EXPECT_FALSE(client_.ended()) << client_.end_error().message();
    expect_service_up();
  }

  void expect_service_up() {
    ASSERT_TRUE(service_->child().running())
        << "the service ended: " << service_->child().stderr_text();
  }

  TempDir dir_;
  std::optional<RingWriter> ring_;
  std::optional<ServiceProcess> service_;
  WsClient client_;
};

TEST_F(RingFaultsTest, StoppedWriterLeavesClientConnectedAndSilentUntilItResumes) {
  write_ticks(1, 5);
  expect_ticks(1, 5);
  expect_silence();
  // A writer that comes back after a pause is heard again, from where it
  // left off.
  write_ticks(6, 5);
  expect_ticks(6, 5);
}

struct CounterReset {
  const char* name;
  bool poll_sees_zero;  // the reader sees the counter at 0 before new ticks
};

class RingCounterResetTest : public RingFaultsTest,
                             public ::testing::WithParamInterface<CounterReset> {};

TEST_P(RingCounterResetTest, TicksOfTheNewRunAreDelivered) {
  write_ticks(1, 20);
  expect_ticks(1, 20);
  ring_->set_count(0);
  if (GetParam().poll_sees_zero) expect_silence();
  // Fewer ticks than the old run had, so that the counter is still below
  // the old figure whenever the reader next looks: only the fall tells it
  // that the writer started again.
  write_ticks(1001, 5);
  expect_ticks(1001, 5);
  write_ticks(1006, 30);
  expect_ticks(1006, 30);
  expect_silence();
}

INSTANTIATE_TEST_SUITE_P(Resets, RingCounterResetTest,
                         ::testing::Values(CounterReset{"SeenAtZero", true},
                                           CounterReset{"NewTicksAtOnce", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Shortening {
  const char* name;
  std::size_t length;
};

class RingTruncationTest : public RingFaultsTest,
                           public ::testing::WithParamInterface<Shortening> {};

constexpr std::size_t kCounterEnd = 16;  // the write counter is bytes 8..15

TEST_P(RingTruncationTest, ShortenedFileIsNotReadAndPublishingResumesAfterRegrow) {
  const std::size_t length = GetParam().length;
  std::uint64_t time = 1;
  write_ticks(time, 5);
  expect_ticks(time, 5);
  time += 5;
  for (int cycle = 0, total = cycles(1, 25); cycle < total; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::uint64_t consumed = ring_->count();
    ring_->truncate(length);
    if (length >= kCounterEnd) {
      // The counter claims ticks whose slots are past the end of the file:
      // a reader that followed it would fault. The writer then takes the
      // claim back, so any tick the reader had taken meanwhile would show
      // up later as a repeat.
      ring_->set_count(consumed + 50000);
      expect_silence();
      ring_->set_count(consumed);
    } else {
      expect_silence();
    }
    ring_->regrow();
    expect_service_up();
    // With the counter cut off, the regrown file counts from 0 again: fewer
    // ticks than were consumed, so the reader sees it went back.
    ASSERT_EQ(ring_->count(), length >= kCounterEnd ? consumed : 0u);
    write_ticks(time, 3);
    expect_ticks(time, 3);
    time += 3;
    // More than the 3 of the next cycle, for the same reason.
    write_ticks(time, 5);
    expect_ticks(time, 5);
    time += 5;
  }
  expect_silence();
}

INSTANTIATE_TEST_SUITE_P(Lengths, RingTruncationTest,
                         ::testing::Values(Shortening{"Empty", 0}, Shortening{"CounterGone", 8},
                                           Shortening{"HeaderOnly", TICK_RING_HEADER_BYTES},
                                           Shortening{"TenSlots", TICK_RING_HEADER_BYTES +
                                                                      10 * TICK_SLOT_BYTES},
                                           Shortening{"OnePageAndABit", 4096 + 100},
                                           Shortening{"OneByteShort", TICK_RING_MIN_BYTES - 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer that reopens the file with O_TRUNC empties it and gives it its
// length back, again and again, at any moment of the reader's poll: also
// between the reader's check of the length and its read of the counter.
// The service must live through it, and serve the run that follows.
TEST_F(RingFaultsTest, ServiceOutlivesAWriterThatEmptiesAndRegrowsTheFile) {
  write_ticks(1, 5);
  expect_ticks(1, 5);
  const auto loop_for = soak_requested() ? 60s : 4s;
  const auto until = std::chrono::steady_clock::now() + loop_for;
  std::uint64_t loops = 0;
  while (std::chrono::steady_clock::now() < until) {
    ring_->truncate(0);
    ring_->regrow();
    // Stop at once when the service ended, to report how.
    if (++loops % 256 == 0 && !service_->child().running()) break;
  }
  SCOPED_TRACE(std::to_string(loops) + " empty-and-regrow cycles");
  if (!service_->child().running()) {
    const auto status = service_->child().wait_for_exit(0ms);
    FAIL() << "the service ended, " << (status && !status->exited ? "by signal " : "with status ")
           << (status ? status->code : -1) << ": " << service_->child().stderr_text();
  }
  // The emptied file counts from 0 again; the reader starts over with it.
  ASSERT_EQ(ring_->count(), 0u);
  write_ticks(2001, 5);
  expect_ticks(2001, 5);
  expect_silence();
}

// The writer shortens the file while the reader may be in the middle of a
// batch of 100,000 slots: the slots are read from the file, so the batch
// comes up short instead of faulting. The service's read count tells how
// much of each batch it read: nothing (shortened before the poll), all of
// it (after the batch), or a part, which is the case this test is for.
// Every other cycle shortens the file as soon as the batch has begun; the
// others at a random time.
TEST_F(RingFaultsTest, FileShortenedInTheMiddleOfABatch) {
  constexpr std::uint64_t kBatchBytes = kWholeBatch * TICK_SLOT_BYTES;
  std::mt19937 random(7);  // fixed, so that a failure can be run again
  std::uint64_t claimed = ring_->count();
  const int with_client = service_->open_descriptors();
  int cut_short = 0;
  const int total = cycles(12, 200);
  // A few more cycles while none has cut a batch short yet.
  for (int cycle = 0; cycle < total || (cut_short == 0 && cycle < total + 40); ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    for (std::uint64_t slot = 0; slot < TICK_RING_CAPACITY; ++slot) {
      ring_->write_slot(slot, "EURUSD", slot, 1.5, 1.6);
    }
    claimed += kWholeBatch;
    const std::uint64_t read_before = service_->bytes_read();
    ring_->set_count(claimed);
    if (cycle % 2 == 1) {
      const auto begun_by = std::chrono::steady_clock::now() + 10s;
      while (service_->bytes_read() == read_before && std::chrono::steady_clock::now() < begun_by) {
      }
    } else {
      // Anywhere within a poll pause and the batch that may follow it.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
    }
    ring_->truncate(cycle % 4 < 2 ? 0 : 4096 + 100);
    std::this_thread::sleep_for(150ms);
    expect_service_up();
    // What the batch read can only grow by the little that is left of a
    // shortened file, so this tells a cut batch from a whole one.
    const std::uint64_t read = service_->bytes_read() - read_before;
    if (read > 0 && read < kBatchBytes) ++cut_short;
    ring_->regrow();
  }
  EXPECT_GT(cut_short, 0) << "no shortening landed in the middle of a batch";
  // Whole batches now, read by the service to the end, until the first
  // client, which reads nothing, has lagged far behind and been dropped
  // (without a Close): the kernel's buffers hold only so many ticks.
  for (int batch = 0; batch < 40 && service_->open_descriptors() >= with_client; ++batch) {
    const std::uint64_t read_before = service_->bytes_read();
    claimed += kWholeBatch;
    ring_->set_count(claimed);
    const auto read_by = std::chrono::steady_clock::now() + 30s;
    while (service_->bytes_read() - read_before < kBatchBytes &&
           std::chrono::steady_clock::now() < read_by) {
      std::this_thread::sleep_for(10ms);
    }
    expect_service_up();
  }
  EXPECT_TRUE(client_.wait_for_end(30s)) << "the first client is still served";
  EXPECT_FALSE(client_.got_close());
  // The writer starts again on an emptied file. Whatever batch the last
  // claim began ends at its next read, and the reader sees the counter at 0.
  ring_->truncate(0);
  std::this_thread::sleep_for(150ms);
  ring_->regrow();
  std::this_thread::sleep_for(150ms);
  expect_service_up();
  // A new client is served, and the new run reaches it.
  WsClient fresh;
  ASSERT_TRUE(fresh.connect(service_->port(), service_->admitted_target()));
  ASSERT_TRUE(fresh.next_message().has_value());  // history
  ASSERT_TRUE(fresh.next_message().has_value());  // snapshot
  ASSERT_TRUE(write_until_subscribed(*ring_, fresh, "EURUSD", kSubscribeTimes));
  for (std::uint64_t i = 1; i <= 5; ++i) ring_->write_tick("EURUSD", i, 1.5, 1.6);
  for (std::uint64_t i = 1; i <= 5; ++i) {
    const auto message = fresh.next_message();
    ASSERT_TRUE(message.has_value()) << "tick " << i << " never came";
    EXPECT_EQ(*message, tick_text(i));
  }
}

}  // namespace
}  // namespace ps::test
