// Exchange faults: a loopback exchange that, per instrument, hangs without
// answering, dribbles one byte a second, sends a body beyond the 16 MiB
// limit, sends truncated JSON, resets the connection, or sends the client
// to a listener that never completes a connection. Each such request
// ends as a failed request by its deadline, the other instruments of the
// cycle still get their candles (and the failed ones theirs in the next
// cycle), and live ticks keep flowing meanwhile.
//
// The first test runs the synchronisation task in this process with the
// client's limits shortened (1 s to connect, 1.5 s in all), next to the
// live tick reader on the same single thread. The second runs the whole
// service with its real limits (10 s, 30 s) and a WebSocket client that
// receives ticks while a request hangs. SOAK=1 gives the first the real
// limits and a 100 MB body, and the second every fault until the next
// cycle has served every instrument.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/history_cache.h"
#include "core/reference_map.h"
#include "core/settings.h"
#include "core/tick_bus.h"
#include "feeds/candle_sync.h"
#include "feeds/tick_reader.h"
#include "feeds/tick_ring.h"
#include "store/candle_store.h"
#include "store/store_database.h"
#include "support/candle_store_builder.h"
#include "support/http_server.h"
#include "support/ring_writer.h"
#include "support/service_process.h"
#include "support/soak.h"
#include "support/store_view.h"
#include "support/temp_dir.h"
#include "support/tick_message.h"
#include "support/ws_client.h"

namespace ps::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = ScriptedReply::Kind;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Five good rows at times 1000 to 1004, closes 2.5.
std::string good_rows() {
  std::string body = "[";
  for (int time = 1000; time < 1005; ++time) {
    if (time > 1000) body += ",";
    body += "[" + std::to_string(time) + R"(,"2.5","2.5","2.5","2.5","9",0])";
  }
  return body + "]";
}

struct Fault {
  const char* symbol;
  const char* name;
  ScriptedReply reply;
};

// A loopback listener whose accept queue is full and never drained: the
// kernel drops every further SYN, so a connection to it never completes.
class Blackhole {
 public:
  Blackhole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("blackhole listener");
    }
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 ||
        ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("blackhole filler");
    }
  }
  ~Blackhole() {
    ::close(filler_);
    ::close(listener_);
  }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  int filler_ = -1;  // takes the one place of the accept queue
  std::uint16_t port_ = 0;
};

// One fault for each of eight instruments; the other three answer well.
// The connection that never completes is reached by a redirect, since the
// exchange's own connection is already open.
std::vector<Fault> fault_table(std::size_t large_body_bytes, const Blackhole& blackhole) {
  ScriptedReply dribble = ScriptedReply::ok(good_rows());
  dribble.kind = Kind::kDribble;
  dribble.pause = 1s;
  const std::string rows = good_rows();
  return {
      {"BTCUSDT", "hang", ScriptedReply::of(Kind::kHang)},
      {"SOLUSDT", "dribble", dribble},
      {"ADAUSDT", "large body", ScriptedReply::ok(padded_array(large_body_bytes))},
      {"XRPUSDT", "truncated JSON", ScriptedReply::ok(rows.substr(0, rows.size() / 2))},
      {"AXSUSDT", "reset", ScriptedReply::of(Kind::kReset)},
      {"DOGEUSDT", "connect never completes", ScriptedReply::redirect(blackhole.url())},
      {"BNBUSDT", "truncated body", ScriptedReply::of(Kind::kTruncated, rows)},
      {"LINKUSDT", "reset in the body", ScriptedReply::of(Kind::kResetInBody, rows)},
  };
}

std::string query_symbol(const std::string& target) {
  const std::size_t at = target.find("symbol=") + 7;
  return target.substr(at, target.find('&', at) - at);
}

// A loopback exchange that answers the requests of each instrument's first
// call with its fault (none: good rows), later calls with good rows, and
// notes when each request arrived. A call is a run of requests for one
// instrument: curl sends a request again, once, on a new connection when a
// kept-open one fails before any reply byte.
class FaultyExchange {
 public:
  explicit FaultyExchange(std::vector<Fault> faults)
      : faults_(std::move(faults)),
        server_([this](const RecordedRequest& request) { return answer(request); }) {}

