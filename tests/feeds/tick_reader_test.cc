#include "feeds/tick_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "support/ring_writer.h"
#include "support/temp_dir.h"

namespace ps {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kFffd = "\xEF\xBF\xBD";

std::string decode(std::string_view eight_bytes) {
  EXPECT_EQ(eight_bytes.size(), 8u);
  return decode_slot_symbol(reinterpret_cast<const unsigned char*>(eight_bytes.data()));
}

TEST(DecodeSlotSymbolTest, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"EURUSD\0\0"s, "EURUSD"},
      {"\0\0AAPL\0\0"s, "AAPL"},
      {"EUR\0USD\0"s, "EUR\0USD"s},  // only the ends are trimmed
      {"\0\0\0\0\0\0\0\0"s, ""},
      {"EURUSD\xFF\0"s, "EURUSD" + kFffd},
      {"ABCDEFGH"s, "ABCDEFGH"},
      {" EUR  \0\0"s, " EUR  "},  // spaces stay
      {"\xE2\x82\xACUR\0\0\0"s, "\xE2\x82\xACUR"},                // a whole 3-byte sequence
      {"AB\xF0\x9F\x98\x80\0\0"s, "AB\xF0\x9F\x98\x80"},          // a whole 4-byte sequence
      {"ABCDEF\xE2\x82"s, "ABCDEF" + kFffd},                      // cut off by the 8th byte
      {"ABCDEFG\xF0"s, "ABCDEFG" + kFffd},                        // cut off after the lead
      {"ABCDE\xF0\x9F\x98"s, "ABCDE" + kFffd},                    // three of four bytes
      {"\xE2\x82XYZ\0\0\0"s, kFffd + "XYZ"},                      // broken by an ASCII byte
      {"\xF0\x9F\x98XYZ\0\0"s, kFffd + "XYZ"},
      {"A\xC0\x80\0\0\0\0\0"s, "A" + kFffd + kFffd},              // overlong 2-byte form
      {"\xE0\x80\x80\0\0\0\0\0"s, kFffd + kFffd + kFffd},         // overlong 3-byte form
      {"\xED\xA0\x80\0\0\0\0\0"s, kFffd + kFffd + kFffd},         // a surrogate
      {"\xF4\x90\x80\x80\0\0\0\0"s, kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
      {"\xF5Z\0\0\0\0\0\0"s, kFffd + "Z"},
      {"\x80\x80\0\0\0\0\0\0"s, kFffd + kFffd},                   // lone continuations
      {"\xE2\x82\xE2\x82\xAC\0\0\0"s, kFffd + "\xE2\x82\xAC"},    // cut off by a new lead
      {"\0\xFF\0A\0\0\0\0"s, kFffd + "\0A"s},                     // inner NUL kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(decode(c.bytes), c.expected);
  }
}

// Runs the reader on a single-threaded context that only the test thread
// drives, so that nothing the test writes races with a poll.
class TickReaderTest : public ::testing::Test {
 protected:
  void start(ReferencePrices prices = {}, std::size_t bus_capacity = TICK_BUS_CAPACITY,
             std::chrono::milliseconds pause = 2ms) {
    if (!references_) references_ = std::make_shared<ReferenceMap>(std::move(prices));
    auto ring = map_tick_ring(writer_.path());
    ASSERT_TRUE(ring.ok()) << ring.error().text;
    auto bus = make_tick_bus(bus_capacity, [](const Tick& tick) { return tick.s; });
    asio::co_spawn(ctx_, collect(std::move(bus.idle_receiver)), asio::detached);
    asio::co_spawn(ctx_, run_tick_reader(ring.value(), references_, bus.sender, pause),
                   asio::detached);
  }

  asio::awaitable<void> collect(TickReceiver receiver) {
    std::vector<PublishedTickPtr> out;
    for (;;) {
      out.clear();
      if (co_await receiver.receive(out, 1 << 20) != ReceiveStatus::kTicks) {
        ended_ = true;
        co_return;
      }
      batches_.push_back(out.size());
      for (const auto& published : out) ticks_.push_back(published->tick);
    }
  }

