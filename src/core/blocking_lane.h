// A thread of its own for blocking calls that a task awaits.
//
// The candle synchronisation task's store calls (catch-ups with the sibling,
// scans of thousands of candles, batch writes, prunes) would otherwise run
// on a worker thread and hold it for their whole length, and the worker
// threads are the ones that put each tick on the clients' sockets. Awaiting
// them here suspends the task instead, so a sync cycle never delays a tick.
//
// Calls run one at a time, in the order they were given. The lane belongs to
// the runtime, not to the task that awaits it: a call in flight holds the
// awaiting task, so only an owner outside the task can wait for that call
// before the task's context is torn down (`stop`) and the process ends.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace ps {

class BlockingLane {
 public:
  BlockingLane() = default;
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  // Runs `call` on the lane's thread; the awaiting task resumes on its own
  // executor with the result. `call` is moved onto the lane and must own
  // what it uses (shared handles, values): when the runtime stops, the
  // awaiting task can be gone before a running call ends.
  //
  // Give it a named call (`co_await lane.run(std::move(call))`), not a lambda
  // written inside the co_await expression: GCC 12 copies such a temporary
  // closure bitwise across the suspension, which breaks members like a
  // std::string.
  template <typename Call>
  boost::asio::awaitable<std::invoke_result_t<std::decay_t<Call>&>> run(Call&& call) {
    using Result = std::invoke_result_t<std::decay_t<Call>&>;
    using Signature = typename CompletionOf<Result>::type;
    // The call travels behind a pointer, so no closure is a by-value
    // parameter of the coroutine that use_awaitable makes.
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
        [this](auto handler, std::unique_ptr<std::decay_t<Call>> call) {
          start(std::move(handler), std::move(call));
        },
        boost::asio::use_awaitable, std::make_unique<std::decay_t<Call>>(std::forward<Call>(call)));
  }

  // Waits for a call that is running; calls not yet begun never run, and are
  // dropped with the lane. REQUIRES: called once, by the owner, after the
  // threads of the awaiting tasks have stopped.
  void stop() {
    thread_.stop();
    thread_.join();
  }

 private:
  template <typename Result>
  struct CompletionOf {
    using type = void(Result);
  };

  // Runs the call here, then hands the result to the handler on the
  // handler's own executor, which counts as busy until then.
  template <typename Handler, typename Call>
  void start(Handler handler, std::unique_ptr<Call> call) {
    auto caller = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(thread_, [handler = std::move(handler), call = std::move(call),
                                caller = std::move(caller)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
        (*call)();
        boost::asio::post(caller, std::move(handler));
      } else {
        boost::asio::post(caller, [handler = std::move(handler), result = (*call)()]() mutable {
          std::move(handler)(std::move(result));
        });
      }
    });
  }

  boost::asio::thread_pool thread_{1};
};

template <>
struct BlockingLane::CompletionOf<void> {
  using type = void();
};

}  // namespace ps
