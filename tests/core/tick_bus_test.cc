/*
 * Tests the tick bus. make_tick_bus builds a ring of a given capacity, a sender and an idle
 * receiver, and turns each sent tick into a published tick with a frame made by the given
 * function. Receivers made by subscribe start at the next tick sent. receive waits for ticks and
 * try_receive never waits; they report kTicks, kLagged when unread ticks were overwritten, kClosed
 * once every sender is gone and the ticks are read, or kCancelled. Most tests drive one io_context
 * on the test thread through the helpers below, so each step runs to completion before the next
 * assertion.
 */
#include "core/tick_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ps {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The frame names the tick's symbol and number, so a frame shows exactly which tick it was made
// from.
std::string test_frame(const Tick& tick) { return tick.s + "@" + std::to_string(tick.t); }

// Only the number t varies, so the order of delivery can be checked by t alone.
Tick tick_number(std::uint64_t t) { return Tick{"EURUSD", t, 1.0, 1.5, 0.0}; }

// On failure ASSERT_TRUE returns only from this helper; the calling test goes on, with the failure
// recorded.
void send_range(const TickSender& sender, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t t = first; t < first + count; ++t) ASSERT_TRUE(sender.send(tick_number(t)));
}

// Runs one receive on `ctx` to its end.
ReceiveStatus receive_now(asio::io_context& ctx, TickReceiver& receiver,
                          std::vector<PublishedTickPtr>& out, std::size_t max) {
  // status stays empty if the receive is still suspended when run() returns, which happens when
  // nothing will wake it. The EXPECT reports that, and kClosed is only a fallback return value.
  std::optional<ReceiveStatus> status;
  asio::co_spawn(ctx, receiver.receive(out, max),
                 [&](std::exception_ptr error, ReceiveStatus result) {
                   if (error) std::rethrow_exception(error);
                   status = result;
                 });
  // restart() is needed because an earlier run() or poll() that ran out of work leaves the context
  // stopped.
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(status.has_value());
  return status.value_or(ReceiveStatus::kClosed);
}

// Starts one receive on `ctx` and runs what is ready, which leaves the
// receive waiting; `status` is set when it ends.
void start_waiting_receive(asio::io_context& ctx, TickReceiver& receiver,
                           std::vector<PublishedTickPtr>& out, std::optional<ReceiveStatus>& status,
                           asio::cancellation_slot slot = {}) {
  // Cleared first, so a status left from an earlier call cannot be taken for this receive's
  // result.
  status.reset();
  asio::co_spawn(
      ctx, receiver.receive(out, 8),
      asio::bind_cancellation_slot(slot, [&status](std::exception_ptr error, ReceiveStatus result) {
        EXPECT_FALSE(error);
        status = result;
      }));
  ctx.restart();
  // poll() runs only the handlers that are ready. With nothing unread, the receive stays
  // suspended, and the ASSERT checks that it did. The default empty slot means nothing can cancel
  // it.
  ctx.poll();
  ASSERT_FALSE(status.has_value()) << "the receive did not wait";
}

std::vector<std::uint64_t> times_of(const std::vector<PublishedTickPtr>& ticks) {
  std::vector<std::uint64_t> times;
  for (const auto& published : ticks) times.push_back(published->tick.t);
  return times;
}

std::vector<std::uint64_t> iota_times(std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint64_t> times;
  for (std::uint64_t t = first; t < first + count; ++t) times.push_back(t);
  return times;
}

// With exactly capacity ticks unread, none has been overwritten yet, so all 4096 come in one batch
// with no lag.
TEST(TickBusTest, ExactlyCapacityUnreadTicksAreAllDelivered) {
  asio::io_context ctx;
  auto bus = make_tick_bus(4096, test_frame);
  TickReceiver receiver = bus.sender.subscribe();
  send_range(bus.sender, 0, 4096);

  std::vector<PublishedTickPtr> out;
  ASSERT_EQ(receive_now(ctx, receiver, out, 10000), ReceiveStatus::kTicks);
  EXPECT_EQ(times_of(out), iota_times(0, 4096));
  EXPECT_EQ(out.front()->frame, "EURUSD@0");
  EXPECT_EQ(out.back()->frame, "EURUSD@4095");
}

