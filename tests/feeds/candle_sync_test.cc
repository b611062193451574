// The synchronisation task on real stores: the sibling store is kept open
// for writing by the test (as the sibling program keeps it) while the task
// reads it through its secondary view, and a loopback HTTP server stands in
// for the exchange. The task runs on an io_context with a short pause; after
// each whole cycle the test looks at the own store and the history cache,
// may write new sibling candles, and stops the context after the last cycle
// it wants.
#include "feeds/candle_sync.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/history_cache.h"
#include "core/settings.h"
#include "store/candle.h"
#include "store/candle_store.h"
#include "store/store_database.h"
#include "support/candle_store_builder.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace ps {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CandleStoreBuilder;
using test::make_candle;
using test::RecordedRequest;
using test::ScriptedReply;

// Bounds every run; a healthy run ends far sooner.
constexpr auto kDeadline = 30s;

std::string target_for(std::string_view symbol, std::uint64_t limit,
                       std::optional<std::uint64_t> start_time = std::nullopt) {
  std::string target = "/api/v3/klines?symbol=" + std::string(symbol) +
                       "&interval=5m&limit=" + std::to_string(limit);
  if (start_time) target += "&startTime=" + std::to_string(*start_time);
  return target;
}

// The value of one query key of a request target, or none.
std::optional<std::uint64_t> query_number(const std::string& target, const std::string& key) {
  const std::size_t at = target.find("&" + key + "=");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(target.substr(at + key.size() + 2));
}

std::string query_symbol(const std::string& target) {
  const std::string key = "symbol=";
  const std::size_t at = target.find(key) + key.size();
  return target.substr(at, target.find('&', at) - at);
}

// Exchange rows at times first, first + 1, ... whose prices are all `close`.
std::string exchange_rows(std::uint64_t first, std::uint64_t count, const std::string& close) {
  std::string body = "[";
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i > 0) body += ",";
    body += "[" + std::to_string(first + i) + ",\"" + close + "\",\"" + close + "\",\"" + close +
            "\",\"" + close + "\",\"0.5\",0]";
  }
  return body + "]";
}

std::vector<std::uint64_t> time_range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> times(last - first + 1);
  std::iota(times.begin(), times.end(), first);
  return times;
}

std::vector<double> close_range(std::uint64_t first, std::uint64_t last) {
  std::vector<double> closes;
  for (std::uint64_t t = first; t <= last; ++t) closes.push_back(static_cast<double>(t));
  return closes;
}

class CandleSyncTest : public ::testing::Test {
 protected:
  CandleSyncTest()
      : sibling_(dir_.file("kline")),
        exchange_([this](const RecordedRequest& request) { return answer(request); }) {
    auto kline = open_kline_store(dir_.file("kline"), dir_.file("kline_secondary"));
    if (!kline.ok()) throw std::runtime_error(kline.error().text);
    kline_ = kline.value();
    auto own = open_own_store(dir_.file("own"));
    if (!own.ok()) throw std::runtime_error(own.error().text);
    own_ = own.value();
  }

  // The exchange's answer to one request: the symbol's scripted reply, or an
  // empty array when the test scripted none. Runs on the server's thread.
  ScriptedReply answer(const RecordedRequest& request) {
    const std::string symbol = query_symbol(request.target);
    if (auto found = replies_.find(symbol); found != replies_.end()) {
      return found->second(request.target);
    }
    return ScriptedReply::ok("[]");
  }

