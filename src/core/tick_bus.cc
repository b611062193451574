#include "core/tick_bus.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>

namespace ps {

namespace asio = boost::asio;

class TickBusState {
 private:
  // One published tick as a slot holds it. The number is the tick's place in
  // the bus's sequence; a receiver compares it with the number it expects to
  // see whether the slot has been overwritten since the receiver looked at
  // the bus's end.
  struct BusEntry {
    std::uint64_t number = 0;
    PublishedTick published;
  };
  using BusEntryPtr = std::shared_ptr<const BusEntry>;

  // A receiver parked until the next send. It lives in the frame of the
  // waiting coroutine; the bus links it while the wait is armed.
  struct Waiter {
    asio::steady_timer* timer = nullptr;
    std::uint64_t position = 0;  // the number of the tick the receiver expects
    bool linked = false;
    bool woken = false;  // by a send or by the last sender leaving
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };

 public:
  TickBusState(std::size_t capacity, TickFrameWriter frame_writer)
      : capacity_(std::max<std::size_t>(capacity, 1)),
        frame_writer_(std::move(frame_writer)),
        slots_(new std::atomic<BusEntryPtr>[capacity_]) {}

  std::uint64_t end() const { return end_.load(std::memory_order_acquire); }
  bool closed() const { return senders_.load(std::memory_order_acquire) == 0; }

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void remove_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_all();
  }
  void add_receiver() { receivers_.fetch_add(1, std::memory_order_relaxed); }
  void remove_receiver() { receivers_.fetch_sub(1, std::memory_order_acq_rel); }

  bool send(Tick tick) {
    if (receivers_.load(std::memory_order_acquire) == 0) return false;
    // The frame is written outside every lock, once for all receivers.
    auto entry = std::make_shared<BusEntry>();
    if (frame_writer_) entry->published.frame = frame_writer_(tick);
    entry->published.tick = std::move(tick);

    BusEntryPtr overwritten;
    {
      std::lock_guard<std::mutex> serialise(send_mutex_);
      const std::uint64_t number = end_.load(std::memory_order_relaxed);
      entry->number = number;
      overwritten = slots_[number % capacity_].exchange(std::move(entry),
                                                        std::memory_order_acq_rel);
      // Sequentially consistent, paired with the waiter registration: either
      // the registration sees this end, or this send sees the waiter.
      end_.store(number + 1, std::memory_order_seq_cst);
    }
    if (waiting_.load(std::memory_order_seq_cst) != 0) wake_all();
    return true;  // the overwritten entry is released here, outside the lock
  }

  // Copies up to `max` unread ticks after `next`, or tells of lag. Empty when
  // nothing is unread.
  std::optional<ReceiveStatus> take(std::uint64_t& next, std::vector<PublishedTickPtr>& out,
                                    std::size_t max) {
    const std::uint64_t end = this->end();
    if (next == end) return std::nullopt;
    if (end - next > capacity_) {
      next = end - capacity_;
      return ReceiveStatus::kLagged;
    }
    const std::uint64_t count = std::min<std::uint64_t>(end - next, max);
    std::size_t index = next % capacity_;
    std::uint64_t taken = 0;
    for (; taken < count; ++taken) {
      BusEntryPtr entry = slots_[index].load(std::memory_order_acquire);
      // A later number means the sender lapped this receiver while it read.
      if (entry->number != next) break;
      const PublishedTick* published = &entry->published;
      out.emplace_back(std::move(entry), published);
      ++next;
      if (++index == capacity_) index = 0;
    }
    if (taken == 0) {
      next = this->end() - capacity_;
      return ReceiveStatus::kLagged;
    }
    return ReceiveStatus::kTicks;
  }

  // Suspends until a tick after `position` is sent or the last sender
  // leaves (true), or until the coroutine is cancelled (false).
  asio::awaitable<bool> wait_after(std::uint64_t position) {
    // The timer never expires: a send wakes it by cancelling its wait. Being
    // an object of the waiting coroutine's own context, its pending wait is
    // destroyed with that context, taking this frame (and the link) along.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    Waiter waiter;
    waiter.timer = &timer;
    waiter.position = position;
    Unlinker unlinker{this, &waiter};
    co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>,
                                  void(boost::system::error_code)>(
        [this, &waiter](auto handler) { arm(waiter, std::move(handler)); },
        asio::as_tuple(asio::use_awaitable));
    co_return unlinker.finish();
  }

 private:
  // Unlinks a waiter whose wait ended by cancellation or whose frame is
  // destroyed mid-wait, before the timer it points to goes away.
  struct Unlinker {
    TickBusState* bus;
    Waiter* waiter;
    bool done = false;

    bool finish() {
      std::lock_guard<std::mutex> hold(bus->wait_mutex_);
      done = true;
      bus->unlink(*waiter);
      return waiter->woken;
    }
    ~Unlinker() {
      if (done) return;
      std::lock_guard<std::mutex> hold(bus->wait_mutex_);
      bus->unlink(*waiter);
    }
  };

