// The fan-out alone: one tick published on the bus and written by every
// live session of one worker, each to a socket of its own. The sockets are
// connected datagram sockets aimed at one sink that is never read, so the
// kernel's part stays small and no reader competes for the processor; what
// is left is the path a delivery takes through the service. Figures: user
// and system time of the worker thread per delivery, and heap allocations
// per delivery. The worker is this thread, running one io_context, as a
// worker of the service does.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <stdexcept>
#include <vector>

#include "allocation_count.h"
#include "core/descriptor_limit.h"
#include "core/history_cache.h"
#include "core/reference_map.h"
#include "core/settings.h"
#include "core/tick_bus.h"
#include "server/client_session.h"
#include "server/frame.h"
#include "server/messages.h"
#include "server/session.h"
#include "server/tick_fanout.h"

namespace ps {
namespace {

namespace asio = boost::asio;

// A context whose shut-down can run before the sessions' sockets close.
class BenchContext : public asio::io_context {
 public:
  using asio::execution_context::shutdown;
  BenchContext() : asio::io_context(1) {}
};

Tick sample_tick(std::uint64_t t) { return Tick{"EURUSD", t, 1.08543, 1.08551, -0.12}; }

// A loopback datagram socket that takes every send and is never read.
class Sink {
 public:
  Sink() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
      throw std::runtime_error("no sink socket");
    }
  }
  ~Sink() { ::close(fd_); }

  // A new socket connected to the sink, for one session.
  int connect_one() const {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
      throw std::runtime_error("no session socket");
    }
    return fd;
  }

 private:
  int fd_;
  sockaddr_in address_{};
};

double thread_ns(bool user) {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const timeval& time = user ? usage.ru_utime : usage.ru_stime;
  return static_cast<double>(time.tv_sec) * 1e9 + static_cast<double>(time.tv_usec) * 1e3;
}

// `sessions` live sessions on this thread's context, with its one fan-out,
// opened and idle.
class FanOut {
 public:
  explicit FanOut(int sessions)
      : bus_(make_tick_bus(TICK_BUS_CAPACITY,
                           [](const Tick& tick) { return text_frame(tick_to_json(tick)); })),
        history_(std::make_shared<HistoryCache>()),
        references_(std::make_shared<ReferenceMap>(ReferencePrices{})),
        fanout_(std::make_shared<TickFanout>(io_.get_executor())) {
    raise_descriptor_limit();
    sessions_.reserve(static_cast<std::size_t>(sessions));
    for (int i = 0; i < sessions; ++i) {
      asio::ip::tcp::socket socket(io_);
      socket.assign(asio::ip::tcp::v4(), sink_.connect_one());
      sessions_.push_back(std::make_shared<ClientSession>(
          std::move(socket), history_, references_, bus_.sender, fanout_, TICK_SEND_TIMEOUT));
      asio::co_spawn(io_, sessions_.back()->open(), asio::detached);
    }
    io_.poll();  // every session sends its opening messages, subscribes and waits
  }

  ~FanOut() {
    io_.stop();
    io_.shutdown();  // the sessions' waits go first, then the sessions
    sessions_.clear();
  }

  void deliver(std::uint64_t t) {
    bus_.sender.send(sample_tick(t));
    io_.poll();
  }

  std::size_t sessions() const { return sessions_.size(); }

 private:
  Sink sink_;
  TickBusHandles bus_;
  HistoryCacheHandle history_;
  ReferenceMapHandle references_;
  BenchContext io_;
  std::shared_ptr<TickFanout> fanout_;
  std::vector<std::shared_ptr<ClientSession>> sessions_;
};

void BM_OneTickToEverySession(benchmark::State& state) {
  FanOut fan_out(static_cast<int>(state.range(0)));
  std::uint64_t t = 0;
  const std::uint64_t allocations = bench::allocations_so_far();
  const double user = thread_ns(true);
  const double system = thread_ns(false);
  for (auto _ : state) fan_out.deliver(t++);
  const double deliveries = static_cast<double>(t) * static_cast<double>(fan_out.sessions());
  state.SetItemsProcessed(static_cast<std::int64_t>(deliveries));
  state.counters["user_ns_per_delivery"] = (thread_ns(true) - user) / deliveries;
  state.counters["sys_ns_per_delivery"] = (thread_ns(false) - system) / deliveries;
  state.counters["allocs_per_delivery"] =
      static_cast<double>(bench::allocations_so_far() - allocations) / deliveries;
}
BENCHMARK(BM_OneTickToEverySession)
    ->Arg(10000)
    ->ArgName("sessions")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ps

BENCHMARK_MAIN();