  // The request targets the exchange received, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> targets;
    for (const RecordedRequest& request : exchange_.requests()) targets.push_back(request.target);
    return targets;
  }

  // Runs the task until `cycles` whole cycles have ended (or the deadline);
  // `after` sees the stores after each cycle. Gives the cycles that ended.
  int run_cycles(
      int cycles, const std::function<void(int)>& after = [](int) {},
      std::chrono::milliseconds deadline = kDeadline) {
    int ended = 0;
    CandleSyncOptions options;
    options.exchange.base_url = exchange_.base_url();
    options.pause = pause_;
    options.after_cycle = [&]() -> asio::awaitable<void> {
      history_seen_ = co_await history_->copy();
      ++ended;
      after(ended);
      if (ended == cycles) io_.stop();
    };
    asio::co_spawn(io_, run_candle_sync(own_, kline_, history_, lane_, std::move(options)),
                   asio::detached);
    io_.run_for(deadline);
    return ended;
  }

  // Every key of the own store, in order, with its value.
  std::vector<std::pair<std::string, std::string>> own_entries() {
    std::vector<std::pair<std::string, std::string>> entries;
    std::unique_ptr<rocksdb::Iterator> it(
        underlying_database(*own_).NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      entries.emplace_back(it->key().ToString(), it->value().ToString());
    }
    return entries;
  }

  // The stored times of one instrument, and the candle under each.
  std::map<std::uint64_t, Candle> own_candles(std::string_view symbol) {
    std::map<std::uint64_t, Candle> candles;
    const std::string prefix = candle_key_prefix(symbol);
    for (const auto& [key, value] : own_entries()) {
      if (key.size() != prefix.size() + 8 || key.compare(0, prefix.size(), prefix) != 0) continue;
      candles.emplace(candle_key_time(key), Candle::from_bytes(value));
    }
    return candles;
  }

  std::vector<std::uint64_t> own_times(std::string_view symbol) {
    std::vector<std::uint64_t> times;
    for (const auto& [time, candle] : own_candles(symbol)) times.push_back(time);
    return times;
  }

  // The history entry of one symbol as the last cycle left it; none when it
  // has no entry.
  std::optional<Closes> history_entry(const std::string& symbol) const {
    auto found = history_seen_.find(symbol);
    if (found == history_seen_.end()) return std::nullopt;
    return *found->second;
  }

  void seed_own(std::string_view symbol, const std::vector<Candle>& candles) {
    ASSERT_TRUE(write_candles(*own_, symbol, candles).ok());
  }

  test::TempDir dir_;
  CandleStoreBuilder sibling_;
  std::map<std::string, std::function<ScriptedReply(const std::string& target)>> replies_;
  test::HttpServer exchange_;
  CandleStoreHandle kline_;
  CandleStoreHandle own_;
  HistoryCacheHandle history_ = std::make_shared<HistoryCache>();
  std::chrono::milliseconds pause_ = 1ms;
  HistoryMap history_seen_;
  asio::io_context io_;
  BlockingLane lane_;  // after io_: stopped before the task's context goes
};

TEST_F(CandleSyncTest, NewSiblingCandlesAreCopiedInTheNextCycle) {
  sibling_.put_series("EURUSD", 10, 3);  // closes 1, 2, 3
  int ended = run_cycles(2, [&](int cycle) {
    if (cycle == 1) {
      EXPECT_EQ(own_times("EURUSD"), time_range(10, 12));
      EXPECT_EQ(history_entry("EURUSD"), (Closes{1, 2, 3}));
      // A stored candle keeps its values even when the sibling changes it.
      sibling_.put("EURUSD", make_candle(12, 99.0));
      // One new candle in a table file, one only in the write-ahead log.
      sibling_.put("EURUSD", make_candle(13, 4.0)).flush();
      sibling_.put("EURUSD", make_candle(14, 5.0));
    } else {
      EXPECT_EQ(own_times("EURUSD"), time_range(10, 14));
      EXPECT_EQ(history_entry("EURUSD"), (Closes{1, 2, 3, 4, 5}));
    }
  });
  EXPECT_EQ(ended, 2);
}

TEST_F(CandleSyncTest, TwelveThousandSiblingCandlesAreCopiedFiveThousandPerCycle) {
  sibling_.put_series("EURUSD", 1, 12000);  // the close of each equals its time
  // After each cycle: the oldest uncopied 5000 are in, and at most the
  // newest 5000 stay.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> kept = {
      {1, 5000}, {5001, 10000}, {7001, 12000}, {7001, 12000}};
  int ended = run_cycles(4, [&](int cycle) {
    const auto [first, last] = kept[cycle - 1];
    EXPECT_EQ(own_times("EURUSD"), time_range(first, last)) << "after cycle " << cycle;
    EXPECT_EQ(history_entry("EURUSD"), close_range(last - 99, last)) << "after cycle " << cycle;
  });
  EXPECT_EQ(ended, 4);
}

