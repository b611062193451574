#include "server/tick_feed.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "server/tick_fanout.h"

namespace ps {

namespace asio = boost::asio;
using TickWrite = SessionWriter::TickWrite;

namespace {

// Ticks taken from the bus by a feed that catches up, only until they are
// written or held by the writer: one buffer per thread, not per session.
std::vector<PublishedTickPtr>& catch_up_scratch() {
  thread_local std::vector<PublishedTickPtr> scratch;
  return scratch;
}

}  // namespace

TickFeed::TickFeed(SessionWriter& writer, asio::any_io_executor executor)
    : writer_(writer),
      executor_(std::move(executor)),
      finished_(executor_, asio::steady_timer::time_point::max()) {
  writer_.on_answer_written([](void* feed) { static_cast<TickFeed*>(feed)->catch_up(); }, this);
}

TickFeed::~TickFeed() { release(); }

void TickFeed::start(const TickSender& bus) {
  subscription_ = bus.subscribe();
  fanout_ = TickFanout::of(executor_, bus);
  fanout_->join(*this);
}

asio::awaitable<void> TickFeed::wait_finished() {
  while (!ended_ || draining_) {
    // Woken by a cancel; the error is that wake-up.
    static_cast<void>(co_await finished_.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

void TickFeed::release() {
  writer_.on_answer_written(nullptr, nullptr);
  if (fanout_) {
    fanout_->leave(*this);
    fanout_.reset();
  }
  subscription_ = TickReceiver();
}

void TickFeed::end() {
  ended_ = true;
  if (!draining_) finished_.cancel();
}

void TickFeed::deliver(const std::vector<PublishedTickPtr>& batch, std::uint64_t first) {
  if (ended_ || draining_ || writer_.busy()) return;  // a write in flight catches up itself
  const std::uint64_t next = subscription_.position();
  if (next < first) {
    catch_up();  // it missed a batch while an answer had the turn
    return;
  }
  for (std::size_t at = next - first; at < batch.size();) {
    const std::size_t count = std::min(batch.size() - at, TICKS_PER_WRITE);
    const TickWrite result = writer_.write_ticks_now(batch.data() + at, count);
    at += count;
    subscription_.skip_to(first + at);
    if (!on_write(result)) return;
  }
}

void TickFeed::catch_up() {
  std::vector<PublishedTickPtr>& ticks = catch_up_scratch();
  while (!ended_ && !draining_ && !writer_.busy() && fanout_) {
    ticks.clear();
    const auto status = subscription_.try_receive(ticks, TICKS_PER_WRITE);
    if (!status) break;  // up to date: the batches take over again
    if (*status != ReceiveStatus::kTicks) {
      end();  // lagged, or the bus is closed
      break;
    }
    if (!on_write(writer_.write_ticks_now(ticks.data(), ticks.size()))) break;
  }
  ticks.clear();
}

bool TickFeed::on_write(TickWrite result) {
  switch (result) {
    case TickWrite::kWritten:
      return true;
    case TickWrite::kFailed:
      end();
      return false;
    case TickWrite::kHeld:
      draining_ = true;
      asio::co_spawn(executor_, drain(), asio::detached);
      return false;
  }
  return false;
}

asio::awaitable<void> TickFeed::drain() {
  const boost::system::error_code failed = co_await writer_.finish_held();
  draining_ = false;
  if (failed) {
    end();
    co_return;
  }
  catch_up();
  if (ended_ && !draining_) finished_.cancel();
}

}  // namespace ps