// The 4097th send overwrites tick 0. The first receive reports the lag and appends nothing; the
// next one starts at tick 1.
TEST(TickBusTest, OneTickMoreThanCapacityIsLagThenTheOldestHeldFollow) {
  asio::io_context ctx;
  auto bus = make_tick_bus(4096, test_frame);
  TickReceiver receiver = bus.sender.subscribe();
  send_range(bus.sender, 0, 4097);

  std::vector<PublishedTickPtr> out;
  EXPECT_EQ(receive_now(ctx, receiver, out, 10000), ReceiveStatus::kLagged);
  EXPECT_TRUE(out.empty());
  // The handle goes on from the oldest tick the bus still holds.
  ASSERT_EQ(receive_now(ctx, receiver, out, 10000), ReceiveStatus::kTicks);
  EXPECT_EQ(times_of(out), iota_times(1, 4096));
}

// max caps how many ticks are appended, and out keeps what it held before. A max of 0 still yields
// one tick, as the last step expects.
TEST(TickBusTest, ReceiveAppendsAtMostMaxInOrder) {
  asio::io_context ctx;
  auto bus = make_tick_bus(16, test_frame);
  TickReceiver receiver = bus.sender.subscribe();
  send_range(bus.sender, 0, 10);

  std::vector<PublishedTickPtr> out;
  ASSERT_EQ(receive_now(ctx, receiver, out, 3), ReceiveStatus::kTicks);
  ASSERT_EQ(receive_now(ctx, receiver, out, 3), ReceiveStatus::kTicks);
  EXPECT_EQ(times_of(out), iota_times(0, 6));  // not cleared in between
  out.clear();
  ASSERT_EQ(receive_now(ctx, receiver, out, 0), ReceiveStatus::kTicks);  // at least one
  EXPECT_EQ(times_of(out), iota_times(6, 1));
}

// Five ticks per round on a ring of seven means slots are reused from the second round on; 100
// ticks go round the ring more than 14 times.
TEST(TickBusTest, WrapsAroundTheRingManyTimes) {
  asio::io_context ctx;
  auto bus = make_tick_bus(7, test_frame);
  TickReceiver receiver = bus.sender.subscribe();
  std::vector<PublishedTickPtr> out;
  for (std::uint64_t round = 0; round < 20; ++round) {
    send_range(bus.sender, round * 5, 5);
    ASSERT_EQ(receive_now(ctx, receiver, out, 100), ReceiveStatus::kTicks);
  }
  EXPECT_EQ(times_of(out), iota_times(0, 100));
}

// Ticks 0 to 4 were sent before the subscribe, so the receiver's first batch starts at 5.
TEST(TickBusTest, SubscribeSeesOnlyLaterTicks) {
  asio::io_context ctx;
  auto bus = make_tick_bus(4096, test_frame);
  send_range(bus.sender, 0, 5);
  TickReceiver receiver = bus.sender.subscribe();
  send_range(bus.sender, 5, 2);

  std::vector<PublishedTickPtr> out;
  ASSERT_EQ(receive_now(ctx, receiver, out, 100), ReceiveStatus::kTicks);
  EXPECT_EQ(times_of(out), iota_times(5, 2));
}

// Two receivers read the same tick, but the frame function runs only once, and both get the same
// object, as the pointer comparison shows.
TEST(TickBusTest, FrameIsWrittenOnceAndSharedByEveryReceiver) {
  asio::io_context ctx;
  int frames_written = 0;
  auto bus = make_tick_bus(8, [&](const Tick& tick) {
    ++frames_written;
    return test_frame(tick);
  });
  TickReceiver first = bus.sender.subscribe();
  TickReceiver second = bus.sender.subscribe();
  ASSERT_TRUE(bus.sender.send(Tick{"AAPL", 7, 2.0, 2.5, 1.25}));

  std::vector<PublishedTickPtr> a, b;
  ASSERT_EQ(receive_now(ctx, first, a, 8), ReceiveStatus::kTicks);
  ASSERT_EQ(receive_now(ctx, second, b, 8), ReceiveStatus::kTicks);
  EXPECT_EQ(frames_written, 1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].get(), b[0].get());
  EXPECT_EQ(a[0]->frame, "AAPL@7");
  EXPECT_EQ(a[0]->tick.s, "AAPL");
  EXPECT_EQ(a[0]->tick.b, 2.0);
  EXPECT_EQ(a[0]->tick.a, 2.5);
  EXPECT_EQ(a[0]->tick.p, 1.25);
}