  template <typename Handler>
  void arm(Waiter& waiter, Handler handler) {
    std::lock_guard<std::mutex> hold(wait_mutex_);
    // Every call on the timer happens under wait_mutex_: the wait here, and
    // the cancel of a waking send.
    // The handler goes to the timer as it is, so that the coroutine's
    // cancellation slot reaches the timer's wait.
    waiter.timer->async_wait(std::move(handler));
    link(waiter);
    if (end_.load(std::memory_order_seq_cst) > waiter.position || closed()) wake(waiter);
  }

  // REQUIRES: wait_mutex_ held.
  void link(Waiter& waiter) {
    waiter.linked = true;
    waiter.prev = nullptr;
    waiter.next = waiters_;
    if (waiters_) waiters_->prev = &waiter;
    waiters_ = &waiter;
    waiting_.fetch_add(1, std::memory_order_seq_cst);
  }

  // REQUIRES: wait_mutex_ held.
  void unlink(Waiter& waiter) {
    if (!waiter.linked) return;
    if (waiter.prev) waiter.prev->next = waiter.next;
    else waiters_ = waiter.next;
    if (waiter.next) waiter.next->prev = waiter.prev;
    waiter.linked = false;
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // REQUIRES: wait_mutex_ held.
  void wake(Waiter& waiter) {
    unlink(waiter);
    waiter.woken = true;
    waiter.timer->cancel();
  }

  void wake_all() {
    std::lock_guard<std::mutex> hold(wait_mutex_);
    while (waiters_) wake(*waiters_);
  }

  const std::size_t capacity_;
  const TickFrameWriter frame_writer_;
  const std::unique_ptr<std::atomic<BusEntryPtr>[]> slots_;  // room reserved once

  // Read by every receiver on every receive; kept off the senders' lines.
  alignas(64) std::atomic<std::uint64_t> end_{0};  // number of ticks ever sent
  alignas(64) std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> senders_{0};
  std::atomic<std::size_t> receivers_{0};
  std::mutex send_mutex_;
  std::mutex wait_mutex_;
  Waiter* waiters_ = nullptr;  // guarded by wait_mutex_
};

struct TickBusFactory {
  static TickBusHandles make(std::size_t capacity, TickFrameWriter frame_writer) {
    auto state = std::make_shared<TickBusState>(capacity, std::move(frame_writer));
    TickSender sender(state);
    TickReceiver idle(state, state->end());
    return TickBusHandles{std::move(sender), std::move(idle)};
  }
};

TickBusHandles make_tick_bus(std::size_t capacity, TickFrameWriter frame_writer) {
  return TickBusFactory::make(capacity, std::move(frame_writer));
}

// --- TickSender ---

TickSender::TickSender(std::shared_ptr<TickBusState> state) : state_(std::move(state)) {
  state_->add_sender();
}

TickSender::TickSender(const TickSender& other) : state_(other.state_) {
  if (state_) state_->add_sender();
}

TickSender& TickSender::operator=(const TickSender& other) {
  if (this != &other) *this = TickSender(other);
  return *this;
}

TickSender::TickSender(TickSender&& other) noexcept : state_(std::move(other.state_)) {}

TickSender& TickSender::operator=(TickSender&& other) noexcept {
  if (this != &other) {
    if (state_) state_->remove_sender();
    state_ = std::move(other.state_);
  }
  return *this;
}

TickSender::~TickSender() {
  if (state_) state_->remove_sender();
}

bool TickSender::send(Tick tick) const {
  return state_ && state_->send(std::move(tick));
}

TickReceiver TickSender::subscribe() const { return TickReceiver(state_, state_->end()); }

// --- TickReceiver ---

TickReceiver::TickReceiver(std::shared_ptr<TickBusState> state, std::uint64_t position)
    : state_(std::move(state)), next_(position) {
  state_->add_receiver();
}

TickReceiver::TickReceiver(TickReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_) {}

TickReceiver& TickReceiver::operator=(TickReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) state_->remove_receiver();
    state_ = std::move(other.state_);
    next_ = other.next_;
  }
  return *this;
}

TickReceiver::~TickReceiver() {
  if (state_) state_->remove_receiver();
}

asio::awaitable<ReceiveStatus> TickReceiver::receive(std::vector<PublishedTickPtr>& out,
                                                     std::size_t max) {
  if (!state_) co_return ReceiveStatus::kClosed;
  max = std::max<std::size_t>(max, 1);
  for (;;) {
    if (auto status = state_->take(next_, out, max)) co_return *status;
    if (state_->closed()) {
      // The last sender's ticks were all sent before it left.
      if (auto status = state_->take(next_, out, max)) co_return *status;
      co_return ReceiveStatus::kClosed;
    }
    // A cancelled coroutine must get kCancelled, not an exception, from the
    // wait below; the caller's own setting is restored before returning.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    bool woken = false;
    if (cancellation.cancelled() == asio::cancellation_type::none) {
      woken = co_await state_->wait_after(next_);
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (!woken) co_return ReceiveStatus::kCancelled;
  }
}

}  // namespace ps
