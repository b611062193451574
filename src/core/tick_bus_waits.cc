// The waiting side of the tick bus: receivers that found nothing unread park
// their coroutine's handler here, and a send takes them all and resumes
// them, one post for each execution context they wait on. In the service
// that is one wait per worker, its fan-out's.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <utility>

#include "core/tick_bus_state.h"

namespace ps {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits resumed per post. A worker's context holds one wait, its fan-out's;
// a context that many receivers wait on (one run by several threads, as in
// the benchmarks) gets its wake-up spread over those threads.
constexpr std::size_t kBatchSize = 32;

// Resumes waits of one execution context with one post. Each runs inline
// where its executor allows it (a plain io_context does; a strand does when
// it is free), so no wait costs a queue entry of its own.
struct ResumeBatch {
  std::vector<BusResumption> waits;

  void operator()() {
    for (BusResumption& wait : waits) {
      asio::any_io_executor executor = wait.executor;
      asio::dispatch(executor, std::move(wait));
    }
  }
};

// Which shard a thread's receivers wait in: threads spread over the shards,
// so receivers of different threads rarely share a lock.
std::size_t this_thread_shard(std::size_t shards) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

}  // namespace

void SpinLock::lock() noexcept {
  for (int spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
    while (locked_.load(std::memory_order_relaxed)) {
      // A holder that lost its processor is given it back, eventually.
      if (++spins < 1000) {
        cpu_pause();
      } else {
        std::this_thread::yield();
      }
    }
  }
}

// The buses that hold waits of one execution context. The context shuts its
// services down before its scheduler: the last moment at which a stored wait
// can be destroyed cleanly, its coroutine's unwinding being posted there.
class TickWaitRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit TickWaitRegistry(asio::execution_context& context)
      : asio::execution_context::service(context), context_(context) {}

  void watch(std::weak_ptr<TickBusState> bus) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::erase_if(buses_, [](const std::weak_ptr<TickBusState>& b) { return b.expired(); });
    buses_.push_back(std::move(bus));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<TickBusState>> buses;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      buses.swap(buses_);
    }
    for (const auto& weak : buses) {
      if (auto bus = weak.lock()) bus->forget_context(context_);
    }
  }

  asio::execution_context& context_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<TickBusState>> buses_;
};

// Sits in the waiting coroutine's cancellation slot. The slot is cleared as
// the coroutine resumes, so the waiter is alive whenever this runs; the
// ticket tells whether it still waits the wait this was made for.
struct TickBusState::CancelWait {
  // Spelled out: clang 14 cannot build an aggregate from parentheses.
  CancelWait(TickBusState* bus_, BusWaiter* waiter_, std::uint64_t ticket_)
      : bus(bus_), waiter(waiter_), ticket(ticket_) {}

  TickBusState* bus;
  BusWaiter* waiter;
  std::uint64_t ticket;

  void operator()(asio::cancellation_type type) {
    if (type != asio::cancellation_type::none) bus->cancel(*waiter, ticket);
  }
};

asio::awaitable<bool> TickBusState::wait_after(std::uint64_t position, BusWaiter** waiting) {
  // The waiter holds the handler, and the handler holds this frame: the
  // frame cannot go while the waiter is linked, and whoever unlinks it
  // either resumes the frame or destroys it.
  BusWaiter waiter;
  waiter.position = position;
  // Cleared however the frame ends, resumed or destroyed with its context.
  struct Published {
    BusWaiter** at;
    ~Published() { *at = nullptr; }
  } published{waiting};
  *waiting = &waiter;
  co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>, void(error_code)>(
      [this, &waiter](auto handler) { arm(waiter, std::move(handler)); },
      asio::as_tuple(asio::use_awaitable));
  co_return waiter.woken;
}