// With two slots, the ten later sends reuse tick 0's slot several times. The test expects the
// published tick already received to keep its frame.
TEST(TickBusTest, AReceivedTickOutlivesItsSlot) {
  asio::io_context ctx;
  auto bus = make_tick_bus(2, test_frame);
  TickReceiver receiver = bus.sender.subscribe();
  send_range(bus.sender, 0, 1);
  std::vector<PublishedTickPtr> out;
  ASSERT_EQ(receive_now(ctx, receiver, out, 8), ReceiveStatus::kTicks);
  send_range(bus.sender, 1, 10);  // overwrites the slot many times
  EXPECT_EQ(out[0]->frame, "EURUSD@0");
}

// Two buses used on one thread must not mix their ticks.
TEST(TickBusTest, BusesReceivedOnOneThreadKeepTheirOwnTicks) {
  asio::io_context ctx;
  auto first = make_tick_bus(8, test_frame);
  auto second = make_tick_bus(8, test_frame);
  TickReceiver a = first.sender.subscribe();
  TickReceiver b = second.sender.subscribe();
  ASSERT_TRUE(first.sender.send(Tick{"AAPL", 1, 1.0, 1.0, 0.0}));
  ASSERT_TRUE(second.sender.send(Tick{"TSLA", 2, 2.0, 2.0, 0.0}));
  std::vector<PublishedTickPtr> from_a, from_b;
  ASSERT_EQ(receive_now(ctx, a, from_a, 8), ReceiveStatus::kTicks);
  ASSERT_EQ(receive_now(ctx, b, from_b, 8), ReceiveStatus::kTicks);
  EXPECT_EQ(from_a[0]->frame, "AAPL@1");
  EXPECT_EQ(from_b[0]->frame, "TSLA@2");
}

// Each new bus must start with an empty ring, not one holding an earlier bus's tick.
TEST(TickBusTest, ANewBusDoesNotSeeTheTicksOfAnOldOne) {
  asio::io_context ctx;
  for (const char* symbol : {"AAPL", "TSLA", "NVDA"}) {
    auto bus = make_tick_bus(8, test_frame);
    TickReceiver receiver = bus.sender.subscribe();
    ASSERT_TRUE(bus.sender.send(Tick{symbol, 0, 1.0, 1.0, 0.0}));
    std::vector<PublishedTickPtr> out;
    ASSERT_EQ(receive_now(ctx, receiver, out, 8), ReceiveStatus::kTicks);
    EXPECT_EQ(out[0]->tick.s, symbol);
  }
}

// The late receiver reads first. Tick 15 sits at index 15 for early and index 5 for late, and both
// hold the same published object.
TEST(TickBusTest, ReceiversOnOneThreadAtDifferentPlacesGetTheirOwnTicks) {
  asio::io_context ctx;
  auto bus = make_tick_bus(64, test_frame);
  TickReceiver early = bus.sender.subscribe();
  send_range(bus.sender, 0, 10);
  TickReceiver late = bus.sender.subscribe();
  send_range(bus.sender, 10, 10);
  std::vector<PublishedTickPtr> from_early, from_late;
  ASSERT_EQ(receive_now(ctx, late, from_late, 100), ReceiveStatus::kTicks);
  ASSERT_EQ(receive_now(ctx, early, from_early, 100), ReceiveStatus::kTicks);
  EXPECT_EQ(times_of(from_early), iota_times(0, 20));
  EXPECT_EQ(times_of(from_late), iota_times(10, 10));
  EXPECT_EQ(from_early[15].get(), from_late[5].get());  // the same published tick
}

// The idle receiver made with the bus counts as a receiver. Once it is destroyed, send fails; a
// new subscribe lets sends through again. Moving a receiver keeps it counted, so send 3 succeeds.
TEST(TickBusTest, SendIsRefusedOnlyWithoutReceivers) {
  auto bus = make_tick_bus(8, test_frame);
  EXPECT_TRUE(bus.sender.send(tick_number(0)));  // the idle receiver counts
  { TickReceiver gone = std::move(bus.idle_receiver); }
  EXPECT_FALSE(bus.sender.send(tick_number(1)));
  TickReceiver late = bus.sender.subscribe();
  EXPECT_TRUE(bus.sender.send(tick_number(2)));
  TickReceiver moved = std::move(late);
  EXPECT_TRUE(bus.sender.send(tick_number(3)));
}

