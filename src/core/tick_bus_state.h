// Inside the tick bus: the ring of published ticks and the receivers that
// wait for the next one. Only tick_bus.cc (ring, handles) and
// tick_bus_waits.cc (waits) include this; everyone else sees tick_bus.h.
//
// Hot paths and what they cost, with one sender, one waiting receiver per
// worker (its fan-out) and the worker's sessions taking without waiting
// when they catch up:
// - send: one frame write, one allocation, one slot exchange, one load of
//   the "someone waits" flag; waking touches only receivers that wait;
// - receive with ticks waiting: per tick, one shared_ptr copy counted on a
//   line of the receiving thread; the ring's slot is read once per thread;
// - a wait: one spin lock of the waiter's shard (receivers of one thread
//   share one), no system call, no allocation once warm.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/tick_bus.h"

namespace ps {

// Every hold is a few pointer moves, and the waiting receivers of every
// thread come back to wait at about the same moment after a send: spinning
// briefly beats sleeping in the kernel.
class SpinLock {
 public:
  void lock() noexcept;
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// One published tick as a slot holds it. The number is the tick's place in
// the bus's sequence: a receiver compares it with the number it expects, to
// see whether the slot was overwritten after it looked at the bus's end.
struct BusEntry {
  std::uint64_t number = 0;
  PublishedTick published;
};
using BusEntryPtr = std::shared_ptr<const BusEntry>;

// One ring slot. Readers announce themselves with a counter instead of
// taking a lock in turn, so any number of them copy the entry at once; the
// sender waits for those inside before it overwrites it (the sender writes
// a slot 'capacity' sends after the readers' usual one, so it rarely waits).
class BusSlot {
 public:
  BusEntryPtr load() const noexcept;
  // Returns the entry it replaces. REQUIRES: one caller at a time.
  BusEntryPtr exchange(BusEntryPtr entry) noexcept;

 private:
  static constexpr std::uint32_t kWriting = 1u << 31;
  mutable std::atomic<std::uint32_t> state_{0};  // readers inside, kWriting
  BusEntryPtr entry_;
};

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// A receiver parked until the next send. It lives in the frame of the
// waiting coroutine. While it is linked, its fields belong to its shard's
// lock; once a wake, a cancellation or a shut-down has taken it, nobody
// touches it again but the coroutine it resumes.
struct BusWaiter {
  std::uint64_t position = 0;  // the number of the tick the receiver expects
  std::uint64_t ticket = 0;    // tells this wait from any other
  bool linked = false;
  bool woken = false;  // by a send or by the last sender leaving
  std::size_t shard = 0;
  boost::asio::execution_context* context = nullptr;
  boost::asio::any_io_executor executor;
  WaitHandler handler;
  BusWaiter* prev = nullptr;
  BusWaiter* next = nullptr;
};

// A taken wait on its way back to its coroutine.
struct BusResumption {
  boost::asio::any_io_executor executor;
  WaitHandler handler;
  boost::system::error_code result;

  void operator()() { std::move(handler)(result); }
};

class TickBusState : public std::enable_shared_from_this<TickBusState> {
 public:
  TickBusState(std::size_t capacity, TickFrameWriter frame_writer);

  std::uint64_t end() const { return end_.load(std::memory_order_acquire); }
  bool closed() const { return senders_.load(std::memory_order_acquire) == 0; }

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void remove_sender();
  void add_receiver() { receivers_.fetch_add(1, std::memory_order_relaxed); }
  void remove_receiver() { receivers_.fetch_sub(1, std::memory_order_acq_rel); }

  bool send(Tick tick);
  // Appends up to `max` unread ticks from `next` on and moves `next` past
  // them, or tells of lag; empty when nothing is unread.
  std::optional<ReceiveStatus> take(std::uint64_t& next, std::vector<PublishedTickPtr>& out,
                                    std::size_t max);

  // Suspends until a tick numbered `position` or later is sent, or the last
  // sender leaves (true), or the coroutine is cancelled or interrupted
  // (false). `*waiting` points at the wait while it is stored.
  boost::asio::awaitable<bool> wait_after(std::uint64_t position, BusWaiter** waiting);
  // Ends a stored wait as a cancellation does.
  void interrupt(BusWaiter& waiter) { cancel(waiter, waiter.ticket); }
  // Destroys the stored waits of a context that shuts down: their coroutines
  // go with it, and no later send may post to it.
  void forget_context(boost::asio::execution_context& context);

 private:
  struct alignas(64) WaitShard {
    SpinLock lock;
    BusWaiter* head = nullptr;
  };
  static constexpr std::size_t kShards = 16;

  struct CancelWait;
  template <typename Handler>
  void arm(BusWaiter& waiter, Handler&& handler);
  void register_context(boost::asio::execution_context& context);
  void cancel(BusWaiter& waiter, std::uint64_t ticket);
  void wake_all();
  // REQUIRES: the waiter's shard lock held, for link/unlink/take_wait.
  void link(BusWaiter& waiter);
  void unlink(BusWaiter& waiter);
  BusResumption take_wait(BusWaiter& waiter, boost::system::error_code result);

  const std::uint64_t id_;  // unique in the process, unlike the address
  const std::size_t capacity_;
  const TickFrameWriter frame_writer_;
  const std::unique_ptr<BusSlot[]> slots_;  // room reserved once
  std::mutex send_mutex_;
  std::atomic<std::size_t> senders_{0};
  std::atomic<std::size_t> receivers_{0};

  // Read by every receiver on every receive, written by every send.
  alignas(64) std::atomic<std::uint64_t> end_{0};  // number of ticks ever sent
  // Set by a receiver after it linked itself, cleared by the send that
  // wakes: a send with no waiter anywhere costs one load of a quiet line.
  alignas(64) std::atomic<bool> maybe_waiting_{false};

  std::array<WaitShard, kShards> shards_;
  std::atomic<std::uint64_t> tickets_{0};
  // The last context seen, so that a wait does not look it up every time.
  std::atomic<boost::asio::execution_context*> last_context_{nullptr};
  std::mutex contexts_mutex_;
  std::vector<boost::asio::execution_context*> contexts_;  // guarded by contexts_mutex_
};

}  // namespace ps
