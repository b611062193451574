#include "service/start_service.h"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/blocking_lane.h"
#include "core/fault.h"
#include "server/tick_fanout.h"
#include "service/run_service.h"

namespace ps {
namespace asio = boost::asio;

namespace {

// The processors this process may run on: a process confined to some of the
// machine's (a CPU set, taskset) gets no more threads than it can run.
unsigned worker_thread_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 1 : processors;
}

// The worker context, with the shut-down that its destructor would do made
// callable on its own.
class WorkerContext : public asio::io_context {
 public:
  using asio::execution_context::shutdown;
  using asio::io_context::io_context;
};

// A helper thread of a task (the exchange client's blocking transfer) may
// still post its completion into the worker context after the shut-down, so
// the context's memory stays until the process ends. Reachable from here,
// so that leak checkers do not count it.
void keep_until_exit(std::unique_ptr<WorkerContext> context) {
  static auto* kept = new std::vector<std::unique_ptr<WorkerContext>>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(context));
}

class Runtime {
 public:
  Runtime() : main_(1) {
    const unsigned count = worker_thread_count();
    workers_.reserve(count);
    work_.reserve(count);
    threads_.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i) {
        // One thread per context: the context's own locking stays, since
        // other threads post into it (the bus's wake-ups, accepted sockets).
        workers_.push_back(std::make_unique<WorkerContext>(1));
        // A context opens its event descriptors with its first timer or
        // socket; a timer now makes every worker open them at start, so the
        // descriptors of a running service do not grow with its first
        // clients.
        asio::steady_timer opens_reactor(*workers_.back());
        work_.emplace_back(workers_.back()->get_executor());
        // The worker's one fan-out, handed with its executor to every
        // session that runs there.
        const asio::any_io_executor executor = workers_.back()->get_executor();
        handed_.push_back(Worker{executor, std::make_shared<TickFanout>(executor)});
      }
      for (auto& worker : workers_) {
        threads_.emplace_back([context = worker.get()] { context->run(); });
      }
    } catch (...) {
      stop_workers();  // a joinable thread must not be destroyed
      throw;
    }
  }

  ~Runtime() { shut_down(); }

  asio::io_context& main() { return main_; }
  Workers workers() const { return handed_; }
  BlockingLane& store_lane() { return store_lane_; }

  // Every task stops at its next suspension point (one that is running,
  // inside a store call say, runs on until it reaches one); then the tasks
  // are destroyed, releasing their handles and closing their sockets.
  void shut_down() {
    if (workers_.empty()) return;
    stop_workers();
    // A store call in flight holds its task; once it has ended, the task is
    // destroyed with the others, and no thread of ours is left in RocksDB
    // when the process ends.
    store_lane_.stop();
    for (auto& worker : workers_) worker->shutdown();
    for (auto& worker : workers_) keep_until_exit(std::move(worker));
    workers_.clear();
    handed_.clear();
  }

 private:
  void stop_workers() {
    work_.clear();
    for (auto& worker : workers_) worker->stop();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  std::vector<std::unique_ptr<WorkerContext>> workers_;
  Workers handed_;  // each worker's executor and fan-out, in the same order
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  asio::io_context main_;
  BlockingLane store_lane_;
};

std::unique_ptr<Runtime> build_runtime() {
  try {
    return std::make_unique<Runtime>();
  } catch (const std::exception& cause) {
    end_with_fault(std::string("Failed building the Runtime: ") + cause.what());
  }
}

Result<void> run_to_completion(Runtime& runtime, ServiceSettings settings) {
  std::optional<Result<void>> outcome;
  asio::co_spawn(runtime.main(),
                 run_service(std::move(settings), runtime.workers(), runtime.store_lane()),
                 [&outcome](std::exception_ptr thrown, Result<void> result) {
                   if (!thrown) {
                     outcome = std::move(result);
                     return;
                   }
                   try {
                     std::rethrow_exception(thrown);
                   } catch (const std::exception& cause) {
                     end_with_fault(std::string("The start-up task failed: ") + cause.what());
                   } catch (...) {
                     end_with_fault("The start-up task failed");
                   }
                 });
  runtime.main().run();
  return outcome ? std::move(*outcome) : Result<void>(Error{"the start-up task did not finish"});
}

}  // namespace

Result<void> start_service(ServiceSettings settings) {
  std::unique_ptr<Runtime> runtime = build_runtime();
  Result<void> result = run_to_completion(*runtime, std::move(settings));
  runtime->shut_down();
  runtime.reset();
  return result;
}

}  // namespace ps
