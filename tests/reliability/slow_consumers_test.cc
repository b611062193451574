// Slow consumers against the service process: while ticks flow at 1,000 a
// second, one client in ten stops reading. Every other client must still
// get every tick, in order, without a rise in latency; the stalled ones
// must not grow the service's memory, and their sessions must end (by lag
// or by the live send deadline) instead of lasting for ever.
//
// Each tick's time field carries the steady clock's nanoseconds when it was
// written, strictly increasing, so it is both the tick's sequence number and
// the start of its latency. The reader publishes once per 50 ms poll, so the
// time from the ring write is mostly the wait for the next poll; the time
// from the poll that published a tick (its batch's first receipt by any
// client) is what the service's fan-out adds, and what stalled clients
// could slow down.
//
// A stalled client's window closes once its small receive buffer is full,
// but the kernel goes on taking the session's bytes for many seconds of
// ticks; the connection's user timeout (the send timeout) ends it once its
// data has waited that long to be acknowledged. The quick form (test
// command) ends long before that: it checks the healthy clients, the
// memory, and that the stalled sessions end once their clients go. SOAK=1 runs the full
// form: 1,000 clients, the stall kept up until every stalled session has
// ended, and the p99 rise asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/descriptor_limit.h"
#include "support/load_figures.h"
#include "support/ring_writer.h"
#include "support/service_process.h"
#include "support/soak.h"
#include "support/temp_dir.h"
#include "support/tick_message.h"
#include "support/ws_fleet.h"

namespace ps::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kNotReceived = std::numeric_limits<std::uint32_t>::max();
// Consecutive ticks whose first receipts lie further apart than this were
// published by different polls (which are 50 ms apart).
constexpr std::uint64_t kBatchGap = 10'000'000;  // ns

// How far the service's resident memory may grow from its idle figure.
// AddressSanitizer keeps freed memory in quarantine (256 MiB by default)
// before reusing it, which the resident figure then shows.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemorySlackKiB = (64 + 256) * 1024;
#else
constexpr long kMemorySlackKiB = 64 * 1024;
#endif

struct Plan {
  int clients;
  int stalled_every;  // every n-th client stalls
  int rate;           // ticks per second
  std::chrono::seconds baseline;
  std::chrono::seconds stall_min;  // the stall lasts at least this long
  std::chrono::seconds stall_max;  // and, waiting for the drops, at most this
  int threads;
  int sampled;  // healthy clients whose every receipt is kept
};

Plan plan() {
  if (soak_requested()) return {1000, 10, 1000, 15s, 40s, 150s, 4, 100};
  return {200, 10, 1000, 3s, 4s, 4s, 2, 100};
}

// What one client has received; written only by the thread that reads it.
struct ClientLog {
  int opening = 0;                     // "history" and "snapshot" seen
  bool subscribed = false;             // a tick written before the test's own seen
  std::atomic<std::uint64_t> next{0};  // sequence number of the next tick due
  std::uint64_t errors = 0;            // ticks missing, repeated or out of order
  std::uint64_t first_error_seq = kNone;
  int sample = -1;  // row of the receipt table, or -1
};

enum Phase { kBefore, kStalled, kDropped, kPhases };
constexpr const char* kPhaseNames[kPhases] = {"all reading", "10% stalled", "stalled ones dropped"};

class SlowConsumersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raise_descriptor_limit();
    plan_ = plan();
    capacity_ = static_cast<std::size_t>(plan_.rate) *
                    static_cast<std::size_t>((plan_.baseline + plan_.stall_max).count()) +
                10000;
    written_ = std::make_unique<std::atomic<std::uint64_t>[]>(capacity_);
    logs_ = std::make_unique<ClientLog[]>(static_cast<std::size_t>(plan_.clients));
    first_.assign(static_cast<std::size_t>(plan_.threads),
                  std::vector<std::uint64_t>(capacity_, kNone));
    origin_ = WsFleet::now_ns();
    ring_.emplace(dir_.file("live_ticks.mmap"));
    ServiceProcessOptions options;
    options.root = dir_.path().string();
    service_.emplace(options);
  }

  bool stalls(int client) const { return client % plan_.stalled_every == plan_.stalled_every - 1; }

  void on_message(std::size_t client, int thread, std::string_view payload,
                  std::uint64_t received_at) {
    ClientLog& log = logs_[client];
    if (log.opening < 2) {
      ++log.opening;
      return;
    }
    const auto t = tick_time(payload);
    if (t && *t < origin_) {
      // Written only to show that the session has subscribed.
      if (!log.subscribed) {
        log.subscribed = true;
        subscribed_.fetch_add(1);
      }
      return;
    }
    const std::uint64_t seq = log.next.load(std::memory_order_relaxed);
    if (!t || seq >= count_.load(std::memory_order_acquire) ||
        written_[seq].load(std::memory_order_relaxed) != *t) {
      if (log.errors++ == 0) log.first_error_seq = seq;
      return;
    }
    log.next.store(seq + 1, std::memory_order_relaxed);
    if (thread >= 0) first_[thread][seq] = std::min(first_[thread][seq], received_at);
    if (log.sample >= 0) {
      receipts_[log.sample][seq] = static_cast<std::uint32_t>((received_at - origin_) / 1000);
    }
  }

  void write_tick() {
    const std::uint64_t seq = count_.load(std::memory_order_relaxed);
    last_time_ = std::max(WsFleet::now_ns(), last_time_ + 1);
    written_[seq].store(last_time_, std::memory_order_relaxed);
    count_.store(seq + 1, std::memory_order_release);
    ring_->write_tick(STORE_FED_SYMBOLS[seq % STORE_FED_SYMBOLS.size()], last_time_, 1.25, 1.5);
  }

  // Latency of the sampled healthy clients by phase (`starts`: the first
  // sequence number of each phase after the first), in microseconds.
  // `by_window`: the poll-to-receipt times again, by `window` ticks.
  void latencies(std::uint64_t written, const std::uint64_t (&starts)[kPhases - 1],
                 std::vector<std::uint64_t> (&from_ring)[kPhases],
                 std::vector<std::uint64_t> (&from_poll)[kPhases], std::uint64_t window,
                 std::vector<std::vector<std::uint64_t>>& by_window) const {
    by_window.assign(written / window + 1, {});
    std::vector<std::uint64_t> first(written, kNone);
    for (const auto& per_thread : first_) {
      for (std::uint64_t s = 0; s < written; ++s) first[s] = std::min(first[s], per_thread[s]);
    }
    // A batch's ticks are published together; its first receipt anywhere
    // stands for the moment of publication.
    std::vector<std::uint64_t> published(written, kNone);
    for (std::uint64_t s = 0; s < written; ++s) {
      const bool new_batch = s == 0 || first[s] > first[s - 1] + kBatchGap;
      published[s] = new_batch ? first[s] : published[s - 1];
    }
    for (const auto& receipts : receipts_) {
      for (std::uint64_t s = 0; s < written; ++s) {
        if (receipts[s] == kNotReceived) continue;
        const std::uint64_t at = origin_ + std::uint64_t{receipts[s]} * 1000;
        int phase = kBefore;
        while (phase < kPhases - 1 && s >= starts[phase]) ++phase;
        from_ring[phase].push_back((at - std::min(at, written_[s].load())) / 1000);
        from_poll[phase].push_back((at - std::min(at, published[s] / 1000 * 1000)) / 1000);
        by_window[s / window].push_back(from_poll[phase].back());
      }
    }
  }

  Plan plan_;
  TempDir dir_;
  std::optional<RingWriter> ring_;
  std::optional<ServiceProcess> service_;
  std::size_t capacity_ = 0;
  std::unique_ptr<std::atomic<std::uint64_t>[]> written_;  // tick time by sequence number
  std::atomic<std::uint64_t> count_{0};
  std::atomic<int> subscribed_{0};  // clients that have received a tick
  std::uint64_t last_time_ = 0;
  std::uint64_t origin_ = 0;
  std::unique_ptr<ClientLog[]> logs_;
  // Earliest receipt of each tick, per fleet thread (ns).
  std::vector<std::vector<std::uint64_t>> first_;
  // Receipt times of the sampled healthy clients by sequence number, in
  // microseconds after origin_.
  std::vector<std::vector<std::uint32_t>> receipts_;
};

