// The shared copy of the history cache: one immutable value per state of the
// cache, taken under the read lock, never changed by a later refresh.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <utility>

#include "core/history_cache.h"
#include "core/reference_map.h"

namespace ps {
namespace {

namespace asio = boost::asio;

class HistorySharedCopyTest : public testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(context_, std::move(task), asio::use_future);
    context_.restart();
    context_.run();
    return result.get();
  }
  void set(const std::string& symbol, Closes closes) {
    auto held = run(cache_.lock().write());
    cache_.set_entry(symbol, std::move(closes));
  }

  asio::io_context context_;
  HistoryCache cache_;
};

TEST_F(HistorySharedCopyTest, SharedUntilTheNextChange) {
  set("EURUSD", {1.0, 1.5});
  set("GBPUSD", {});
  SharedHistorySnapshot first = run(cache_.shared_copy());
  SharedHistorySnapshot again = run(cache_.shared_copy());
  ASSERT_TRUE(first);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first->entries().size(), 2u);
  EXPECT_EQ(*first->entries().at("EURUSD"), (Closes{1.0, 1.5}));
  EXPECT_TRUE(first->entries().at("GBPUSD")->empty());
  // Lists are shared with the cache, not copied.
  EXPECT_EQ(first->entries().at("EURUSD"), cache_.entries().at("EURUSD"));

  set("EURUSD", {2.0});
  SharedHistorySnapshot after = run(cache_.shared_copy());
  EXPECT_NE(after, first);
  EXPECT_EQ(*after->entries().at("EURUSD"), Closes{2.0});
  EXPECT_EQ(*first->entries().at("EURUSD"), (Closes{1.0, 1.5})) << "an earlier copy never changes";
}

TEST_F(HistorySharedCopyTest, TextIsMadeOncePerState) {
  set("EURUSD", {1.0});
  int made = 0;
  auto make = [&made](const HistoryMap& entries) {
    ++made;
    return std::to_string(entries.size());
  };
  SharedHistorySnapshot copy = run(cache_.shared_copy());
  auto text = copy->text(make);
  EXPECT_EQ(*text, "1");
  EXPECT_EQ(run(cache_.shared_copy())->text(make), text);
  EXPECT_EQ(made, 1);
  set("GBPUSD", {2.0});
  EXPECT_EQ(*run(cache_.shared_copy())->text(make), "2");
  EXPECT_EQ(made, 2);
}

// The snapshot's text: one per state for the service's one reference map; a
// caller with another map gets a text of its own and leaves the shared one.
TEST_F(HistorySharedCopyTest, ReferencedTextIsMadeOncePerStateForOneMap) {
  set("EURUSD", {1.0});
  auto references = std::make_shared<ReferenceMap>(ReferencePrices{{"EURUSD", 2.0}});
  auto other = std::make_shared<ReferenceMap>(ReferencePrices{{"EURUSD", 4.0}});
  auto held = run(references->lock().read());
  auto other_held = run(other->lock().read());
  int made = 0;
  auto make = [&made](const HistoryMap& entries, const ReferenceMap& map) {
    ++made;
    return std::to_string(entries.size()) + ":" + std::to_string(*map.find("EURUSD"));
  };
  SharedHistorySnapshot copy = run(cache_.shared_copy());
  auto text = copy->referenced_text(references, make);
  EXPECT_EQ(*text, "1:" + std::to_string(2.0));
  EXPECT_EQ(run(cache_.shared_copy())->referenced_text(references, make), text);
  EXPECT_EQ(made, 1);

  EXPECT_EQ(*copy->referenced_text(other, make), "1:" + std::to_string(4.0));
  EXPECT_EQ(copy->referenced_text(references, make), text);
  EXPECT_EQ(made, 2);

  set("GBPUSD", {2.0});
  EXPECT_EQ(*run(cache_.shared_copy())->referenced_text(references, make),
            "2:" + std::to_string(2.0));
  EXPECT_EQ(made, 3);
}

TEST_F(HistorySharedCopyTest, EmptyCacheGivesAnEmptyMap) {
  SharedHistorySnapshot copy = run(cache_.shared_copy());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->entries().empty());
}

TEST_F(HistorySharedCopyTest, WaitsForAWriterAndReleasesTheLock) {
  auto held = run(cache_.lock().write());
  auto copy = asio::co_spawn(context_, cache_.shared_copy(), asio::use_future);
  context_.restart();
  context_.poll();
  EXPECT_EQ(copy.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  cache_.set_entry("XAUUSD", {2000.0});
  held.release();
  context_.restart();
  context_.run();
  EXPECT_EQ(copy.get()->entries().size(), 1u);
  // The read lock is free again: a writer gets it at once.
  auto writer = asio::co_spawn(context_, cache_.lock().write(), asio::use_future);
  context_.restart();
  context_.poll();
  EXPECT_EQ(writer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

}  // namespace
}  // namespace ps
