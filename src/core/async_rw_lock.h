// An asynchronous reader-writer lock that grants access in the order of the
// requests: while a writer waits, readers that ask after it wait behind it,
// and consecutive readers at the head of the queue are granted together.
// A waiting task is suspended without blocking its thread; a grant resumes
// it on its own executor, never inline in the releasing call.
//
// Thread-safe: any task on any executor may lock and unlock. A granted
// guard may be released from any thread. The lock must outlive its guards
// and the grants it has handed out but not yet delivered.
//
// A request still waiting when the execution context of its task shuts down
// is dropped with that task's coroutine, and a grant that its context never
// delivers is given back, so that shutting down one runtime with tasks
// queued here neither crashes nor wedges the lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace ps {

class AsyncRwLock {
 public:
  class [[nodiscard]] ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard();
    void release();
    bool holds() const { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_ = nullptr;
  };

  class [[nodiscard]] WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard();
    void release();
    bool holds() const { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_ = nullptr;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  // Suspends until shared access is granted.
  boost::asio::awaitable<ReadGuard> read();
  // Suspends until exclusive access is granted.
  boost::asio::awaitable<WriteGuard> write();

 private:
  struct Waiter;    // one queued request
  struct Grant;     // a granted request on its way to its executor
  class Registry;   // the queued requests of one execution context
  using WaiterPtr = std::shared_ptr<Waiter>;
  using Granted = std::vector<WaiterPtr>;

  // Returns once `writer` access is held by the caller.
  boost::asio::awaitable<void> acquire(bool writer);
  void enqueue(const WaiterPtr& waiter);
  void release(bool writer);

  // REQUIRES: mutex_ held.
  bool can_take(bool writer) const;
  void take(bool writer);
  void drop_abandoned_head();
  // REQUIRES: mutex_ held. Grants the requests at the head of the queue that
  // may run now; the caller posts them once the mutex is released.
  void grant_waiting(Granted& granted);
  void post_grants(Granted& granted);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<WaiterPtr> waiting_;
};

}  // namespace ps