  std::string base_url() const { return server_.base_url(); }

  struct Arrival {
    std::string symbol;
    std::string target;
    Clock::time_point at;
  };
  std::vector<Arrival> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  ScriptedReply answer(const RecordedRequest& request) {
    const std::string symbol = query_symbol(request.target);
    bool first_call = false;
    {
      std::lock_guard lock(mutex_);
      if (arrivals_.empty() || arrivals_.back().symbol != symbol) ++calls_[symbol];
      first_call = calls_[symbol] == 1;
      arrivals_.push_back({symbol, request.target, Clock::now()});
    }
    for (const Fault& fault : faults_) {
      if (first_call && symbol == fault.symbol) return fault.reply;
    }
    return ScriptedReply::ok(good_rows());
  }

  const std::vector<Fault> faults_;
  mutable std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::map<std::string, int> calls_;
  HttpServer server_;  // last: its thread calls answer() until it is gone
};

// One call's requests.
struct Call {
  std::string symbol;
  std::string target;
  Clock::time_point begun;
  Clock::time_point ended;  // when the next call's first request came
  int requests = 0;
};

// The calls of one cycle, in order, from the requests that arrived between
// `from` and `to` (the cycle's end).
std::vector<Call> calls_between(const std::vector<FaultyExchange::Arrival>& arrivals,
                                Clock::time_point from, Clock::time_point to) {
  std::vector<Call> calls;
  for (const FaultyExchange::Arrival& arrival : arrivals) {
    if (arrival.at < from || arrival.at > to) continue;
    if (calls.empty() || calls.back().symbol != arrival.symbol) {
      if (!calls.empty()) calls.back().ended = arrival.at;
      calls.push_back({arrival.symbol, arrival.target, arrival.at, to, 0});
    }
    ++calls.back().requests;
  }
  return calls;
}

