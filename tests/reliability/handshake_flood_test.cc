// Many connections that never finish their opening handshake: some send
// nothing, some send one byte of a valid request a second. Each is closed by
// the service at the handshake deadline with nothing written, while new
// admitted clients keep receiving their "history" and the service's memory
// stays near its idle figure.
//
// The test command runs a shortened flood; SOAK=1 runs the full one and also
// holds the latency of the probes to its goal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "server/handshake.h"
#include "support/candle_store_builder.h"
#include "core/descriptor_limit.h"
#include "support/service_process.h"
#include "support/soak.h"
#include "support/temp_dir.h"
#include "support/upgrade_request.h"
#include "support/ws_client.h"

namespace ps::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClosesPerInstrument = 100;
constexpr long kMemoryAllowanceKib = 64 * 1024;
constexpr int kProbes = 50;

struct FloodShape {
  bool full = false;
  int silent = 0;
  int dribbling = 0;
  // Time after the deadline within which every connection must be closed.
  Clock::duration close_slack{};
};

FloodShape flood_shape() {
  if (soak_requested()) return {true, 10000, 1000, 2s};
  // A loaded CI machine, possibly under the sanitizers, gets a generous slack.
  return {false, 1000, 100, 5s};
}

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size(), field) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Nearest-rank percentile of `values` (not empty).
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

// Connects, waits for the first message and gives how long that took, or
// nothing when no "history" came.
std::optional<Clock::duration> probe_history(std::uint16_t port, const std::string& target) {
  const auto start = Clock::now();
  WsClient client;
  if (!client.connect(port, target, 10s)) return std::nullopt;
  const auto message = client.next_message(10s);
  const auto took = Clock::now() - start;
  if (!message || message->rfind(R"({"type":"history")", 0) != 0) return std::nullopt;
  return took;
}

// Number of store-fed instruments that have their full list in a "history".
int full_instruments(const std::string& history) {
  rapidjson::Document document;
  document.Parse(history.data(), history.size());
  if (document.HasParseError() || !document.HasMember("data")) return 0;
  int full = 0;
  for (const auto& member : document["data"].GetObject()) {
    if (member.value.IsArray() && member.value.Size() == kClosesPerInstrument) ++full;
  }
  return full;
}

// Drives every flood connection from one thread with epoll: paced
// non-blocking connects, one byte a second on the dribbling ones, and the
// moment each is closed by the service.
class HandshakeFlood {
 public:
  struct Connection {
    int fd = -1;
    bool dribbling = false;
    std::size_t sent = 0;
    std::size_t received = 0;     // bytes the service wrote: must stay 0
    Clock::time_point started;    // before connect(): the service accepts later
    Clock::time_point connected;  // when the connect was seen complete
    Clock::time_point closed;
    bool is_connected = false;
    bool is_closed = false;
    bool connect_failed = false;
  };

  HandshakeFlood(std::uint16_t port, int silent, int dribbling, std::string dribble_bytes)
      : port_(port), dribble_bytes_(std::move(dribble_bytes)), connections_(silent + dribbling) {
    // Dribblers spread among the silent ones, so both kinds meet the same load.
    const int every = dribbling > 0 ? (silent + dribbling) / dribbling : 0;
    for (int i = 0, placed = 0; i < silent + dribbling && placed < dribbling; i += every) {
      connections_[i].dribbling = true;
      ++placed;
    }
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  }

  ~HandshakeFlood() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (Connection& c : connections_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    if (epoll_ >= 0) ::close(epoll_);
  }

  void start(Clock::time_point give_up) {
    thread_ = std::thread([this, give_up] { run(give_up); });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  int connected() const { return connected_.load(); }
  int finished() const { return finished_.load(); }
  int total() const { return static_cast<int>(connections_.size()); }
  // REQUIRES: join() has returned.
  const std::vector<Connection>& connections() const { return connections_; }

 private:
  // Paced well below what the accept loop takes, so that the listener's
  // queue never overflows: an overflow delays a connection's accept by a
  // retransmission, which would read as a late close.
  static constexpr int kBatch = 32;
  static constexpr auto kBatchPause = 10ms;

  void run(Clock::time_point give_up) {
    std::size_t next = 0;
    auto next_batch = Clock::now();
    auto next_dribble = Clock::now() + 1s;
    std::vector<epoll_event> events(256);
    while (finished_.load() < total() && Clock::now() < give_up && !stop_.load()) {
      const auto now = Clock::now();
      if (next < connections_.size() && now >= next_batch) {
        for (int i = 0; i < kBatch && next < connections_.size(); ++i) open(next++);
        next_batch = now + kBatchPause;
      }
      if (now >= next_dribble) {
        dribble();
        next_dribble += 1s;
      }
      const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 5);
      for (int i = 0; i < ready; ++i) on_event(connections_[events[i].data.u32], events[i].events);
    }
  }

