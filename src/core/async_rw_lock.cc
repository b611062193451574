#include "core/async_rw_lock.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace ps {

namespace asio = boost::asio;

// A request is settled exactly once, by whoever claims it first: the lock
// when it grants the request, or the registry when the request's context
// shuts down. Only the claimant touches the handler afterwards.
struct AsyncRwLock::Waiter {
  Waiter(bool is_writer, asio::any_io_executor ex) : writer(is_writer), executor(std::move(ex)) {}

  const bool writer;
  const asio::any_io_executor executor;
  asio::any_completion_handler<void()> handler;
  std::atomic<bool> claimed{false};
};

// Carries a grant to the waiter's executor. Destroyed without having run
// (its context shut down first), it gives the access back to the lock.
struct AsyncRwLock::Grant {
  Grant(AsyncRwLock* owner, bool is_writer, asio::any_completion_handler<void()> h)
      : lock(owner), writer(is_writer), handler(std::move(h)) {}
  Grant(Grant&&) noexcept = default;
  Grant& operator=(Grant&&) = delete;
  ~Grant() {
    if (handler) lock->release(writer);
  }

  void operator()() {
    auto resume = std::move(handler);
    std::move(resume)();
  }

  AsyncRwLock* lock;
  bool writer;
  asio::any_completion_handler<void()> handler;
};

// The requests waiting on behalf of one execution context, in any lock. The
// context shuts this service down before it destroys its scheduler, which is
// the last moment at which a waiting coroutine can still be destroyed safely:
// its unwinding is posted to that same context.
class AsyncRwLock::Registry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Registry(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Returns false when the context has shut down already.
  bool add(const WaiterPtr& waiter) {
    std::lock_guard held(mutex_);
    if (shut_down_) return false;
    if (waiters_.size() >= prune_at_) {
      std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
      prune_at_ = std::max<std::size_t>(kMinPruneAt, 2 * waiters_.size());
    }
    waiters_.push_back(waiter);
    return true;
  }

 private:
  static constexpr std::size_t kMinPruneAt = 64;

  void shutdown() override {
    std::vector<std::weak_ptr<Waiter>> waiters;
    {
      std::lock_guard held(mutex_);
      shut_down_ = true;
      waiters.swap(waiters_);
    }
    // The handlers are destroyed with no mutex held: that posts the unwinding
    // of their coroutines, which may release guards of any lock.
    for (const auto& weak : waiters) {
      WaiterPtr waiter = weak.lock();
      if (waiter == nullptr || waiter->claimed.exchange(true)) continue;
      auto dropped = std::move(waiter->handler);
    }
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::vector<std::weak_ptr<Waiter>> waiters_;
  std::size_t prune_at_ = kMinPruneAt;
};

AsyncRwLock::~AsyncRwLock() = default;

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await acquire(false);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await acquire(true);
  co_return WriteGuard(this);
}

asio::awaitable<void> AsyncRwLock::acquire(bool writer) {
  bool taken = false;
  {
    std::lock_guard held(mutex_);
    drop_abandoned_head();
    if (waiting_.empty() && can_take(writer)) {
      take(writer);
      taken = true;
    }
  }
  if (taken) co_return;  // free and nobody queued: no trip through the executor
  auto waiter = std::make_shared<Waiter>(writer, co_await asio::this_coro::executor);
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      // Only trivially destructible captures: with GCC 12 and Boost 1.81, a
      // coroutine destroyed while suspended here destroys them twice.
      [this, &waiter](auto handler) {
        // Swapped in: Boost 1.81's move assignment of this type recurses.
        asio::any_completion_handler<void()>(std::move(handler)).swap(waiter->handler);
        enqueue(waiter);
      },
      asio::use_awaitable);
}

void AsyncRwLock::enqueue(const WaiterPtr& waiter) {
  auto& context = asio::query(waiter->executor, asio::execution::context);
  if (!asio::use_service<Registry>(context).add(waiter)) {
    waiter->claimed = true;
    auto dropped = std::move(waiter->handler);  // its context is gone: so is the task
    return;
  }
  Granted granted;
  {
    std::lock_guard held(mutex_);
    waiting_.push_back(waiter);
    // The lock may have come free since acquire() looked.
    grant_waiting(granted);
  }
  post_grants(granted);
}

void AsyncRwLock::release(bool writer) {
  Granted granted;
  {
    std::lock_guard held(mutex_);
    if (writer) {
      writer_ = false;
    } else {
      --readers_;
    }
    grant_waiting(granted);
  }
  post_grants(granted);
}

bool AsyncRwLock::can_take(bool writer) const {
  return writer ? !writer_ && readers_ == 0 : !writer_;
}

void AsyncRwLock::take(bool writer) {
  if (writer) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

void AsyncRwLock::drop_abandoned_head() {
  while (!waiting_.empty() && waiting_.front()->claimed) waiting_.pop_front();
}

void AsyncRwLock::grant_waiting(Granted& granted) {
  for (;;) {
    drop_abandoned_head();
    if (waiting_.empty()) return;
    WaiterPtr next = waiting_.front();
    if (!can_take(next->writer)) return;
    waiting_.pop_front();
    if (next->claimed.exchange(true)) continue;  // dropped by its context meanwhile
    take(next->writer);
    const bool writer = next->writer;
    granted.push_back(std::move(next));
    if (writer) return;
  }
}

void AsyncRwLock::post_grants(Granted& granted) {
  for (WaiterPtr& waiter : granted) {
    asio::post(waiter->executor, Grant(this, waiter->writer, std::move(waiter->handler)));
  }
}

AsyncRwLock::ReadGuard::ReadGuard(ReadGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)) {}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

AsyncRwLock::ReadGuard::~ReadGuard() { release(); }

void AsyncRwLock::ReadGuard::release() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->release(false);
}

AsyncRwLock::WriteGuard::WriteGuard(WriteGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)) {}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

AsyncRwLock::WriteGuard::~WriteGuard() { release(); }

void AsyncRwLock::WriteGuard::release() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->release(true);
}

}  // namespace ps