template <typename Handler>
void TickBusState::arm(BusWaiter& waiter, Handler&& handler) {
  asio::any_io_executor executor = asio::get_associated_executor(handler);
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (last_context_.load(std::memory_order_acquire) != &context) register_context(context);
  auto slot = asio::get_associated_cancellation_slot(handler);

  waiter.ticket = tickets_.fetch_add(1, std::memory_order_relaxed) + 1;
  waiter.shard = this_thread_shard(kShards);
  waiter.context = &context;
  waiter.executor = std::move(executor);
  // Swapped in: move-assigning this type recurses in Boost 1.81.
  WaitHandler(std::forward<Handler>(handler)).swap(waiter.handler);
  // Before the waiter can be woken: a resumed coroutine clears its slot.
  if (slot.is_connected()) slot.template emplace<CancelWait>(this, &waiter, waiter.ticket);

  // Once the lock is let go, a send may resume the coroutine on another
  // thread and the waiter may be gone: nothing below touches it after that.
  WaitShard& shard = shards_[waiter.shard];
  std::unique_lock<SpinLock> hold(shard.lock);
  link(waiter);
  // Looked at first: the waiting receivers of every thread arm at about the
  // same moment, and a line they only read is not passed from core to core.
  if (!maybe_waiting_.load(std::memory_order_seq_cst)) {
    maybe_waiting_.store(true, std::memory_order_seq_cst);
  }
  if (end_.load(std::memory_order_seq_cst) <= waiter.position && !closed()) return;
  waiter.woken = true;
  BusResumption now = take_wait(waiter, error_code());
  hold.unlock();
  asio::any_io_executor target = now.executor;
  asio::post(target, std::move(now));
}

void TickBusState::register_context(asio::execution_context& context) {
  std::lock_guard<std::mutex> hold(contexts_mutex_);
  if (std::find(contexts_.begin(), contexts_.end(), &context) == contexts_.end()) {
    asio::use_service<TickWaitRegistry>(context).watch(weak_from_this());
    contexts_.push_back(&context);
  }
  last_context_.store(&context, std::memory_order_release);
}

void TickBusState::cancel(BusWaiter& waiter, std::uint64_t ticket) {
  std::unique_lock<SpinLock> hold(shards_[waiter.shard].lock);
  if (!waiter.linked || waiter.ticket != ticket) return;
  BusResumption aborted = take_wait(waiter, asio::error::operation_aborted);
  hold.unlock();
  // Posted, not run here: the cancellation comes from inside other code of
  // the coroutine's own group.
  asio::any_io_executor target = aborted.executor;
  asio::post(target, std::move(aborted));
}

void TickBusState::wake_all() {
  std::vector<ResumeBatch> batches;
  for (WaitShard& shard : shards_) {
    std::lock_guard<SpinLock> hold(shard.lock);
    asio::execution_context* batch_context = nullptr;
    std::size_t first_of_shard = batches.size();
    while (BusWaiter* waiter = shard.head) {
      waiter->woken = true;
      if (batches.size() == first_of_shard || waiter->context != batch_context ||
          batches.back().waits.size() == kBatchSize) {
        batches.emplace_back().waits.reserve(kBatchSize);
        batch_context = waiter->context;
      }
      batches.back().waits.push_back(take_wait(*waiter, error_code()));
    }
  }
  for (ResumeBatch& batch : batches) {
    asio::any_io_executor target = batch.waits.front().executor;
    asio::post(target, std::move(batch));
  }
}

void TickBusState::forget_context(asio::execution_context& context) {
  std::vector<BusResumption> dropped;
  for (WaitShard& shard : shards_) {
    std::lock_guard<SpinLock> hold(shard.lock);
    for (BusWaiter* waiter = shard.head; waiter;) {
      BusWaiter* next = waiter->next;
      if (waiter->context == &context) dropped.push_back(take_wait(*waiter, error_code()));
      waiter = next;
    }
  }
  {
    std::lock_guard<std::mutex> hold(contexts_mutex_);
    std::erase(contexts_, &context);
    asio::execution_context* expected = &context;
    last_context_.compare_exchange_strong(expected, nullptr);
  }
  // Destroyed with no lock held: that unwinds the coroutines.
  dropped.clear();
}

void TickBusState::link(BusWaiter& waiter) {
  WaitShard& shard = shards_[waiter.shard];
  waiter.linked = true;
  waiter.prev = nullptr;
  waiter.next = shard.head;
  if (shard.head) shard.head->prev = &waiter;
  shard.head = &waiter;
}

void TickBusState::unlink(BusWaiter& waiter) {
  if (!waiter.linked) return;
  WaitShard& shard = shards_[waiter.shard];
  if (waiter.prev) {
    waiter.prev->next = waiter.next;
  } else {
    shard.head = waiter.next;
  }
  if (waiter.next) waiter.next->prev = waiter.prev;
  waiter.linked = false;
}

BusResumption TickBusState::take_wait(BusWaiter& waiter, error_code result) {
  unlink(waiter);
  BusResumption resumption{waiter.executor, WaitHandler(), result};
  resumption.handler.swap(waiter.handler);
  return resumption;
}

}  // namespace ps