// A copy of the sender is taken, then the original is moved out and destroyed, which leaves one
// sender. The bus must stay open: tick 0 is received, and a new receive then waits.
TEST(TickBusTest, ClosedOnlyWhenTheLastSenderGoesAndAfterItsTicks) {
  asio::io_context ctx;
  auto bus = make_tick_bus(8, test_frame);
  TickReceiver receiver = bus.sender.subscribe();
  std::optional<TickSender> copy(bus.sender);
  {
    TickSender first = std::move(bus.sender);
    ASSERT_TRUE(copy->send(tick_number(0)));
  }
  // One sender is left: the waiting receive stays waiting.
  std::vector<PublishedTickPtr> out;
  ASSERT_EQ(receive_now(ctx, receiver, out, 8), ReceiveStatus::kTicks);
  std::optional<ReceiveStatus> status;
  asio::co_spawn(ctx, receiver.receive(out, 8),
                 [&](std::exception_ptr, ReceiveStatus result) { status = result; });
  ctx.restart();
  ctx.poll();
  EXPECT_FALSE(status.has_value());

  // The send wakes the waiting receive, which appends tick 1 to out, behind tick 0.
  ASSERT_TRUE(copy->send(tick_number(1)));
  ctx.poll();
  ASSERT_EQ(status, ReceiveStatus::kTicks);
  ASSERT_TRUE(copy->send(tick_number(2)));
  // Tick 2 was sent before the last sender went, so it is still delivered, and only the receive
  // after it reports kClosed.
  copy.reset();  // the last sender; its tick is still delivered first
  EXPECT_EQ(receive_now(ctx, receiver, out, 8), ReceiveStatus::kTicks);
  EXPECT_EQ(times_of(out), iota_times(0, 3));
  EXPECT_EQ(receive_now(ctx, receiver, out, 8), ReceiveStatus::kClosed);
}

// The receive is already waiting when the last sender is destroyed; that alone must wake it with
// kClosed. The idle receiver still exists, so closing depends on senders only.
TEST(TickBusTest, LastSenderLeavingWakesAWaitingReceiver) {
  asio::io_context ctx;
  auto bus = make_tick_bus(8, test_frame);
  TickReceiver receiver = bus.sender.subscribe();
  std::vector<PublishedTickPtr> out;
  std::optional<ReceiveStatus> status;
  asio::co_spawn(ctx, receiver.receive(out, 8),
                 [&](std::exception_ptr, ReceiveStatus result) { status = result; });
  ctx.poll();
  ASSERT_FALSE(status.has_value());
  { TickSender last = std::move(bus.sender); }
  ctx.run();
  EXPECT_EQ(status, ReceiveStatus::kClosed);
}

// The receive without a wait, as a worker's fan-out and a catching-up
// session use it: each step of the table acts on one handle in turn.
TEST(TickBusTest, TryReceiveTakesWhatIsUnreadAndNeverWaits) {
  // Capacity 4 makes the lag step easy to trace: after ticks 5 to 9 are sent, five are unread, one
  // more than the ring holds, so kLagged comes back. The ring then holds 6 to 9, and a max of 3
  // takes 6, 7 and 8.
  auto bus = make_tick_bus(4, test_frame);
  TickReceiver receiver = bus.sender.subscribe();
  std::vector<PublishedTickPtr> out;
  struct Step {
    const char* what;
    std::uint64_t send;                 // ticks sent first, numbered on
    // skip_to marks ticks read without taking them. In step three it moves past 2, 3 and 4, so
    // nothing is left unread.
    std::optional<std::uint64_t> skip;  // then skip_to(position + this)
    // No status, nullopt, is what try_receive gives when nothing is unread.
    std::optional<ReceiveStatus> status;
    std::vector<std::uint64_t> times;  // what `out` then holds
  };
  const Step steps[] = {
      {"nothing unread", 0, std::nullopt, std::nullopt, {}},
      {"two unread, at most three taken", 2, std::nullopt, ReceiveStatus::kTicks, {0, 1}},
      {"read through a batch taken elsewhere", 3, 3, std::nullopt, {}},
      {"one more than the capacity unread", 5, std::nullopt, ReceiveStatus::kLagged, {}},
      {"the oldest held follow", 0, std::nullopt, ReceiveStatus::kTicks, {6, 7, 8}},
  };
  std::uint64_t next_time = 0;
  for (const Step& step : steps) {
    send_range(bus.sender, next_time, step.send);
    next_time += step.send;
    if (step.skip) receiver.skip_to(receiver.position() + *step.skip);
    out.clear();
    EXPECT_EQ(receiver.try_receive(out, 3), step.status) << step.what;
    std::vector<std::uint64_t> times;
    for (const auto& tick : out) times.push_back(tick->tick.t);
    EXPECT_EQ(times, step.times) << step.what;
  }
  // Closed once the senders are gone and every tick is read.
  out.clear();
  // Tick 9 is still unread from the last step, so this call takes it, and nothing is left before
  // the sender goes.
  EXPECT_EQ(receiver.try_receive(out, 8), ReceiveStatus::kTicks);
  { TickSender gone(std::move(bus.sender)); }
  // kClosed needs both conditions: the sender is gone and no tick is unread.
  EXPECT_EQ(receiver.try_receive(out, 8), ReceiveStatus::kClosed);
}