TEST_F(SlowConsumersTest, HealthyClientsMissNothingWhileStalledOnesAreDropped) {
  const int clients = plan_.clients;
  int stalled = 0;
  FleetOptions options;
  options.port = service_->port();
  options.target = service_->admitted_target();
  options.threads = plan_.threads;
  for (int i = 0; i < clients; ++i) {
    FleetClientSetup setup;
    if (stalls(i)) {
      // Small buffers and an Ethernet-sized segment: the kernel then keeps
      // far less for it than loopback's 64 KiB segments would make it.
      ++stalled;
      setup.receive_buffer_bytes = 4096;
      setup.max_segment_bytes = 1460;
    } else if (static_cast<int>(receipts_.size()) < plan_.sampled) {
      logs_[i].sample = static_cast<int>(receipts_.size());
      receipts_.emplace_back(capacity_, kNotReceived);
    }
    options.clients.push_back(setup);
  }
  const int healthy = clients - stalled;
  options.on_message = [this](std::size_t client, int thread, std::string_view payload,
                              std::uint64_t at) { on_message(client, thread, payload, at); };

  // The full form keeps the service and the clients on CPUs of their own,
  // so that neither's figures include waiting for the other.
  const unsigned cpus = std::thread::hardware_concurrency();
  const bool pinned = soak_requested() && cpus >= 4;
  if (pinned) {
    pin_to_cpus(service_->pid(), 0, cpus / 2);
    pin_to_cpus(0, cpus / 2, cpus);  // this thread, the writer, and the fleet's threads
  }
  const int idle_descriptors = service_->open_descriptors();
  WsFleet fleet(std::move(options));
  ASSERT_TRUE(fleet.wait_for_messages(2, 60s)) << fleet.ended_count() << " clients failed";
  // Ticks timed before the origin, one per poll, until every session has
  // subscribed; the test's own ticks then reach every client from the first.
  const auto subscribed_by = Clock::now() + 60s;
  for (std::uint64_t t = 1; subscribed_.load() < clients && Clock::now() < subscribed_by; ++t) {
    ring_->write_tick(STORE_FED_SYMBOLS[0], t, 1.25, 1.5);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(subscribed_.load(), clients) << fleet.ended_count() << " clients failed";
  const int connected = service_->open_descriptors();
  const long idle_kib = service_->resident_kib().value_or(0);

  // Ticks at the planned rate, each due 1/rate s after the last, caught up
  // when late; the stalled clients stop reading after the baseline.
  long peak_kib = idle_kib;
  std::uint64_t starts[kPhases - 1] = {kNone, kNone};
  std::optional<double> dropped_after;            // s from the stall to the last drop
  std::uint64_t most_queued = 0, all_queued = 0;  // the kernel's send queues, at most
  // Server CPU seconds at the start of each phase and at the end.
  double cpu_at[kPhases + 1] = {service_->cpu_seconds(), -1, -1, -1};
  const auto start = Clock::now();
  const auto stall_at = start + plan_.baseline;
  auto next_sample = start;
  for (std::uint64_t n = 0; count_.load() < capacity_; ++n) {
    const auto due = start + std::chrono::nanoseconds(n * 1'000'000'000ull /
                                                      static_cast<std::uint64_t>(plan_.rate));
    const auto stalled_for = due - stall_at;
    if (stalled_for >= plan_.stall_max) break;
    if (stalled_for >= plan_.stall_min &&
        (!soak_requested() ||
         (dropped_after && stalled_for >= std::chrono::duration<double>(*dropped_after) + 5s))) {
      break;
    }
    std::this_thread::sleep_until(due);
    if (starts[0] == kNone && due >= stall_at) {
      starts[0] = count_.load();
      cpu_at[kStalled] = service_->cpu_seconds();
      for (int i = 0; i < clients; ++i) {
        if (stalls(i)) fleet.stop_reading(static_cast<std::size_t>(i));
      }
    }
    write_tick();
    if (Clock::now() >= next_sample) {
      next_sample += 500ms;
      peak_kib = std::max(peak_kib, service_->resident_kib().value_or(0));
      if (starts[0] != kNone && !dropped_after) {
        const std::vector<std::uint64_t> queued = send_queues(service_->port());
        for (std::uint64_t bytes : queued) most_queued = std::max(most_queued, bytes);
        all_queued =
            std::max(all_queued, std::accumulate(queued.begin(), queued.end(), std::uint64_t{0}));
        if (service_->open_descriptors() <= connected - stalled) {
          dropped_after = std::chrono::duration<double>(Clock::now() - stall_at).count();
          starts[1] = count_.load();
          cpu_at[kDropped] = service_->cpu_seconds();
        }
      }
    }
  }
  const std::uint64_t written = count_.load();
  cpu_at[kPhases] = service_->cpu_seconds();

  // Healthy clients catch up with the last poll.
  const auto settle_until = Clock::now() + 10s;
  auto healthy_done = [&] {
    for (int i = 0; i < clients; ++i) {
      if (!stalls(i) && !fleet.ended(static_cast<std::size_t>(i)) &&
          logs_[i].next.load() < written) {
        return false;
      }
    }
    return true;
  };
  while (!healthy_done() && Clock::now() < settle_until) std::this_thread::sleep_for(10ms);
  const long end_kib = service_->resident_kib().value_or(0);
  const int end_descriptors = service_->open_descriptors();
  ASSERT_TRUE(service_->child().running()) << service_->child().stderr_text();
  fleet.stop();

  // Nothing lost for the healthy: every tick after the subscription, once
  // each, in order, and the connection still open.
  int healthy_short = 0;
  for (int i = 0; i < clients; ++i) {
    if (stalls(i)) continue;
    const ClientLog& log = logs_[i];
    EXPECT_EQ(log.errors, 0u) << "client " << i << " went wrong at tick " << log.first_error_seq;
    EXPECT_FALSE(fleet.ended(static_cast<std::size_t>(i))) << "healthy client " << i << " dropped";
    if (log.next.load() != written) ++healthy_short;
  }
  EXPECT_EQ(healthy_short, 0) << "healthy clients without every tick";

  std::vector<std::uint64_t> from_ring[kPhases], from_poll[kPhases];
  std::vector<std::vector<std::uint64_t>> by_window;
  const std::uint64_t window = 5 * static_cast<std::uint64_t>(plan_.rate);  // 5 s of ticks
  latencies(written, starts, from_ring, from_poll, window, by_window);
  Percentiles ring_p[kPhases], poll_p[kPhases];
  std::cout << "clients " << clients << " (" << stalled << " stalled, " << healthy << " healthy), "
            << written << " ticks at " << plan_.rate << "/s, " << plan_.baseline.count()
            << " s before the stall\n";
  for (int phase = 0; phase < kPhases; ++phase) {
    ring_p[phase] = percentiles(from_ring[phase]);
    poll_p[phase] = percentiles(from_poll[phase]);
    if (ring_p[phase].count == 0) continue;
    std::cout << "healthy, " << kPhaseNames[phase] << ": ring write to receipt "
              << describe(ring_p[phase]) << "; poll to receipt " << describe(poll_p[phase]) << "\n";
    // CPU per message is a figure that other load on the machine hardly
    // moves, unlike the latencies.
    const std::uint64_t first_seq = phase == kBefore ? 0 : starts[phase - 1];
    const std::uint64_t end_seq =
        phase + 1 < kPhases && starts[phase] != kNone ? starts[phase] : written;
    const double* cpu_end = &cpu_at[phase + 1];
    while (*cpu_end < 0) ++cpu_end;
    const double readers = phase == kBefore ? clients : healthy;
    const double messages = readers * static_cast<double>(end_seq - first_seq);
    std::cout << "  server CPU " << (*cpu_end - cpu_at[phase]) / messages * 1e6
              << " s per million messages (" << messages << " messages)\n";
  }
  std::cout << "service RSS: idle " << idle_kib << " KiB, peak " << peak_kib << " KiB, end "
            << end_kib << " KiB\n"
            << "service descriptors: " << idle_descriptors << " idle, " << connected
            << " connected, " << end_descriptors << " at the end\n"
            << "kernel send queues while stalled: at most " << most_queued
            << " bytes for one client, " << all_queued << " bytes in all\n";
  if (pinned) {
    std::cout << "service on CPUs 0-" << cpus / 2 - 1 << ", clients and writer on CPUs " << cpus / 2
              << "-" << cpus - 1 << "\n";
  }
  if (dropped_after) {
    std::cout << "every stalled session ended within " << *dropped_after
              << " s after its client stopped reading\n";
  } else {
    std::cout << "stalled sessions still open at the end: "
              << end_descriptors - (connected - stalled) << " of " << stalled << "\n";
  }
  std::cout << "healthy, poll to receipt p99 by 5 s of ticks (stall from tick " << starts[0]
            << "):";
  for (const auto& values : by_window) {
    char figure[16];
    std::snprintf(figure, sizeof figure, " %.1f", percentiles(values).p99);
    if (!values.empty()) std::cout << figure;
  }
  std::cout << std::endl;
  RecordProperty("poll_to_receipt_p99_before_us", static_cast<int>(poll_p[kBefore].p99 * 1000));
  RecordProperty("poll_to_receipt_p99_stalled_us", static_cast<int>(poll_p[kStalled].p99 * 1000));
  RecordProperty("peak_rss_kib", static_cast<int>(peak_kib));

  // Bounded memory: a stalled session holds its socket and the ticks of
  // one write, nothing that grows with the ticks it misses.
  EXPECT_LE(peak_kib, idle_kib + kMemorySlackKiB);

  if (soak_requested()) {
    // Every stalled session has ended; what its client still finds queued
    // is a prefix of the ticks, then the end of the stream.
    EXPECT_TRUE(dropped_after.has_value()) << "stalled sessions outlived the send deadline";
    EXPECT_LE(end_descriptors, connected - stalled);
    for (int i = 0; i < clients; ++i) {
      if (!stalls(i)) continue;
      const auto client = static_cast<std::size_t>(i);
      EXPECT_TRUE(fleet.drain_until_end(client, 5s)) << "stalled client " << i << " still served";
      EXPECT_EQ(logs_[i].errors, 0u) << "stalled client " << i;
      EXPECT_LT(logs_[i].next.load(), written) << "stalled client " << i;
    }
    EXPECT_LE(poll_p[kStalled].p99 - poll_p[kBefore].p99, 1.0) << "p99 rose by more than 1 ms";
  } else {
    // Their clients go: the next ticks cannot be sent, and they end.
    for (int i = 0; i < clients; ++i) {
      if (stalls(i)) fleet.close(static_cast<std::size_t>(i));
    }
    const auto gone_until = Clock::now() + 10s;
    while (service_->open_descriptors() > connected - stalled && Clock::now() < gone_until &&
           count_.load() < capacity_) {
      write_tick();
      std::this_thread::sleep_for(20ms);
    }
    // A service that has ended holds no descriptors either.
    ASSERT_TRUE(service_->child().running()) << service_->child().stderr_text();
    EXPECT_LE(service_->open_descriptors(), connected - stalled)
        << "sessions of departed stalled clients did not end";
  }
}

}  // namespace
}  // namespace ps::test