  bool run_until_received(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ticks_.size() < count && std::chrono::steady_clock::now() < deadline) {
      run_for(1ms);
    }
    return ticks_.size() == count;
  }

  // The context stops whenever it runs out of work; each run starts it anew.
  void run_for(std::chrono::milliseconds duration) {
    ctx_.restart();
    ctx_.run_for(duration);
  }

  test::TempDir dir_;
  test::RingWriter writer_{dir_.file("live_ticks.mmap")};
  ReferenceMapHandle references_;
  std::vector<Tick> ticks_;
  std::vector<std::size_t> batches_;
  bool ended_ = false;
  asio::io_context ctx_;  // last, so that the tasks go first
};

TEST_F(TickReaderTest, CounterZeroPublishesNothingUntilTheFirstTick) {
  start();
  run_for(20ms);
  EXPECT_TRUE(ticks_.empty());
  writer_.write_tick("EURUSD", 7, 1.1, 1.2);
  ASSERT_TRUE(run_until_received(1));
  EXPECT_EQ(ticks_[0].s, "EURUSD");
  EXPECT_EQ(ticks_[0].t, 7u);
}

TEST_F(TickReaderTest, CounterFiveIsReplayedOnceAtTheFirstPoll) {
  for (std::uint64_t t = 0; t < 5; ++t) writer_.write_tick("GBPUSD", t, 1.0 + t, 2.0 + t);
  // An hour's pause: only a first poll that comes at once can publish.
  start({}, TICK_BUS_CAPACITY, std::chrono::hours(1));
  ASSERT_TRUE(run_until_received(5));
  for (std::uint64_t t = 0; t < 5; ++t) {
    EXPECT_EQ(ticks_[t].t, t);
    EXPECT_EQ(ticks_[t].b, 1.0 + t);
    EXPECT_EQ(ticks_[t].a, 2.0 + t);
  }
  EXPECT_EQ(batches_, std::vector<std::size_t>{5});
}

TEST_F(TickReaderTest, AnUnchangedCounterPublishesNothingMore) {
  for (std::uint64_t t = 0; t < 5; ++t) writer_.write_tick("GBPUSD", t, 1.0, 1.0);
  start();
  ASSERT_TRUE(run_until_received(5));
  run_for(30ms);
  EXPECT_EQ(ticks_.size(), 5u);
}

TEST_F(TickReaderTest, CounterAboveCapacityReplaysEverySlotInSlotOrder) {
  // Tick n lies in slot n mod 100000: slots 0..49999 hold 100000..149999.
  for (std::uint64_t slot = 0; slot < TICK_RING_CAPACITY; ++slot) {
    const std::uint64_t number = slot < 50000 ? slot + 100000 : slot;
    writer_.write_slot(slot, "BTCUSDT", number, 1.0, 1.0);
  }
  writer_.set_count(150000);
  start({}, 2 * TICK_RING_CAPACITY);  // room for the whole batch
  ASSERT_TRUE(run_until_received(100000));
  for (std::uint64_t i = 0; i < 100000; ++i) {
    ASSERT_EQ(ticks_[i].t, i < 50000 ? i + 100000 : i) << i;
  }
  EXPECT_EQ(batches_, std::vector<std::size_t>{100000});
  run_for(20ms);
  EXPECT_EQ(ticks_.size(), 100000u);  // the count jumped to 150000
}

TEST_F(TickReaderTest, CounterTenToTwelveGivesOneBatchInOrder) {
  for (std::uint64_t t = 0; t < 10; ++t) writer_.write_tick("EURUSD", t, 1.0, 1.0);
  start();
  ASSERT_TRUE(run_until_received(10));
  writer_.write_slot(10, "USDJPY", 10, 150.0, 150.5);
  writer_.write_slot(11, "USDCHF", 11, 0.9, 0.95);
  writer_.set_count(12);
  ASSERT_TRUE(run_until_received(12));
  EXPECT_EQ(ticks_[10].s, "USDJPY");
  EXPECT_EQ(ticks_[11].s, "USDCHF");
  EXPECT_EQ(batches_.back(), 2u);
}