// A default-built receiver belongs to no bus, and its receive ends at once with kClosed.
TEST(TickBusTest, EmptyReceiverIsClosed) {
  asio::io_context ctx;
  TickReceiver empty;
  std::vector<PublishedTickPtr> out;
  EXPECT_EQ(receive_now(ctx, empty, out, 8), ReceiveStatus::kClosed);
}

// The two ways a waiting receive is ended from outside: its coroutine's
// cancellation slot, and the handle's interrupt() for an owner without one.
enum class WaitEnd { kCancellationSlot, kInterrupt };

class EndedWaitTest : public ::testing::TestWithParam<WaitEnd> {};

// Both ways of ending the wait must give kCancelled and leave out empty. The ticks sent
// afterwards, 0 and 1, must then arrive in full, so the ended wait neither consumed a tick nor
// stopped the handle from working.
TEST_P(EndedWaitTest, GivesCancelledConsumesNothingAndLeavesTheHandleWorking) {
  asio::io_context ctx;
  auto bus = make_tick_bus(8, test_frame);
  TickReceiver receiver = bus.sender.subscribe();
  std::vector<PublishedTickPtr> out;
  // The signal's slot is bound to the spawn's completion handler, so emit() reaches the suspended
  // receive.
  asio::cancellation_signal signal;
  std::optional<ReceiveStatus> status;
  start_waiting_receive(ctx, receiver, out, status, signal.slot());
  if (GetParam() == WaitEnd::kCancellationSlot) {
    signal.emit(asio::cancellation_type::terminal);
  } else {
    receiver.interrupt();
  }
  ctx.run();
  EXPECT_EQ(status, ReceiveStatus::kCancelled);
  EXPECT_TRUE(out.empty());

  send_range(bus.sender, 0, 2);
  EXPECT_EQ(receive_now(ctx, receiver, out, 8), ReceiveStatus::kTicks);
  EXPECT_EQ(times_of(out), iota_times(0, 2));
}

INSTANTIATE_TEST_SUITE_P(Ways, EndedWaitTest,
                         ::testing::Values(WaitEnd::kCancellationSlot, WaitEnd::kInterrupt),
                         [](const auto& info) {
                           // These names become the suffixes of the instantiated test names.
                           return info.param == WaitEnd::kCancellationSlot
                                      ? std::string("CancellationSlot")
                                      : std::string("Interrupt");
                         });

// An interrupt while no receive waits must not carry over: the receive started afterwards waits as
// usual and gets tick 0.
TEST(TickBusTest, InterruptWithNoReceiveWaitingEndsNothing) {
  asio::io_context ctx;
  auto bus = make_tick_bus(8, test_frame);
  TickReceiver receiver = bus.sender.subscribe();
  std::vector<PublishedTickPtr> out;
  receiver.interrupt();
  std::optional<ReceiveStatus> status;
  start_waiting_receive(ctx, receiver, out, status);
  send_range(bus.sender, 0, 1);
  ctx.run();
  EXPECT_EQ(status, ReceiveStatus::kTicks);
  EXPECT_EQ(times_of(out), iota_times(0, 1));
}

