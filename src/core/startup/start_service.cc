/*
 * Runs the service on two Asio contexts: a main context run only by the calling thread, which
 * drives the start-up coroutine, and a worker context served by its own threads. start_service
 * builds the Runtime, spawns run_service on the main context with the worker executor, and runs
 * that context until it has no work left. The coroutine's result becomes the return value, and an
 * exception from it ends the process. Workers are stopped and joined before the Runtime is
 * destroyed.
 */
#include "core/startup/start_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "core/startup/run_service.h"

namespace ps {
namespace asio = boost::asio;

namespace {

unsigned worker_thread_count() {
  unsigned processors = std::thread::hardware_concurrency();
  // hardware_concurrency gives 0 when it cannot tell, so at least one worker thread is started;
  // with 8 processors, 8 threads.
  return processors == 0 ? 1 : processors;
}

// Members go in reverse order: the main context first, the worker context
// last, once its threads have been joined.
class Runtime {
 public:
  Runtime() : workers_(static_cast<int>(worker_thread_count())), main_(1) {
    unsigned count = worker_thread_count();
    threads_.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { workers_.run(); });
    } catch (...) {
      stop_workers();  // a joinable thread must not be destroyed
      throw;
    }
  }

  ~Runtime() { stop_workers(); }

  asio::io_context& main() { return main_; }
  asio::any_io_executor workers() { return workers_.get_executor(); }

  // Each task stops at its next suspension point; one that is running
  // (inside a store call, say) runs on until it reaches one.
  void stop_workers() {
    // Dropping the guard and stopping makes each run() return, so the joins below finish; a second
    // call, as from the destructor, finds no joinable thread.
    work_.reset();
    workers_.stop();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  asio::io_context workers_;
  // Keeps workers_.run() from returning while no task has been posted yet.
  asio::executor_work_guard<asio::io_context::executor_type> work_{workers_.get_executor()};
  std::vector<std::thread> threads_;
  asio::io_context main_;
};

std::unique_ptr<Runtime> build_runtime() {
  try {
    return std::make_unique<Runtime>();
  } catch (const std::exception& cause) {
    end_with_fault(std::string("Failed building the Runtime: ") + cause.what());
  }
}

Result<void> run_to_completion(Runtime& runtime, ServiceSettings settings) {
  // Stays empty if the main context runs out of work before the completion handler runs; that case
  // becomes an error below.
  std::optional<Result<void>> outcome;
  asio::co_spawn(runtime.main(), run_service(std::move(settings), runtime.workers()),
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
  runtime->stop_workers();
  runtime.reset();
  return result;
}

}  // namespace ps
