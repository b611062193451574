// The tick bus on its hot paths: the cost of one send (with and without the
// wire frame being written), and the fan-out of ticks to many receivers
// waiting on a multi-threaded context, one tick at a time (sparse) and in
// bursts. Fan-out figures: deliveries per second, the time from a send until
// the last receiver has the tick, and heap allocations per delivery.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "core/settings.h"
#include "core/tick_bus.h"
#include "server/frame.h"
#include "server/messages.h"

namespace ps {
namespace {

namespace asio = boost::asio;

Tick sample_tick(std::uint64_t t) { return Tick{"EURUSD", t, 1.08543, 1.08551, -0.12}; }

std::string wire_frame(const Tick& tick) { return text_frame(tick_to_json(tick)); }

void BM_SendWithWireFrame(benchmark::State& state) {
  auto bus = make_tick_bus(TICK_BUS_CAPACITY, wire_frame);
  std::uint64_t t = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bus.sender.send(sample_tick(t++)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendWithWireFrame);

void BM_SendWithFixedFrame(benchmark::State& state) {
  const std::string frame(80, 'x');  // the bus's own cost, without JSON
  auto bus = make_tick_bus(TICK_BUS_CAPACITY, [&](const Tick&) { return frame; });
  std::uint64_t t = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bus.sender.send(sample_tick(t++)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendWithFixedFrame);

// Deliveries counted per worker thread, so that counting adds no shared line.
struct alignas(64) ThreadCount {
  std::atomic<std::uint64_t> delivered{0};
};

// `receivers` coroutines on a context run by one thread per processor, each
// receiving in batches of up to 64 and dropping what it got, as a session
// does once its gather write is done. With `on_strands`, each runs on a
// strand of its own, as sessions do.
class FanOut {
 public:
  explicit FanOut(int receivers, bool on_strands = false)
      : bus_(make_tick_bus(TICK_BUS_CAPACITY, [](const Tick&) { return std::string(80, 'x'); })),
        receivers_(receivers),
        threads_(std::max(1u, std::thread::hardware_concurrency())),
        counts_(threads_) {
    for (int r = 0; r < receivers; ++r) {
      if (on_strands) {
        asio::co_spawn(asio::make_strand(ctx_), receive_loop(bus_.sender.subscribe()),
                       asio::detached);
      } else {
        asio::co_spawn(ctx_, receive_loop(bus_.sender.subscribe()), asio::detached);
      }
    }
    for (unsigned i = 0; i < threads_; ++i) {
      pool_.emplace_back([this, i] {
        thread_index_ = i;
        ctx_.run();
      });
    }
    // Outside the timed loop: let every receiver reach its first wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + receivers / 50));
  }

  ~FanOut() {
    work_.reset();
    ctx_.stop();
    for (auto& thread : pool_) thread.join();
  }

  const TickSender& sender() const { return bus_.sender; }

  std::uint64_t delivered() const {
    std::uint64_t sum = 0;
    for (const auto& c : counts_) sum += c.delivered.load(std::memory_order_acquire);
    return sum;
  }

  void wait_until(std::uint64_t total) const {
    while (delivered() < total) std::this_thread::yield();
  }

  int receivers() const { return receivers_; }

 private:
  asio::awaitable<void> receive_loop(TickReceiver receiver) {
    std::vector<PublishedTickPtr> out;
    out.reserve(64);
    for (;;) {
      out.clear();
      if (co_await receiver.receive(out, 64) != ReceiveStatus::kTicks) co_return;
      counts_[thread_index_].delivered.fetch_add(out.size(), std::memory_order_release);
    }
  }

  static thread_local unsigned thread_index_;

  TickBusHandles bus_;
  const int receivers_;
  const unsigned threads_;
  std::vector<ThreadCount> counts_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::vector<std::thread> pool_;
};

thread_local unsigned FanOut::thread_index_ = 0;

double cpu_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// CPU time of the receiving side, in ns: the whole process less this (the
// sending and spin-waiting) thread. On a busy machine it tells more than the
// wall clock does.
double receivers_cpu_ns() {
  return cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu_ns(CLOCK_THREAD_CPUTIME_ID);
}

// What one measured loop cost: taken before the loop, reported after it.
struct Costs {
  std::uint64_t allocations = bench::allocations_so_far();
  double receivers_cpu = receivers_cpu_ns();

  void report(benchmark::State& state, const FanOut& fan_out, std::uint64_t ticks) const {
    const double deliveries = static_cast<double>(ticks) * fan_out.receivers();
    state.SetItemsProcessed(static_cast<std::int64_t>(deliveries));
    state.counters["allocs_per_delivery"] =
        static_cast<double>(bench::allocations_so_far() - allocations) / deliveries;
    state.counters["cpu_ns_per_delivery"] = (receivers_cpu_ns() - receivers_cpu) / deliveries;
  }
};

// One tick at a time: every receiver is woken for it. The time per iteration
// is the span from the send until the last receiver has the tick.
void BM_FanOutSparse(benchmark::State& state) {
  FanOut fan_out(static_cast<int>(state.range(0)), state.range(1) != 0);
  std::uint64_t t = 0;
  const Costs costs;
  for (auto _ : state) {
    fan_out.sender().send(sample_tick(t++));
    fan_out.wait_until(t * fan_out.receivers());
  }
  costs.report(state, fan_out, t);
}
BENCHMARK(BM_FanOutSparse)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1}})
    ->ArgNames({"receivers", "strands"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A burst of 1000 ticks sent at once, as one poll of the reader sends them,
// then the wait until every receiver has all of them.
void BM_FanOutBurst(benchmark::State& state) {
  constexpr std::uint64_t kBurst = 1000;
  FanOut fan_out(static_cast<int>(state.range(0)), state.range(1) != 0);
  std::uint64_t t = 0;
  const Costs costs;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kBurst; ++i) fan_out.sender().send(sample_tick(t++));
    fan_out.wait_until(t * fan_out.receivers());
  }
  costs.report(state, fan_out, t);
}
BENCHMARK(BM_FanOutBurst)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1}})
    ->ArgNames({"receivers", "strands"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ps

BENCHMARK_MAIN();
