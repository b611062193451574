// A broadcast channel of ticks with room for a fixed number of entries.
//
// A send never waits: it stores the tick in the next slot, overwriting the
// oldest once all are taken, and wakes every waiting receiver. A receiver
// that has more than `capacity` unread ticks is told it lagged on its next
// receive; one with exactly `capacity` unread still gets them all. Receivers
// are told the bus is closed only when no sending handle is left, and a send
// is refused (the tick dropped) only when no receiving handle is left.
//
// Each tick is published with its finished wire frame, written once by the
// frame writer given at creation and shared, immutable, by every receiver.
//
// Thread-safe: any thread may send (in practice only the live tick reader
// does), and any number of receivers receive concurrently, each on its own
// handle. One receiving handle is used by one task at a time.
//
// In the service few receivers wait: each worker's fan-out waits as one
// receiver and hands every batch to the worker's sessions. A session holds
// a handle of its own too, but only takes from it without waiting
// (try_receive), to catch up after its socket was full.
//
// Receivers share no lock while they copy ticks out: a slot counts the
// readers inside it, and a tick's number tells whether the slot was
// overwritten meanwhile. A send costs nothing per receiver unless receivers
// wait; those that do are resumed with one post for each execution context
// they wait on. A wait still pending when its execution context shuts down
// is destroyed with that context (its coroutine with it), so no later send
// touches it.
// Internals: tick_bus_state.h.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tick.h"

namespace ps {

struct PublishedTick {
  Tick tick;
  std::string frame;  // the complete server frame (header and JSON text)
};
using PublishedTickPtr = std::shared_ptr<const PublishedTick>;

// Turns a tick into its finished frame, once per published tick.
using TickFrameWriter = std::function<std::string(const Tick&)>;

class TickBusState;  // tick_bus.cc
struct BusWaiter;    // tick_bus_state.h
class TickReceiver;

// A sending handle; copies feed the same bus.
class TickSender {
 public:
  TickSender(const TickSender& other);
  TickSender& operator=(const TickSender& other);
  TickSender(TickSender&& other) noexcept;
  TickSender& operator=(TickSender&& other) noexcept;
  ~TickSender();

  // Never waits. Returns false when no receiving handle exists and the tick
  // was dropped.
  bool send(Tick tick) const;
  // A receiving handle that gets exactly the ticks sent after this call.
  TickReceiver subscribe() const;

 private:
  friend struct TickBusFactory;
  explicit TickSender(std::shared_ptr<TickBusState> state);
  std::shared_ptr<TickBusState> state_;
};

enum class ReceiveStatus {
  kTicks,      // at least one tick was appended
  kLagged,     // more than `capacity` ticks were unread; the handle moved on
               // to the oldest tick the bus still holds
  kClosed,     // no sending handle is left and every tick has been read
  kCancelled,  // the awaiting coroutine was cancelled while it waited
};

// A receiving handle (a session's subscription, or the idle receiver).
class TickReceiver {
 public:
  // An empty handle, for a receiver not subscribed yet: receive gives kClosed.
  TickReceiver() = default;
  TickReceiver(TickReceiver&& other) noexcept;
  TickReceiver& operator=(TickReceiver&& other) noexcept;
  TickReceiver(const TickReceiver&) = delete;
  TickReceiver& operator=(const TickReceiver&) = delete;
  ~TickReceiver();

  // Waits until at least one tick is unread, then appends up to `max` of
  // them (at least one), in publication order, to `out` and gives kTicks;
  // or gives kLagged or kClosed. `out` is not cleared first.
  //
  // The wait honours the coroutine's cancellation slot (terminal, partial
  // or total): a cancelled wait gives kCancelled and consumes nothing, and so
  // does a receive that would have to wait in a coroutine already cancelled.
  // It does not throw for cancellation. As for any Asio operation, emit the
  // cancellation from the receiving coroutine's own executor (or strand).
  // REQUIRES: no other receive on this handle is in progress.
  boost::asio::awaitable<ReceiveStatus> receive(std::vector<PublishedTickPtr>& out,
                                                std::size_t max);

  // Ends the receive of this handle that waits now, if one does: it gives
  // kCancelled and consumes nothing. For an owner that has no cancellation
  // slot to emit on. Call it from the receiving coroutine's own executor (or
  // strand), as a cancellation would be emitted.
  void interrupt();

  // The receive without the wait, for an owner that is told of new ticks
  // another way: appends up to `max` unread ticks to `out` and gives kTicks,
  // or gives kLagged or kClosed; gives nothing when nothing is unread and
  // the bus is open.
  std::optional<ReceiveStatus> try_receive(std::vector<PublishedTickPtr>& out, std::size_t max);

  // The number of the next tick this handle gets.
  std::uint64_t position() const { return next_; }
  // Counts the ticks before `number` as read, for an owner that got them
  // from a batch taken once for many receivers. REQUIRES: position() <=
  // number <= the number of ticks sent so far.
  void skip_to(std::uint64_t number) { next_ = number; }

 private:
  friend class TickSender;
  friend struct TickBusFactory;
  TickReceiver(std::shared_ptr<TickBusState> state, std::uint64_t position);
  std::shared_ptr<TickBusState> state_;
  std::uint64_t next_ = 0;        // number of the next tick this handle expects
  BusWaiter* waiting_ = nullptr;  // the wait of the receive in progress
};

struct TickBusHandles {
  TickSender sender;
  TickReceiver idle_receiver;
};

// Makes a bus with room for `capacity` ticks, reserved at once.
TickBusHandles make_tick_bus(std::size_t capacity, TickFrameWriter frame_writer);

}  // namespace ps