// The || operator waits for whichever finishes first and cancels the other. Nothing is sent, so
// the 5 ms timer wins, giving index 1, and receive_then_note still runs to its assignment with
// kCancelled.
TEST(TickBusTest, ReceiveRacedAgainstATimerIsCancelledWhenTheTimerWins) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  auto bus = make_tick_bus(8, test_frame);
  TickReceiver receiver = bus.sender.subscribe();
  std::vector<PublishedTickPtr> out;
  std::optional<std::size_t> winner;
  std::optional<ReceiveStatus> receive_status;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto receive_then_note = [&]() -> asio::awaitable<void> {
          receive_status = co_await receiver.receive(out, 8);
        };
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        auto result = co_await (receive_then_note() || timer.async_wait(asio::use_awaitable));
        winner = result.index();
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(receive_status, ReceiveStatus::kCancelled);
  // A send after the cancelled wait finds no stale waiter.
  send_range(bus.sender, 0, 1);
  EXPECT_EQ(receive_now(ctx, receiver, out, 8), ReceiveStatus::kTicks);
}

// The one-hour timer cannot win in practice. poll() starts both waits, then the send finishes the
// receive, and || cancels the timer, so run() returns at once.
TEST(TickBusTest, ReceiveRacedAgainstATimerDeliversWhenTheTickWins) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  auto bus = make_tick_bus(8, test_frame);
  TickReceiver receiver = bus.sender.subscribe();
  std::vector<PublishedTickPtr> out;
  std::optional<ReceiveStatus> status;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto result = co_await (receiver.receive(out, 8) || timer.async_wait(asio::use_awaitable));
        if (result.index() == 0) status = std::get<0>(result);
      },
      asio::detached);
  ctx.poll();
  send_range(bus.sender, 0, 1);
  ctx.run();
  EXPECT_EQ(status, ReceiveStatus::kTicks);
  EXPECT_EQ(times_of(out), iota_times(0, 1));
}

// Three spawned coroutines own subscribed receivers, and a fourth waits on the receiver outside.
// Destroying the context destroys their suspended frames while each receive is waiting.
TEST(TickBusTest, ContextDestroyedWhileReceiversWaitLeavesNoDanglingWait) {
  auto bus = make_tick_bus(8, test_frame);
  std::optional<TickReceiver> outside(bus.sender.subscribe());
  {
    asio::io_context ctx;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          ctx,
          [receiver = bus.sender.subscribe()]() mutable -> asio::awaitable<void> {
            std::vector<PublishedTickPtr> out;
            co_await receiver.receive(out, 8);
          },
          asio::detached);
    }
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          std::vector<PublishedTickPtr> out;
          co_await outside->receive(out, 8);
        },
        asio::detached);
    ctx.poll();  // every receive is now waiting
  }
  // The frames went with the context; sends must not touch their waits.
  send_range(bus.sender, 0, 20);
  outside.reset();
  // With outside gone as well, only the idle receiver remains, and it keeps send succeeding.
  EXPECT_TRUE(bus.sender.send(tick_number(20)));  // the idle receiver is left
}

// Two hundred receivers on four threads each count a fault for any status other than kTicks or any
// tick out of order. Capacity equals kTicks, so no receiver can lag.
TEST(TickBusTest, ManyReceiversOnManyThreadsEachGetEveryTickInOrder) {
  constexpr int kReceivers = 200;
  constexpr std::uint64_t kTicks = 20000;
  asio::io_context ctx;
  // Room for every tick: this test is about delivery and order, not lag.
  auto bus = make_tick_bus(kTicks, test_frame);
  std::atomic<int> finished{0};
  std::atomic<int> faults{0};
  for (int r = 0; r < kReceivers; ++r) {
    asio::co_spawn(
        ctx,
        [&, receiver = bus.sender.subscribe()]() mutable -> asio::awaitable<void> {
          std::vector<PublishedTickPtr> out;
          std::uint64_t expected = 0;
          while (expected < kTicks) {
            out.clear();
            const ReceiveStatus status = co_await receiver.receive(out, 64);
            if (status != ReceiveStatus::kTicks) {
              ++faults;
              break;
            }
            for (const auto& published : out) {
              if (published->tick.t != expected++) ++faults;
            }
          }
          ++finished;
        },
        asio::detached);
  }
  // The work guard keeps the four run() calls going until it is reset, whatever state the
  // receivers are in.
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });

  // Bursts with gaps, so that receivers both find ticks waiting and wait.
  for (std::uint64_t t = 0; t < kTicks; t += 500) {
    send_range(bus.sender, t, 500);
    std::this_thread::sleep_for(1ms);
  }
  // Generous: 4 million deliveries under the sanitizers on a busy machine.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (finished.load() < kReceivers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // The guard is dropped and the context stopped, so every thread leaves run() and can be joined,
  // even if some receivers never finished.
  work.reset();
  ctx.stop();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(finished.load(), kReceivers);
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace ps
