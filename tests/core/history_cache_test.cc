/*
 * Tests HistoryCache's entries, the copy it hands out, and how both interact with the cache's
 * AsyncRwLock. The fixture spawns coroutines on one io_context: take_write_lock hands the test a
 * write guard, and start_copy stores the result of cache.copy() in copied_ once the context runs
 * it. Tests set entries while holding the write guard, then release it, copy, and check what each
 * copy saw. A copy points to the same lists as the cache but has its own map.
 */
#include "core/history_cache.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace ps {
namespace {

namespace asio = boost::asio;

// Rethrows a task's exception out of the context's run or poll.
void spawn(asio::io_context& context, asio::awaitable<void> task) {
  asio::co_spawn(context, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

class HistoryCacheTest : public testing::Test {
 protected:
  // A context that ran out of work stops; every run here restarts it first.
  void run() {
    context_.restart();
    context_.run();
  }
  void poll() {
    context_.restart();
    context_.poll();
  }
  // Starts a copy; its result appears once the context has run it.
  void start_copy() {
    // The coroutine takes the cache and result as reference parameters, which are stored in its
    // frame. Captures would live in the temporary lambda, which is gone before the coroutine runs.
    spawn(context_, [](HistoryCache& cache, std::optional<HistoryMap>& out) -> asio::awaitable<void> {
      out = co_await cache.copy();
    }(cache_, copied_));
  }
  // Returns after one poll, so the guard holds the lock only if it was free then. Tests check this
  // with holds().
  AsyncRwLock::WriteGuard take_write_lock() {
    AsyncRwLock::WriteGuard taken;
    spawn(context_, [](HistoryCache& cache, AsyncRwLock::WriteGuard& out) -> asio::awaitable<void> {
      out = co_await cache.lock().write();
    }(cache_, taken));
    poll();
    return taken;
  }

  HistoryCache cache_;
  std::optional<HistoryMap> copied_;
  // Declared last, so it is destroyed before copied_ and cache_.
  asio::io_context context_;
};

TEST_F(HistoryCacheTest, SetEntryReplacesTheWholeList) {
  auto held = take_write_lock();
  ASSERT_TRUE(held.holds());
  cache_.set_entry("EURUSD", {1.1, 1.2, 1.3});
  cache_.set_entry("EURUSD", {2.5});
  cache_.set_entry("BTCUSDT", {40000.0});
  ASSERT_EQ(cache_.entries().size(), 2u);
  EXPECT_EQ(*cache_.entries().at("EURUSD"), Closes{2.5});
  EXPECT_EQ(*cache_.entries().at("BTCUSDT"), Closes{40000.0});
}

TEST_F(HistoryCacheTest, EmptyListIsEnteredToo) {
  auto held = take_write_lock();
  cache_.set_entry("AAPL", {189.0});
  cache_.set_entry("AAPL", {});
  cache_.set_entry("TSLA", {});
  ASSERT_EQ(cache_.entries().count("AAPL"), 1u);
  ASSERT_EQ(cache_.entries().count("TSLA"), 1u);
  EXPECT_TRUE(cache_.entries().at("AAPL")->empty());
  EXPECT_TRUE(cache_.entries().at("TSLA")->empty());
}

TEST_F(HistoryCacheTest, CopySharesListsAndKeepsItsOwnMap) {
  {
    auto held = take_write_lock();
    cache_.set_entry("XAUUSD", {2000.0, 2001.5});
    cache_.set_entry("SP500", {4700.0});
  }
  start_copy();
  run();
  ASSERT_TRUE(copied_);
  ASSERT_EQ(copied_->size(), 2u);
  // Same pointer: the copy shares the list instead of duplicating it.
  EXPECT_EQ(copied_->at("XAUUSD").get(), cache_.entries().at("XAUUSD").get());
  EXPECT_EQ(*copied_->at("SP500"), Closes{4700.0});

  // A later refresh replaces the cache's list; the copy keeps the old one.
  {
    auto held = take_write_lock();
    cache_.set_entry("XAUUSD", {1.0});
    cache_.set_entry("DJ30", {37000.0});
  }
  // set_entry put a new list in the cache, so the shared old list is unchanged.
  EXPECT_EQ(*copied_->at("XAUUSD"), (Closes{2000.0, 2001.5}));
  EXPECT_EQ(copied_->count("DJ30"), 0u);
}

TEST_F(HistoryCacheTest, CopyWaitsForTheWriterAndSeesItsEntry) {
  auto held = take_write_lock();
  start_copy();
  poll();
  EXPECT_FALSE(copied_);
  // Written while the copy waits; the copy is taken only after release, so it sees the entry.
  cache_.set_entry("GER40", {16000.0});
  held.release();
  run();
  ASSERT_TRUE(copied_);
  EXPECT_EQ(*copied_->at("GER40"), Closes{16000.0});
}

TEST_F(HistoryCacheTest, CopyQueuedBehindWaitingWriterSeesItsEntry) {
  AsyncRwLock::ReadGuard reader;
  spawn(context_, [](HistoryCache& cache, AsyncRwLock::ReadGuard& out) -> asio::awaitable<void> {
    out = co_await cache.lock().read();
  }(cache_, reader));
  bool refreshed = false;
  spawn(context_, [](HistoryCache& cache, bool& done) -> asio::awaitable<void> {
    auto held = co_await cache.lock().write();
    cache.set_entry("ETHUSDT", {2200.0});
    done = true;
  }(cache_, refreshed));
  poll();
  start_copy();  // asks after the refresh: must wait behind it
  poll();
  // The writer waits for the reader, and the copy waits behind the writer.
  EXPECT_FALSE(refreshed);
  EXPECT_FALSE(copied_);
  reader.release();
  run();
  EXPECT_TRUE(refreshed);
  ASSERT_TRUE(copied_);
  EXPECT_EQ(copied_->count("ETHUSDT"), 1u);
}

TEST_F(HistoryCacheTest, CopyReleasesTheLockBeforeReturning) {
  start_copy();
  run();
  ASSERT_TRUE(copied_);
  EXPECT_TRUE(copied_->empty());
  auto held = take_write_lock();  // granted at once: no reader is left
  EXPECT_TRUE(held.holds());
}

}  // namespace
}  // namespace ps