TEST_F(CandleSyncTest, SiblingRecordIsStoredUnderItsOwnTimeField) {
  sibling_.put(candle_key("EURUSD", 100), make_candle(500, 1.0).view());
  sibling_.put(candle_key("EURUSD", 200), make_candle(700, 2.0).view());
  sibling_.put(candle_key("EURUSD", 300), make_candle(700, 3.0).view());  // later in scan order
  ASSERT_EQ(run_cycles(1), 1);
  const auto candles = own_candles("EURUSD");
  ASSERT_EQ(own_times("EURUSD"), (std::vector<std::uint64_t>{500, 700}));
  EXPECT_EQ(candles.at(700).close(), 3.0);
  EXPECT_EQ(history_entry("EURUSD"), (Closes{1.0, 3.0}));
}

TEST_F(CandleSyncTest, KeysOfOtherInstrumentsAreNeverCopied) {
  const std::string candle(make_candle(9, 9.0).view());
  sibling_.put("EURUSD", candle);  // the bare symbol
  sibling_.put(candle_key("EURUSD", 5), make_candle(5, 5.0).view());
  sibling_.put("EURUSD;" + std::string(8, '\0'), candle);  // another byte after the symbol
  sibling_.put(candle_key("EURUSDX", 6), candle);          // a longer symbol
  sibling_.put(candle_key("GBPUSD", 7), make_candle(7, 7.0).view());
  ASSERT_EQ(run_cycles(1), 1);
  std::vector<std::string> keys;
  for (const auto& [key, value] : own_entries()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{candle_key("EURUSD", 5), candle_key("GBPUSD", 7)}));
}

TEST_F(CandleSyncTest, ValuesOfOtherLengthsAreSkippedAndNotCounted) {
  // 5010 keys, of which the ten at multiples of 500 hold no candle: exactly
  // 5000 candles remain, the newest at 5010.
  std::vector<std::uint64_t> expected;
  for (std::uint64_t t = 1; t <= 5010; ++t) {
    if (t % 500 == 0) {
      const std::size_t length = t % 1000 == 0 ? kCandleBytes - 1 : kCandleBytes + 1;
      sibling_.put(candle_key("EURUSD", t), std::string(length, '\x01'));
    } else {
      sibling_.put("EURUSD", make_candle(t, static_cast<double>(t)));
      expected.push_back(t);
    }
  }
  ASSERT_EQ(run_cycles(1), 1);
  EXPECT_EQ(own_times("EURUSD"), expected);
}