// Writes one tick every `period` on a thread of its own; each tick's time
// is its number, from 1.
class TickFeeder {
 public:
  TickFeeder(RingWriter& ring, std::chrono::milliseconds period)
      : thread_([this, &ring, period] {
          while (!stopping_) {
            const std::uint64_t number = written_ + 1;
            written_at_.push_back(Clock::now());
            ring.write_tick("EURUSD", number, 1.25, 1.5);
            written_ = number;
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~TickFeeder() { stop(); }
  // Gives the number of ticks written.
  std::uint64_t stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return written_;
  }
  // REQUIRES: stopped. When tick `number` (from 1) was written.
  Clock::time_point written_at(std::uint64_t number) const { return written_at_.at(number - 1); }
  std::uint64_t written() const { return written_; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> written_{0};
  std::vector<Clock::time_point> written_at_;
  std::thread thread_;
};

TEST(ExchangeFaultsTest, EachFaultEndsAtItsDeadlineAndTheOtherInstrumentsAreServed) {
  TempDir dir;
  const bool full = soak_requested();
  Blackhole blackhole;
  const std::vector<Fault> faults = fault_table(full ? 100'000'000 : 20'000'000, blackhole);
  FaultyExchange exchange(faults);
  CandleStoreBuilder sibling(dir.file("kline_db"));
  auto kline = open_kline_store(dir.file("kline_db"), dir.file("kline_secondary"));
  ASSERT_TRUE(kline.ok()) << kline.error().text;
  auto own = open_own_store(dir.file("own_db"));
  ASSERT_TRUE(own.ok()) << own.error().text;
  RingWriter ring(dir.file("live_ticks.mmap"));
  auto mapped = map_tick_ring(ring.path());
  ASSERT_TRUE(mapped.ok()) << mapped.error().text;

  // One thread runs the task and the tick reader: a request that blocked it
  // would stop the ticks.
  asio::io_context io;
  BlockingLane lane;  // after io: stopped before the task's context goes
  TickBusHandles bus = make_tick_bus(TICK_BUS_CAPACITY, [](const Tick&) { return std::string(); });
  asio::co_spawn(io,
                 run_tick_reader(mapped.value(), std::make_shared<ReferenceMap>(ReferencePrices{}),
                                 bus.sender),
                 asio::detached);
  std::vector<std::uint64_t> received;
  std::vector<Clock::time_point> received_at;
  asio::co_spawn(
      io,
      [&, receiver = bus.sender.subscribe()]() mutable -> asio::awaitable<void> {
        std::vector<PublishedTickPtr> ticks;
        while (co_await receiver.receive(ticks, 1024) == ReceiveStatus::kTicks) {
          for (const PublishedTickPtr& tick : ticks) {
            received.push_back(tick->tick.t);
            received_at.push_back(Clock::now());
          }
          ticks.clear();
        }
      },
      asio::detached);

  CandleSyncOptions options;
  options.exchange.base_url = exchange.base_url();
  if (!full) {
    options.exchange.connect_timeout = 1000ms;
    options.exchange.request_timeout = 1500ms;
  }
  const auto deadline = options.exchange.request_timeout;
  const auto connect_deadline = options.exchange.connect_timeout;
  options.pause = 50ms;
  std::vector<Clock::time_point> cycle_ends;
  std::map<std::string, std::size_t> stored_after_first;
  std::size_t ticks_at_first_end = 0;
  std::uint64_t written = 0;
  std::optional<TickFeeder> feeder;
  options.after_cycle = [&]() -> asio::awaitable<void> {
    cycle_ends.push_back(Clock::now());
    if (cycle_ends.size() == 1) {
      ticks_at_first_end = received.size();
      for (std::string_view symbol : EXCHANGE_FED_SYMBOLS) {
        const StoreContents stored = read_candles(underlying_database(*own.value()));
        auto found = stored.find(symbol);
        stored_after_first[std::string(symbol)] = found == stored.end() ? 0 : found->second.size();
      }
    }
    if (cycle_ends.size() == 2) {
      // Every tick written must reach the receiver: the reader's next polls
      // run on this thread while we wait.
      written = feeder->stop();
      asio::steady_timer wait(co_await asio::this_coro::executor);
      for (int i = 0; i < 1000 && received.size() < written; ++i) {
        wait.expires_after(10ms);
        co_await wait.async_wait(asio::use_awaitable);
      }
      io.stop();
    }
  };
  auto history = std::make_shared<HistoryCache>();
  const Clock::time_point started = Clock::now();
  feeder.emplace(ring, 10ms);
  asio::co_spawn(io, run_candle_sync(own.value(), kline.value(), history, lane, std::move(options)),
                 asio::detached);
  io.run_for(full ? 5min : 60s);
  feeder->stop();
  ASSERT_EQ(cycle_ends.size(), 2u);

  // Cycle one: each request ends by the deadline, a fault as a failure.
  const std::vector<FaultyExchange::Arrival> arrivals = exchange.arrivals();
  const std::vector<Call> first = calls_between(arrivals, started, cycle_ends[0]);
  const std::vector<Call> second = calls_between(arrivals, cycle_ends[0], cycle_ends[1]);
  ASSERT_EQ(first.size(), EXCHANGE_FED_SYMBOLS.size());
  ASSERT_EQ(second.size(), EXCHANGE_FED_SYMBOLS.size());
  for (std::size_t i = 0; i < EXCHANGE_FED_SYMBOLS.size(); ++i) {
    const Call& call = first[i];
    ASSERT_EQ(call.symbol, EXCHANGE_FED_SYMBOLS[i]);
    const double took = ms_between(call.begun, call.ended);
    auto fault = std::find_if(faults.begin(), faults.end(),
                              [&](const Fault& f) { return call.symbol == f.symbol; });
    const char* name = fault != faults.end() ? fault->name : "good";
    std::cout << "[ figures  ] " << call.symbol << " (" << name << ") ended after " << took
              << " ms, " << call.requests << " request(s)\n";
    // Generous: a loaded machine may be late, never early.
    EXPECT_LT(took, static_cast<double>(deadline.count()) + 5000) << call.symbol << " " << name;
    EXPECT_LE(call.requests, 2) << call.symbol;
    EXPECT_EQ(stored_after_first[call.symbol], fault != faults.end() ? 0u : 5u)
        << call.symbol << " " << name;
  }
  // The slow ones ran until their limit, not into some other failure. curl
  // counts its limits on a clock of its own, started a little before the
  // call's stamp, so they may end a few milliseconds short of it here.
  const std::size_t hang = 0, dribble = 2, no_connect = 6;
  constexpr double kClockSlackMs = 50;
  EXPECT_GE(ms_between(first[hang].begun, first[hang].ended),
            static_cast<double>(deadline.count()) - kClockSlackMs);
  EXPECT_GE(ms_between(first[dribble].begun, first[dribble].ended),
            static_cast<double>(deadline.count()) - kClockSlackMs);
  EXPECT_GE(ms_between(first[no_connect].begun, first[no_connect].ended),
            static_cast<double>(connect_deadline.count()) - kClockSlackMs);

  // Cycle two asks the failed ones again from the same start, and serves them.
  const StoreContents stored = read_candles(underlying_database(*own.value()));
  for (std::size_t i = 0; i < EXCHANGE_FED_SYMBOLS.size(); ++i) {
    const std::string symbol(EXCHANGE_FED_SYMBOLS[i]);
    ASSERT_EQ(second[i].symbol, symbol);
    const bool failed = stored_after_first[symbol] == 0;
    EXPECT_EQ(second[i].target.find("startTime") == std::string::npos, failed) << second[i].target;
    ASSERT_TRUE(stored.contains(symbol)) << symbol;
    EXPECT_EQ(stored.at(symbol).size(), 5u) << symbol;
  }

  // The ticks flowed the whole time, in order, none lost, also while the
  // first request hung.
  ASSERT_GE(received.size(), ticks_at_first_end);
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(received[i], i + 1) << "tick lost or out of order";
  }
  EXPECT_GT(written, 0u);
  EXPECT_EQ(received.size(), written);
  const auto during_hang = std::count_if(
      received_at.begin(), received_at.end(),
      [&](Clock::time_point at) { return at > first[hang].begun && at < first[hang].ended; });
  EXPECT_GT(during_hang, 0) << "no tick while the first request hung";
  double worst_gap = 0;
  for (std::size_t i = 1; i < received_at.size(); ++i) {
    worst_gap = std::max(worst_gap, ms_between(received_at[i - 1], received_at[i]));
  }
  std::cout << "[ figures  ] deadline " << deadline.count() << " ms; two cycles in "
            << ms_between(started, cycle_ends[1]) << " ms; " << received.size() << " of " << written
            << " ticks received, " << during_hang
            << " while the first request hung; widest gap between ticks received " << worst_gap
            << " ms (polls every " << TICK_POLL_MS << " ms)\n";
}

// The exchange-fed instruments holding `count` closes in a new client's
// "history".
std::size_t served_instruments(std::uint16_t port, const std::string& target, std::size_t count) {
  WsClient client;
  if (!client.connect(port, target)) return 0;
  const std::optional<std::string> history = client.next_message();
  if (!history) return 0;
  std::size_t served = 0;
  for (std::string_view symbol : EXCHANGE_FED_SYMBOLS) {
    std::string closes = "\"" + std::string(symbol) + "\":[";
    for (std::size_t i = 0; i < count; ++i) closes += i == 0 ? "2.5" : ",2.5";
    if (history->find(closes + "]") != std::string::npos) ++served;
  }
  return served;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

TEST(ExchangeFaultsTest, LiveTicksKeepFlowingToAClientWhileTheExchangeFails) {
  TempDir dir;
  const bool full = soak_requested();
  Blackhole blackhole;
  std::vector<Fault> faults = fault_table(full ? 100'000'000 : 2, blackhole);
  if (!full) faults.resize(1);  // the hang, first of the cycle, holds it for 30 s
  FaultyExchange exchange(faults);
  RingWriter ring(dir.file("live_ticks.mmap"));
  ServiceProcessOptions options;
  options.root = dir.path().string();
  options.exchange_base_url = exchange.base_url();
  options.sync_pause = 1s;
  ServiceProcess service(options);
  const std::optional<long> idle_kib = service.resident_kib();

  WsClient client;
  ASSERT_TRUE(client.connect(service.port(), service.admitted_target()));
  ASSERT_TRUE(client.next_message().has_value());  // history
  ASSERT_TRUE(client.next_message().has_value());  // snapshot
  const auto first_deadline = Clock::now() + 20s;
  while (exchange.arrivals().empty() && Clock::now() < first_deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(exchange.arrivals().empty()) << "the exchange was never asked";
  ASSERT_EQ(exchange.arrivals().front().symbol, "BTCUSDT");

  // Ticks while the exchange fails: for 3 s of the hang, or until the next
  // cycle has asked for the last instrument again.
  std::optional<TickFeeder> feeder(std::in_place, ring, 20ms);
  std::vector<std::uint64_t> received;
  std::vector<Clock::time_point> received_at;
  const Clock::time_point started = Clock::now();
  const auto watch_until = started + (full ? 5min : 3s);
  auto next_cycle_done = [&] {
    const auto arrivals = exchange.arrivals();
    return std::count_if(arrivals.begin(), arrivals.end(),
                         [](const auto& a) { return a.symbol == "SHIBUSDT"; }) >= 2;
  };
  bool fed = true;
  std::uint64_t written = 0;
  while (fed || received.size() < written) {
    if (fed && (Clock::now() > watch_until || (full && next_cycle_done()))) {
      written = feeder->stop();
      fed = false;
    }
    if (!fed && Clock::now() > watch_until + 10s) break;
    const std::optional<std::string> message = client.next_message(100ms);
    if (!message) {
      ASSERT_FALSE(client.ended()) << "the service dropped the client";
      continue;
    }
    if (const auto time = tick_time(*message)) {
      received.push_back(*time);
      received_at.push_back(Clock::now());
    }
  }
  const std::vector<FaultyExchange::Arrival> arrivals = exchange.arrivals();
  const std::optional<long> busy_kib = service.resident_kib();

  ASSERT_GT(written, 0u);
  ASSERT_EQ(received.size(), written);
  std::vector<double> latencies;
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(received[i], i + 1) << "tick lost or out of order";
    latencies.push_back(ms_between(feeder->written_at(i + 1), received_at[i]));
  }
  if (!full) {
    // Every tick came while the first request was still hanging.
    EXPECT_EQ(arrivals.size(), 1u);
  } else {
    // Each call of the first cycle ended by the client's 30 s limit, and the
    // next cycle served every instrument.
    const std::vector<Call> calls = calls_between(arrivals, started - 1h, Clock::now());
    ASSERT_GE(calls.size(), 2 * EXCHANGE_FED_SYMBOLS.size());
    for (std::size_t i = 0; i < EXCHANGE_FED_SYMBOLS.size(); ++i) {
      const double took = ms_between(calls[i].begun, calls[i].ended);
      std::cout << "[ figures  ] " << calls[i].symbol << " ended after " << took << " ms\n";
      EXPECT_LT(took, 35'000) << calls[i].symbol;
    }
    std::size_t served = 0;
    for (auto until = Clock::now() + 10s; Clock::now() < until;
         std::this_thread::sleep_for(200ms)) {
      served = served_instruments(service.port(), service.admitted_target(), 5);
      if (served == EXCHANGE_FED_SYMBOLS.size()) break;
    }
    EXPECT_EQ(served, EXCHANGE_FED_SYMBOLS.size());
  }
  EXPECT_TRUE(service.child().running());
  std::cout << "[ figures  ] " << received.size() << " ticks over "
            << ms_between(started, received_at.back()) << " ms while the exchange failed; "
            << "ring write to receipt p50 " << percentile(latencies, 0.5) << " ms, p99 "
            << percentile(latencies, 0.99) << " ms, max " << percentile(latencies, 1.0)
            << " ms; resident " << idle_kib.value_or(-1) << " KiB at start, "
            << busy_kib.value_or(-1) << " KiB after\n";
}

}  // namespace
}  // namespace ps::test