TEST_F(TickReaderTest, CounterThatFallsBackIsTakenAsAWriterRestart) {
  for (std::uint64_t t = 0; t < 1000; ++t) writer_.write_tick("EURUSD", t, 1.0, 1.0);
  start();
  ASSERT_TRUE(run_until_received(1000));
  // The writer starts again from 0 and writes ten ticks of its new run.
  writer_.set_count(0);
  for (std::uint64_t t = 0; t < 10; ++t) writer_.write_tick("AAPL", 5000 + t, 2.0, 2.0);
  ASSERT_TRUE(run_until_received(1010));
  for (std::uint64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(ticks_[1000 + i].s, "AAPL");
    EXPECT_EQ(ticks_[1000 + i].t, 5000 + i);
  }
  // And it goes on from the new count.
  writer_.write_tick("TSLA", 6000, 3.0, 3.0);
  ASSERT_TRUE(run_until_received(1011));
  EXPECT_EQ(ticks_.back().s, "TSLA");
}

TEST_F(TickReaderTest, ShortenedFileIsNotReadUntilItIsWholeAgain) {
  for (std::uint64_t t = 0; t < 5; ++t) writer_.write_tick("EURUSD", t, 1.0, 1.0);
  start();
  ASSERT_TRUE(run_until_received(5));

  // A counter whose slots now lie past the end of the file: reading them
  // would fault, so these polls must be skipped.
  writer_.truncate(100);
  writer_.set_count(200);
  run_for(30ms);
  EXPECT_EQ(ticks_.size(), 5u);

  writer_.regrow();  // slots 5..199 now read as zeros
  ASSERT_TRUE(run_until_received(200));
  EXPECT_EQ(ticks_[199].s, "");
  EXPECT_EQ(ticks_[199].t, 0u);
  writer_.write_tick("AAPL", 9, 1.0, 1.0);
  ASSERT_TRUE(run_until_received(201));
  EXPECT_EQ(ticks_.back().s, "AAPL");
}

TEST_F(TickReaderTest, PercentChangeIsMeasuredAgainstTheReferenceOfTheSymbol) {
  writer_.write_tick("EURUSD", 1, 1.03125, 1.04);
  writer_.write_tick("GBPUSD", 2, 0.96875, 0.97);
  writer_.write_tick("USDJPY", 3, 5.0, 5.5);   // reference 0
  writer_.write_tick("NOPE", 4, 5.0, 5.5);     // no reference
  writer_.write_tick("eurusd", 5, 2.0, 2.0);   // lookups are case-sensitive
  writer_.write_tick("XAUUSD", 6, std::nan(""), 1.0);
  start({{"EURUSD", 1.0}, {"GBPUSD", 1.0}, {"USDJPY", 0.0}, {"XAUUSD", 2000.0}});
  ASSERT_TRUE(run_until_received(6));
  EXPECT_EQ(ticks_[0].p, 3.13);
  EXPECT_EQ(ticks_[0].b, 1.03125);
  EXPECT_EQ(ticks_[0].a, 1.04);
  EXPECT_EQ(ticks_[1].p, -3.13);
  EXPECT_EQ(ticks_[2].p, 0.0);
  EXPECT_EQ(ticks_[3].p, 0.0);
  EXPECT_EQ(ticks_[4].p, 0.0);
  EXPECT_TRUE(std::isnan(ticks_[5].p));
}

TEST_F(TickReaderTest, EveryTickOfAnEmptyReferenceMapHasZeroChange) {
  writer_.write_tick("EURUSD", 1, 1.5, 1.5);
  writer_.write_tick("\xFF", 2, 1.5, 1.5);
  start();
  ASSERT_TRUE(run_until_received(2));
  EXPECT_EQ(ticks_[0].p, 0.0);
  EXPECT_EQ(ticks_[1].s, kFffd);
  EXPECT_EQ(ticks_[1].p, 0.0);
}

TEST_F(TickReaderTest, BatchWaitsForTheReferenceLock) {
  for (std::uint64_t t = 0; t < 3; ++t) writer_.write_tick("EURUSD", t, 1.0, 1.0);
  references_ = std::make_shared<ReferenceMap>(ReferencePrices{{"EURUSD", 1.0}});
  AsyncRwLock::WriteGuard held;
  asio::co_spawn(
      ctx_, [&]() -> asio::awaitable<void> { held = co_await references_->lock().write(); },
      asio::detached);
  ctx_.poll();
  ASSERT_TRUE(held.holds());

  start();
  run_for(20ms);
  EXPECT_TRUE(ticks_.empty());
  held.release();
  ASSERT_TRUE(run_until_received(3));
  EXPECT_EQ(batches_, std::vector<std::size_t>{3});
}

}  // namespace
}  // namespace ps