  void open(std::size_t index) {
    Connection& c = connections_[index];
    c.started = Clock::now();
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd < 0 || (::connect(c.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
                     errno != EINPROGRESS)) {
      fail_connect(c);
      return;
    }
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    event.data.u32 = static_cast<std::uint32_t>(index);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event) != 0) fail_connect(c);
  }

  void fail_connect(Connection& c) {
    c.connect_failed = true;
    release(c);
  }

  void release(Connection& c) {
    if (c.fd >= 0) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
    finished_.fetch_add(1);
  }

  void on_event(Connection& c, std::uint32_t ready) {
    if (c.fd < 0) return;
    if (!c.is_connected) {
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        fail_connect(c);
        return;
      }
      if ((ready & EPOLLOUT) == 0) return;
      c.is_connected = true;
      c.connected = Clock::now();
      connected_.fetch_add(1);
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.u32 = static_cast<std::uint32_t>(&c - connections_.data());
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
      if (c.dribbling) send_byte(c);
      return;
    }
    char buffer[512];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.received += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      // End of stream or a reset: closed by the service.
      c.is_closed = true;
      c.closed = Clock::now();
      release(c);
      return;
    }
  }

  void send_byte(Connection& c) {
    if (c.sent >= dribble_bytes_.size()) return;
    // A failure means the service has closed the connection; recv sees it.
    if (::send(c.fd, dribble_bytes_.data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
      ++c.sent;
    }
  }

  void dribble() {
    for (Connection& c : connections_) {
      if (c.dribbling && c.is_connected && c.fd >= 0) send_byte(c);
    }
  }

  std::uint16_t port_;
  std::string dribble_bytes_;
  std::vector<Connection> connections_;
  int epoll_ = -1;
  std::atomic<int> connected_{0};
  std::atomic<int> finished_{0};  // closed, or failed to connect
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HandshakeFloodTest, UnfinishedHandshakesClosedAtDeadlineWhileClientsAreServed) {
  const FloodShape shape = flood_shape();
  const int total = shape.silent + shape.dribbling;
  const rlim_t hard = raise_descriptor_limit();
  const rlim_t needed = static_cast<rlim_t>(total) + 512;
  if (hard < needed) {
    if (shape.full) {
      FAIL() << "the descriptor limit " << hard << " is below " << needed;
    }
    GTEST_SKIP() << "the descriptor limit " << hard << " is below the " << needed
                 << " this flood needs";
  }

  TempDir dir;
  {
    // Full lists for every store-fed instrument, so that each probe gets a
    // "history" of the size real clients get.
    CandleStoreBuilder sibling(dir.file("kline_db"));
    for (std::string_view symbol : STORE_FED_SYMBOLS) {
      sibling.put_series(symbol, 1000, kClosesPerInstrument);
    }
    sibling.flush();
  }
  ServiceProcessOptions options;
  options.root = dir.path().string();
  ServiceProcess service(options);
  const std::string target = service.admitted_target();

  // Idle: the first sync cycle has filled the cache and a client was served.
  const auto filled_by = Clock::now() + 20s;
  bool filled = false;
  while (!filled && Clock::now() < filled_by) {
    WsClient client;
    if (client.connect(service.port(), target)) {
      const auto history = client.next_message();
      filled = history && full_instruments(*history) == static_cast<int>(STORE_FED_SYMBOLS.size());
    }
    if (!filled) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(filled) << "the first sync cycle did not fill the history cache";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(probe_history(service.port(), target).has_value());
  std::this_thread::sleep_for(200ms);
  const long idle_kib = status_kib(service.pid(), "VmRSS:");
  ASSERT_GT(idle_kib, 0);

  const std::string dribble_bytes = upgrade_request(target);
  HandshakeFlood flood(service.port(), shape.silent, shape.dribbling, dribble_bytes);
  const auto flood_start = Clock::now();
  flood.start(flood_start + 120s);

  // Probes start once the whole flood is connected and spread over the rest
  // of the deadline, so that each meets every waiting handshake.
  while (flood.connected() + flood.finished() < flood.total() && Clock::now() < flood_start + 60s) {
    std::this_thread::sleep_for(10ms);
  }
  const auto all_connected = Clock::now() - flood_start;
  ASSERT_EQ(flood.connected(), flood.total()) << flood.finished() << " failed to connect";
  ASSERT_EQ(flood.finished(), 0) << "connections closed before the probes started";

  std::vector<double> probe_ms;
  long peak_sampled_kib = idle_kib;
  int probes_during_flood = 0;
  for (int i = 0; i < kProbes; ++i) {
    const auto took = probe_history(service.port(), target);
    ASSERT_TRUE(took.has_value()) << "probe " << i << " got no history";
    probe_ms.push_back(milliseconds(*took));
    if (flood.finished() == 0) ++probes_during_flood;
    peak_sampled_kib = std::max(peak_sampled_kib, status_kib(service.pid(), "VmRSS:"));
    std::this_thread::sleep_for(100ms);
  }
  while (flood.finished() < flood.total() && Clock::now() < flood_start + 120s) {
    peak_sampled_kib = std::max(peak_sampled_kib, status_kib(service.pid(), "VmRSS:"));
    std::this_thread::sleep_for(50ms);
  }
  flood.join();
  const long peak_kib = std::max(peak_sampled_kib, status_kib(service.pid(), "VmHWM:"));

  // Every connection was closed by the service, not before the deadline and
  // not long after it, and never got a byte.
  int never_closed = 0, early = 0, late = 0, written = 0, failed = 0;
  double latest_close_ms = 0;
  for (const auto& c : flood.connections()) {
    if (c.connect_failed) ++failed;
    if (!c.is_closed) {
      ++never_closed;
      continue;
    }
    if (c.received != 0) ++written;
    if (c.closed - c.started < HANDSHAKE_TIMEOUT) ++early;
    const auto open_for = c.closed - c.connected;
    if (open_for > HANDSHAKE_TIMEOUT + shape.close_slack) ++late;
    latest_close_ms = std::max(latest_close_ms, milliseconds(open_for));
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(never_closed, 0);
  EXPECT_EQ(early, 0) << "closed before the handshake deadline";
  EXPECT_EQ(late, 0) << "closed more than the slack after the deadline";
  EXPECT_EQ(written, 0) << "the service wrote to an unfinished handshake";

  // The service is still whole, and serves again once the flood is gone.
  ASSERT_TRUE(service.child().running()) << service.child().stderr_text();
  EXPECT_TRUE(probe_history(service.port(), target).has_value());

  const long growth_kib = peak_kib - idle_kib;
  const double p50 = percentile(probe_ms, 0.50);
  const double p99 = percentile(probe_ms, 0.99);
  const double max_ms = *std::max_element(probe_ms.begin(), probe_ms.end());
  std::cout << "handshake flood: " << shape.silent << " silent + " << shape.dribbling
            << " dribbling, connected in " << milliseconds(all_connected) << " ms\n"
            << "  history probes: " << probe_ms.size() << " (" << probes_during_flood
            << " before the first close), p50 " << p50 << " ms, p99 " << p99 << " ms, max "
            << max_ms << " ms\n"
            << "  latest close after connect: " << latest_close_ms << " ms (deadline "
            << std::chrono::duration_cast<std::chrono::milliseconds>(HANDSHAKE_TIMEOUT).count()
            << " ms)\n"
            << "  resident: idle " << idle_kib << " KiB, peak " << peak_kib << " KiB, growth "
            << growth_kib << " KiB\n";
  RecordProperty("probe_p99_ms", std::to_string(p99));
  RecordProperty("resident_growth_kib", std::to_string(growth_kib));
  RecordProperty("latest_close_ms", std::to_string(latest_close_ms));

  EXPECT_LT(growth_kib, kMemoryAllowanceKib) << "resident memory grew past its allowance";
  if (shape.full) {
    EXPECT_LT(p99, 100.0) << "history probes p99";
  }
}

}  // namespace
}  // namespace ps::test
