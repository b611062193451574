#include "core/tick_bus.h"

#include <algorithm>
#include <array>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/tick_bus_state.h"

namespace ps {

namespace asio = boost::asio;

namespace {

// The entries this thread copied out last, each behind a reference count of
// its own. The receivers of one thread take the same ticks (a worker's
// fan-out takes each batch, and its sessions that catch up take the ticks
// they missed): the first copies a tick out of the ring, the others share
// that copy, so their counting stays on a line of this thread and the
// ring's slot and the entry's own count are touched once per thread, not
// once per receiver. Entries are immutable, so a copy is good for as long as it
// lives; a receiver still asks for it only while the bus holds it.
struct CachedEntry {
  std::uint64_t bus_id = 0;
  std::uint64_t number = 0;
  std::shared_ptr<const BusEntryPtr> holder;
};
constexpr std::size_t kCachedEntries = 4096;  // a whole ring of the usual capacity
using EntryCache = std::array<CachedEntry, kCachedEntries>;
// On the heap, made by the first receive of each thread: in static TLS it
// would weigh on every thread of the process.
thread_local std::unique_ptr<EntryCache> t_entry_cache;

EntryCache& entry_cache() {
  if (!t_entry_cache) t_entry_cache = std::make_unique<EntryCache>();
  return *t_entry_cache;
}

std::atomic<std::uint64_t> g_bus_ids{0};

}  // namespace

// --- BusSlot ---

BusEntryPtr BusSlot::load() const noexcept {
  for (;;) {
    if ((state_.fetch_add(1, std::memory_order_acquire) & kWriting) == 0) break;
    state_.fetch_sub(1, std::memory_order_relaxed);
    while (state_.load(std::memory_order_relaxed) & kWriting) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  BusEntryPtr copy = entry_;
  state_.fetch_sub(1, std::memory_order_release);
  return copy;
}

BusEntryPtr BusSlot::exchange(BusEntryPtr entry) noexcept {
  state_.fetch_or(kWriting, std::memory_order_acquire);
  // Readers that came in before the flag copy on; new ones back off.
  while ((state_.load(std::memory_order_acquire) & ~kWriting) != 0) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  entry_.swap(entry);
  state_.fetch_and(~kWriting, std::memory_order_release);
  return entry;
}

// --- TickBusState: the ring ---

TickBusState::TickBusState(std::size_t capacity, TickFrameWriter frame_writer)
    : id_(g_bus_ids.fetch_add(1, std::memory_order_relaxed) + 1),
      capacity_(std::max<std::size_t>(capacity, 1)),
      frame_writer_(std::move(frame_writer)),
      slots_(new BusSlot[capacity_]) {}

void TickBusState::remove_sender() {
  if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_all();
}

bool TickBusState::send(Tick tick) {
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
    overwritten = slots_[number % capacity_].exchange(std::move(entry));
    // Sequentially consistent, paired with the waiter's flag: either the
    // waiter sees this end when it looks again, or this send sees the flag.
    end_.store(number + 1, std::memory_order_seq_cst);
  }
  if (maybe_waiting_.load(std::memory_order_seq_cst) &&
      maybe_waiting_.exchange(false, std::memory_order_seq_cst)) {
    wake_all();
  }
  return true;  // the overwritten entry is released here, outside the lock
}

std::optional<ReceiveStatus> TickBusState::take(std::uint64_t& next,
                                                std::vector<PublishedTickPtr>& out,
                                                std::size_t max) {
  const std::uint64_t end = this->end();
  if (next == end) return std::nullopt;
  if (end - next > capacity_) {
    next = end - capacity_;
    return ReceiveStatus::kLagged;
  }
  const std::uint64_t count = std::min<std::uint64_t>(end - next, max);
  std::size_t index = next % capacity_;
  EntryCache& cache = entry_cache();
  std::uint64_t taken = 0;
  for (; taken < count; ++taken) {
    CachedEntry& cached = cache[next % kCachedEntries];
    if (cached.bus_id != id_ || cached.number != next || !cached.holder) {
      BusEntryPtr entry = slots_[index].load();
      // A later number means the sender lapped this receiver while it read.
      if (entry->number != next) break;
      cached.holder = std::make_shared<const BusEntryPtr>(std::move(entry));
      cached.bus_id = id_;
      cached.number = next;
    }
    out.emplace_back(cached.holder, &(*cached.holder)->published);
    ++next;
    if (++index == capacity_) index = 0;
  }
  if (taken == 0) {
    next = this->end() - capacity_;
    return ReceiveStatus::kLagged;
  }
  return ReceiveStatus::kTicks;
}

// --- Handles ---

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

bool TickSender::send(Tick tick) const { return state_ && state_->send(std::move(tick)); }

TickReceiver TickSender::subscribe() const { return TickReceiver(state_, state_->end()); }

TickReceiver::TickReceiver(std::shared_ptr<TickBusState> state, std::uint64_t position)
    : state_(std::move(state)), next_(position) {
  state_->add_receiver();
}

TickReceiver::TickReceiver(TickReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_) {}

void TickReceiver::interrupt() {
  if (waiting_) state_->interrupt(*waiting_);
}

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

std::optional<ReceiveStatus> TickReceiver::try_receive(std::vector<PublishedTickPtr>& out,
                                                       std::size_t max) {
  if (!state_) return ReceiveStatus::kClosed;
  max = std::max<std::size_t>(max, 1);
  if (auto status = state_->take(next_, out, max)) return status;
  if (!state_->closed()) return std::nullopt;
  // The last sender's ticks were all sent before it left.
  if (auto status = state_->take(next_, out, max)) return status;
  return ReceiveStatus::kClosed;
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
      woken = co_await state_->wait_after(next_, &waiting_);
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (!woken) co_return ReceiveStatus::kCancelled;
  }
}

}  // namespace ps
