// More clients than the service has descriptors: it stays up and nearly idle
// while exhausted, and serves a new client soon after descriptors come free.
//
// The test command prints the CPU use and the delay; SOAK=1 also holds them
// to their goals (under 5 % of a core, within one second).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/descriptor_limit.h"
#include "support/ring_writer.h"
#include "support/service_process.h"
#include "support/soak.h"
#include "support/temp_dir.h"
#include "support/upgrade_request.h"
#include "support/ws_client.h"

// With no descriptor left, the sanitizer runtimes cannot open what they need
// for their own checks (the undefined-behaviour checker's vtable test opens a
// pipe), and report failures of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
#define PRICE_SOCKET_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define PRICE_SOCKET_TEST_SANITIZED 1
#endif
#endif

namespace ps::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned long kServiceDescriptors = 256;
constexpr int kClients = 300;

struct ExhaustionShape {
  bool full = false;
  std::chrono::seconds measured{};  // how long the CPU use is measured
  double cpu_bound = 0;             // share of one core
};

ExhaustionShape exhaustion_shape() {
  if (soak_requested()) return {true, 10s, 0.05};
  // A generous bound: a loaded CI machine shares its cores with other tests.
  return {false, 3s, 0.50};
}

// Starts a non-blocking connect to 127.0.0.1:`port` and sends `request` once
// it completes; the connection then stays open, unread, until the test
// closes it. Some of the clients stay in the listener's queue or are not
// even queued: those only try.
class HoldingClients {
 public:
  HoldingClients(std::uint16_t port, int count, std::string request)
      : request_(std::move(request)) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
          errno != EINPROGRESS) {
        ::close(fd);
        continue;
      }
      clients_.push_back({fd, false});
    }
  }
  ~HoldingClients() { close_all(); }

  // Sends the request on each connection that has completed since the last
  // call; gives how many have sent it in all.
  int send_requests() {
    std::vector<pollfd> waiting;
    for (const Client& c : clients_) {
      if (!c.sent && c.fd >= 0) waiting.push_back({c.fd, POLLOUT, 0});
    }
    ::poll(waiting.data(), waiting.size(), 0);
    std::size_t next = 0;
    for (Client& c : clients_) {
      if (c.sent || c.fd < 0) continue;
      const pollfd& p = waiting[next++];
      if ((p.revents & POLLOUT) == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error == 0 && ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(request_.size())) {
        c.sent = true;
        ++sent_;
      }
    }
    return sent_;
  }

  int opened() const { return static_cast<int>(clients_.size()); }

  void close_all() {
    for (Client& c : clients_) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
  }

 private:
  struct Client {
    int fd;
    bool sent;
  };
  std::string request_;
  std::vector<Client> clients_;
  int sent_ = 0;
};

TEST(DescriptorExhaustionTest, StaysUpAndIdleWhileExhaustedThenServesOnceFree) {
#ifdef PRICE_SOCKET_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  const ExhaustionShape shape = exhaustion_shape();
  raise_descriptor_limit();
  TempDir dir;
  RingWriter ring(dir.file("live_ticks.mmap"));
  ServiceProcessOptions options;
  options.root = dir.path().string();
  options.limits.push_back({RLIMIT_NOFILE, kServiceDescriptors});
  ServiceProcess service(options);
  const std::string target = service.admitted_target();
  {
    // Served before the flood, so that the first sync cycle is over.
    WsClient client;
    ASSERT_TRUE(client.connect(service.port(), target));
    ASSERT_TRUE(client.next_message().has_value());
  }
  const int idle_descriptors = service.open_descriptors();

  // Each client that gets through is admitted and then holds its session.
  HoldingClients clients(service.port(), kClients, upgrade_request(target));
  ASSERT_EQ(clients.opened(), kClients);
  const auto exhausted_by = Clock::now() + 20s;
  while (service.open_descriptors() < static_cast<int>(kServiceDescriptors) &&
         Clock::now() < exhausted_by) {
    clients.send_requests();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(service.open_descriptors(), static_cast<int>(kServiceDescriptors))
      << "the service never ran out of descriptors";
  clients.send_requests();

  // Exhausted: the accept loop keeps failing for want of a descriptor.
  const double cpu_before = service.cpu_seconds();
  const auto measured_from = Clock::now();
  std::this_thread::sleep_for(shape.measured);
  const double cpu_share = (service.cpu_seconds() - cpu_before) /
                           std::chrono::duration<double>(Clock::now() - measured_from).count();
  ASSERT_TRUE(service.child().running()) << service.child().stderr_text();
  EXPECT_EQ(service.open_descriptors(), static_cast<int>(kServiceDescriptors));
  const int requests_sent = clients.send_requests();

  // The clients go; each session sees its client's end of stream and lets
  // go of its descriptor. Ticks flow from now on, as in a live market, so
  // that the sessions also have sends to make. The delay is counted from
  // the clients' close.
  clients.close_all();
  const auto closed = Clock::now();
  std::atomic<bool> stop_ticks{false};
  std::thread ticks([&] {
    for (std::uint64_t time = 1; !stop_ticks.load(); ++time) {
      ring.write_tick("EURUSD", time, 1.0625, 1.0626);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::optional<Clock::duration> served_after;
  while (!served_after && Clock::now() < closed + 20s) {
    WsClient client;
    if (client.connect(service.port(), target, 5s)) {
      const auto history = client.next_message(5s);
      if (history && history->rfind(R"({"type":"history")", 0) == 0) {
        served_after = Clock::now() - closed;
      }
    }
  }
  stop_ticks.store(true);
  ticks.join();
  ASSERT_TRUE(served_after.has_value()) << "no client was served after the clients closed";
  EXPECT_TRUE(service.child().running()) << service.child().stderr_text();

  const double served_ms = std::chrono::duration<double, std::milli>(*served_after).count();
  std::cout << "descriptor exhaustion: limit " << kServiceDescriptors << ", " << idle_descriptors
            << " open when idle, " << kClients << " clients (" << requests_sent
            << " connected and sent their request)\n"
            << "  CPU while exhausted: " << cpu_share * 100 << " % of a core over "
            << shape.measured.count() << " s\n"
            << "  new client served " << served_ms << " ms after the clients closed\n";
  RecordProperty("exhausted_cpu_percent", std::to_string(cpu_share * 100));
  RecordProperty("served_after_ms", std::to_string(served_ms));

  EXPECT_LT(cpu_share, shape.cpu_bound) << "CPU use while exhausted";
  if (shape.full) {
    EXPECT_LT(*served_after, 1s) << "new client served after the clients closed";
  }
}

}  // namespace
}  // namespace ps::test
