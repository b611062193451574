// An asynchronous reader-writer lock that grants access in the order of the
// requests: while a writer waits, readers that ask after it wait behind it.
// A waiting task is suspended without blocking its thread.
//
// Thread-safe: any task on any executor may lock and unlock. A granted
// guard may be released from any thread. The lock must outlive its guards.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>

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

  // Suspends until shared access is granted.
  boost::asio::awaitable<ReadGuard> read();
  // Suspends until exclusive access is granted.
  boost::asio::awaitable<WriteGuard> write();

 private:
  struct Waiter {
    bool writer;
    boost::asio::any_completion_handler<void()> grant;
  };
  void unlock_read();
  void unlock_write();
  // REQUIRES: mutex_ held. Hands the lock to the waiters at the queue's head.
  void grant_waiting(std::unique_lock<std::mutex>& held);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiting_;
};

}  // namespace ps
