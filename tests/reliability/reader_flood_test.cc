// A client that keeps its socket full of tiny masked data frames, as fast as
// it can, while 100 other clients receive ticks: the session's reader reads
// a bounded amount per wake-up and keeps nothing per frame, so the service's
// memory stays where it was and the other clients' latency stays near what
// it is without the flood.
//
// Each tick's time field carries the steady clock's nanoseconds when it was
// written. Latency is counted from the poll that published the tick, not
// from its write, which would add the wait for the next poll (up to a whole
// poll pause) to every figure. The ticks of one poll reach a client within
// a few milliseconds, in one read or a few (the fan-out may send the first
// while the reader still publishes the rest), and the newest of them was
// written at most one writer pause before that poll: so a poll's latency at
// a client is the time of its last read less the newest tick's time. Reads
// that carry more than one poll's ticks (a worker held up, then sending
// what piled up in one burst) are counted from the oldest tick's poll: its
// time plus one poll pause.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/descriptor_limit.h"
#include "core/settings.h"
#include "support/load_figures.h"
#include "support/ring_writer.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/tick_message.h"
#include "support/upgrade_request.h"
#include "support/ws_fleet.h"

namespace ps::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kClients = 100;
constexpr auto kPhase = 5s;
constexpr auto kWriterPause = 2ms;
// Reads of one client closer together than this carry the ticks of one
// poll; polls are a poll pause apart.
constexpr std::uint64_t kSamePollNs = 10'000'000;
constexpr std::uint64_t kPollNs = TICK_POLL_MS * 1'000'000;
// What the flood may add to the others' 99th percentile: two poll pauses.
// A reader that kept its worker while the flood lasts would hold the ticks
// of that worker's clients for seconds. The bound is fixed, not a ratio of
// the quiet figure, and wide enough for a loaded 2-core machine under the
// sanitizers: it tells that behaviour apart, and leaves measuring the
// reader's speed to the benchmarks.
constexpr double kFloodMarginMs = 2 * TICK_POLL_MS;
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemorySlackKiB = 32 * 1024;  // the sanitizer's own bookkeeping
#else
constexpr long kMemorySlackKiB = 8 * 1024;
#endif

// One latency for each poll's ticks at each client.
class Latencies {
 public:
  explicit Latencies(std::size_t clients) : polls_(clients) {}

  // A tick written at `written` that `client` read at `at` (nanoseconds).
  void add(std::size_t client, std::uint64_t at, std::uint64_t written) {
    std::lock_guard lock(mutex_);
    Poll& poll = polls_[client];
    if (poll.last_read != 0 && at > poll.last_read + kSamePollNs) {
      const std::uint64_t from = std::min(poll.newest, poll.oldest + kPollNs);
      if (poll.last_read > from) values_.push_back((poll.last_read - from) / 1000);
      poll = Poll{};
    }
    poll.last_read = at;
    poll.newest = std::max(poll.newest, written);
    poll.oldest = std::min(poll.oldest, written);
  }
  // The latencies collected since the last call.
  std::vector<std::uint64_t> take() {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> out;
    out.swap(values_);
    return out;
  }

 private:
  struct Poll {
    std::uint64_t last_read = 0;
    std::uint64_t newest = 0;  // the time of the newest tick read
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  };

  std::mutex mutex_;
  std::vector<Poll> polls_;            // the poll each client reads now
  std::vector<std::uint64_t> values_;  // microseconds
};

// Connects, opens the WebSocket and then writes empty masked binary frames
// until `stop`, never reading what the server sends. Gives the bytes sent.
std::uint64_t flood(std::uint16_t port, const std::string& target, const std::atomic<bool>& stop) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = upgrade_request(target);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  std::string answer;
  char byte;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) {
    answer += byte;
  }
  std::string frames;
  while (frames.size() < 65536) frames += std::string("\x82\x80\x01\x02\x03\x04", 6);
  std::uint64_t sent = 0;
  while (!stop) {
    const ssize_t n = ::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    // A partial send would split a frame: send the rest of the buffer.
    for (std::size_t done = static_cast<std::size_t>(n); done < frames.size();) {
      const ssize_t more = ::send(fd, frames.data() + done, frames.size() - done, MSG_NOSIGNAL);
      if (more <= 0) break;
      done += static_cast<std::size_t>(more);
    }
    sent += frames.size();
  }
  ::close(fd);
  return sent;
}

TEST(ReaderFloodTest, TinyFramesAsFastAsPossibleCostNeitherMemoryNorOtherClientsLatency) {
  raise_descriptor_limit();
  TempDir dir;
  RingWriter ring(dir.file("live_ticks.mmap"));
  ServiceProcessOptions options;
  options.root = dir.path().string();
  ServiceProcess service(options);

  Latencies latencies(kClients);
  FleetOptions fleet_options;
  fleet_options.port = service.port();
  fleet_options.target = service.admitted_target();
  fleet_options.clients.resize(kClients);
  fleet_options.on_message = [&](std::size_t client, int, std::string_view payload,
                                 std::uint64_t at) {
    if (const std::optional<std::uint64_t> written = tick_time(payload)) {
      latencies.add(client, at, *written);
    }
  };
  WsFleet fleet(fleet_options);
  ASSERT_TRUE(fleet.wait_for_messages(2, 60s));

  std::atomic<bool> stop_ticks{false};
  std::thread ticks([&] {
    while (!stop_ticks) {
      ring.write_tick("EURUSD", WsFleet::now_ns(), 1.0625, 1.0626);
      std::this_thread::sleep_for(kWriterPause);
    }
  });
  std::this_thread::sleep_for(kPhase);
  const Percentiles quiet = percentiles(latencies.take());
  const long memory_before = service.resident_kib().value_or(0);

  std::atomic<bool> stop_flood{false};
  std::uint64_t flooded = 0;
  std::thread flooder(
      [&] { flooded = flood(service.port(), service.admitted_target(), stop_flood); });
  std::this_thread::sleep_for(kPhase);
  const long memory_during = service.resident_kib().value_or(0);
  const Percentiles flooding = percentiles(latencies.take());
  stop_flood = true;
  flooder.join();
  stop_ticks = true;
  ticks.join();

  std::cout << "reader flood: " << flooded / (1024 * 1024) << " MiB of empty frames in "
            << kPhase.count() << " s; resident " << memory_before << " KiB before, "
            << memory_during << " KiB during\n"
            << "  other clients without the flood: " << describe(quiet) << "\n"
            << "  other clients during the flood:  " << describe(flooding) << "\n";
  ASSERT_TRUE(service.child().running()) << service.child().stderr_text();
  EXPECT_GT(flooded, 0u) << "the flood never got going";
  ASSERT_GT(quiet.count, 0u);
  ASSERT_GT(flooding.count, 0u);
  EXPECT_LE(memory_during - memory_before, kMemorySlackKiB);
  EXPECT_LE(flooding.p99, quiet.p99 + kFloodMarginMs);
  EXPECT_EQ(fleet.ended_count(), 0u);
}

}  // namespace
}  // namespace ps::test