TEST_F(CandleSyncTest, TimeZeroIsNeverCopiedAndANewestTimeOfZeroCountsAsNone) {
  sibling_.put("EURUSD", make_candle(0, 9.0)).put("EURUSD", make_candle(5, 5.0));
  seed_own("GBPUSD", {make_candle(0, 4.0)});
  sibling_.put("GBPUSD", make_candle(0, 8.0)).put("GBPUSD", make_candle(1, 1.0));
  seed_own("BTCUSDT", {make_candle(0, 4.0)});
  ASSERT_EQ(run_cycles(1), 1);
  EXPECT_EQ(own_times("EURUSD"), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(own_times("GBPUSD"), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(own_candles("GBPUSD").at(0).close(), 4.0);
  EXPECT_EQ(targets().at(0), target_for("BTCUSDT", 1000));
}

TEST_F(CandleSyncTest, FirstRequestsAskForAThousandWithoutStartTime) {
  ASSERT_EQ(run_cycles(1), 1);
  std::vector<std::string> expected;
  for (std::string_view symbol : EXCHANGE_FED_SYMBOLS) expected.push_back(target_for(symbol, 1000));
  EXPECT_EQ(targets(), expected);
  // Empty replies: nothing written, nothing refreshed.
  EXPECT_TRUE(own_entries().empty());
  EXPECT_TRUE(history_seen_.empty());
}

TEST_F(CandleSyncTest, ExchangeInstrumentFarBehindGainsAHundredPerCycle) {
  std::vector<Candle> seeded;
  for (std::uint64_t t = 1; t <= 1000; ++t)
    seeded.push_back(make_candle(t, static_cast<double>(t)));
  seed_own("BTCUSDT", seeded);
  // The exchange holds candles up to time 100000 and answers from startTime.
  replies_["BTCUSDT"] = [](const std::string& target) {
    const std::uint64_t from = query_number(target, "startTime").value_or(99001);
    const std::uint64_t limit = query_number(target, "limit").value();
    std::string body = "[";
    for (std::uint64_t t = from; t < from + limit && t <= 100000; ++t) {
      if (t > from) body += ",";
      body += "[" + std::to_string(t) + ",\"1\",\"1\",\"1\",\"" + std::to_string(t) + "\"]";
    }
    return ScriptedReply::ok(body + "]");
  };
  const std::size_t per_cycle = EXCHANGE_FED_SYMBOLS.size();
  int ended = run_cycles(3, [&](int cycle) {
    const std::uint64_t newest = 1000 + 100 * static_cast<std::uint64_t>(cycle);
    EXPECT_EQ(targets().at(per_cycle * (cycle - 1)), target_for("BTCUSDT", 100, newest - 99));
    EXPECT_EQ(own_times("BTCUSDT"), time_range(newest - 999, newest)) << "after cycle " << cycle;
    EXPECT_EQ(history_entry("BTCUSDT"), close_range(newest - 99, newest));
  });
  EXPECT_EQ(ended, 3);
}

TEST_F(CandleSyncTest, FailedRequestForOneInstrumentDoesNotStopTheOthers) {
  replies_["BTCUSDT"] = [](const std::string&) { return ScriptedReply::ok("garbage"); };
  replies_["ETHUSDT"] = [](const std::string&) {
    return ScriptedReply::ok(R"({"code":-1121})", 400);
  };
  replies_["SOLUSDT"] = [](const std::string&) {
    return ScriptedReply::of(ScriptedReply::Kind::kRaw, "not a reply head\r\n\r\n");
  };
  replies_["ADAUSDT"] = [](const std::string&) {
    return ScriptedReply::ok(exchange_rows(1, 2, "2.5"));
  };
  replies_["XRPUSDT"] = [](const std::string&) {
    return ScriptedReply::of(ScriptedReply::Kind::kTruncated, exchange_rows(1, 2, "2.5"));
  };
  const std::size_t per_cycle = EXCHANGE_FED_SYMBOLS.size();
  int ended = run_cycles(2, [&](int cycle) {
    ASSERT_EQ(targets().size(), per_cycle * static_cast<std::size_t>(cycle));
    for (const char* failed : {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"}) {
      EXPECT_TRUE(own_times(failed).empty()) << failed;
      EXPECT_FALSE(history_entry(failed)) << failed;
    }
    EXPECT_EQ(own_times("ADAUSDT"), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(history_entry("ADAUSDT"), (Closes{2.5, 2.5}));
  });
  ASSERT_EQ(ended, 2);
  // The next cycle asks again from the same start.
  const std::vector<std::string> sent = targets();
  EXPECT_EQ(sent.at(per_cycle + 0), target_for("BTCUSDT", 1000));
  EXPECT_EQ(sent.at(per_cycle + 1), target_for("ETHUSDT", 1000));
  EXPECT_EQ(sent.at(per_cycle + 2), target_for("SOLUSDT", 1000));
  EXPECT_EQ(sent.at(per_cycle + 3), target_for("ADAUSDT", 100, 3));
  EXPECT_EQ(sent.at(per_cycle + 4), target_for("XRPUSDT", 1000));
}

TEST_F(CandleSyncTest, RefreshWithoutPositiveClosesEntersAnEmptyList) {
  sibling_.put("EURUSD", make_candle(1, 0.0)).put("EURUSD", make_candle(2, -1.0));
  replies_["BTCUSDT"] = [](const std::string&) {
    return ScriptedReply::ok(exchange_rows(1, 3, "0"));
  };
  ASSERT_EQ(run_cycles(1), 1);
  EXPECT_EQ(own_times("EURUSD").size(), 2u);
  EXPECT_EQ(own_times("BTCUSDT").size(), 3u);
  EXPECT_EQ(history_entry("EURUSD"), Closes{});
  EXPECT_EQ(history_entry("BTCUSDT"), Closes{});
  EXPECT_FALSE(history_entry("GBPUSD"));  // never refreshed: no entry
}

TEST_F(CandleSyncTest, FailedWriteIsStillFollowedByARefresh) {
  // An own store that refuses writes: a secondary view of a store the test
  // holds open.
  CandleStoreBuilder refusing(dir_.file("refusing"));
  refusing.put("EURUSD", make_candle(1, 7.0));
  auto view = open_kline_store(dir_.file("refusing"), dir_.file("refusing_secondary"));
  ASSERT_TRUE(view.ok());
  own_ = view.value();
  sibling_.put("EURUSD", make_candle(2, 8.0));
  ASSERT_EQ(run_cycles(1), 1);
  EXPECT_EQ(own_times("EURUSD"), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(history_entry("EURUSD"), (Closes{7.0}));
}

TEST_F(CandleSyncTest, FirstCycleRunsAtOnceAndTheNextAfterThePause) {
  pause_ = 1h;
  // The first cycle ends long before an hour's pause could have passed;
  // a while after it, the second has not begun.
  asio::steady_timer linger(io_);
  const auto linger_then_stop = [&](int) {
    linger.expires_after(300ms);
    linger.async_wait([this](boost::system::error_code) { io_.stop(); });
  };
  EXPECT_EQ(run_cycles(2, linger_then_stop), 1);
}

TEST_F(CandleSyncTest, PauseFollowsTheWholeCycle) {
  pause_ = 50ms;
  std::vector<std::chrono::steady_clock::time_point> ends;
  ASSERT_EQ(run_cycles(2, [&](int) { ends.push_back(std::chrono::steady_clock::now()); }), 2);
  EXPECT_GE(ends[1] - ends[0], pause_);
}

TEST_F(CandleSyncTest, HistoryCacheIsNotLockedWhileARequestRuns) {
  sibling_.put("EURUSD", make_candle(1, 1.0));  // a refresh comes before the request
  std::future_status copied = std::future_status::deferred;
  replies_["BTCUSDT"] = [&](const std::string&) {
    // Runs on the stub's thread while the task awaits the reply.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    asio::co_spawn(
        io_,
        [history = history_, done]() -> asio::awaitable<void> {
          (void)co_await history->copy();
          done->set_value();
        },
        asio::detached);
    copied = finished.wait_for(10s);
    return ScriptedReply::ok("[]");
  };
  ASSERT_EQ(run_cycles(1), 1);
  EXPECT_EQ(copied, std::future_status::ready);
}

TEST_F(CandleSyncTest, NothingIsCopiedAfterTheLargestTime) {
  // One past the largest time would wrap to 0 and copy the oldest again.
  seed_own("EURUSD", {make_candle(std::numeric_limits<std::uint64_t>::max(), 2.0)});
  sibling_.put_series("EURUSD", 0, 3);
  ASSERT_EQ(run_cycles(1), 1);
  EXPECT_EQ(own_times("EURUSD"),
            (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}));
  EXPECT_FALSE(history_entry("EURUSD"));
}

TEST_F(CandleSyncTest, ClientThatCannotBeBuiltEndsTheTaskWithAFaultReport) {
  sibling_.put_series("EURUSD", 1, 3);
  bool cycle_ended = false;
  CandleSyncOptions options;
  options.exchange.base_url = exchange_.base_url();
  // More root certificates than the client library takes in one option.
  options.exchange.ca_bundle_pem = std::string(9'000'000, 'x');
  options.after_cycle = [&]() -> asio::awaitable<void> {
    cycle_ended = true;
    co_return;
  };
  testing::internal::CaptureStderr();
  asio::co_spawn(io_, run_candle_sync(own_, kline_, history_, lane_, std::move(options)),
                 asio::detached);
  io_.run_for(kDeadline);  // returns once the task has ended
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(io_.stopped()) << "the task did not end";
  EXPECT_FALSE(cycle_ended);
  EXPECT_TRUE(report.starts_with("Failed building the HTTPS client: ")) << report;
  EXPECT_GT(report.size(), std::string("Failed building the HTTPS client: \n").size()) << report;
  EXPECT_TRUE(report.ends_with("\n")) << report;
  EXPECT_TRUE(own_entries().empty());
  EXPECT_TRUE(targets().empty());
  asio::io_context reader;
  std::future<HistoryMap> copy = asio::co_spawn(reader, history_->copy(), asio::use_future);
  reader.run();
  EXPECT_TRUE(copy.get().empty());
}

}  // namespace
}  // namespace ps
