#include "server/client_session.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <optional>
#include <utility>

#include "server/frame.h"
#include "server/messages.h"

namespace ps {

namespace asio = boost::asio;
using boost::system::error_code;
using Flush = SessionOutbox::Flush;

namespace {

std::string history_frame(const HistoryMap& entries) {
  return text_frame(history_envelope_to_json(entries));
}

std::string snapshot_frame(const HistoryMap& entries, const ReferenceMap& references) {
  return text_frame(snapshot_envelope_to_json(snapshot_of(entries, references)));
}

// Ticks taken from the bus by a session that catches up, only until they
// are written or queued: one buffer per thread, not per session.
std::vector<PublishedTickPtr>& catch_up_scratch() {
  thread_local std::vector<PublishedTickPtr> scratch;
  return scratch;
}

}  // namespace

ClientSession::ClientSession(asio::ip::tcp::socket connection, HistoryCacheHandle history,
                             ReferenceMapHandle references, TickSender bus,
                             std::shared_ptr<TickFanout> fanout,
                             std::chrono::milliseconds send_timeout)
    : connection_(std::move(connection)),
      history_(std::move(history)),
      references_(std::move(references)),
      bus_(std::move(bus)),
      fanout_(std::move(fanout)),
      send_timeout_(send_timeout),
      deadline_(connection_.get_executor()) {
  // Each frame is flushed at once: a tick must not wait for the client to
  // acknowledge the one before (Nagle's algorithm would hold it back). The
  // option failing leaves a socket that still works, only less well. Reads
  // and writes pass MSG_DONTWAIT, so the socket's own mode does not matter.
  error_code ignored;
  connection_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

// Also at a worker's shut-down, which drops the session wherever it waits.
ClientSession::~ClientSession() { end(); }

asio::awaitable<void> ClientSession::open() {
  const std::shared_ptr<ClientSession> self = shared_from_this();
  wait_readable();  // Pings are answered from here on
  // Held for the waits, since end() lets go of the session's own handles.
  const HistoryCacheHandle history = history_;
  const ReferenceMapHandle references = references_;
  // The cache's lock is released inside, before anything is sent. The
  // frame is the same for every session that copied the same state, so it
  // is written once and shared.
  SharedHistorySnapshot copy = co_await history->shared_copy();
  if (state_ != State::kOpening) co_return;
  history_copy_ = std::move(copy);
  const std::shared_ptr<const std::string> frame = history_copy_->text(history_frame);
  send(frame, *frame);
  AsyncRwLock::ReadGuard hold = co_await references->lock().read();
  if (state_ != State::kOpening) co_return;
  reference_hold_ = std::move(hold);
  // The same for every session that copied the same state (the reference
  // prices never change while the service runs): written once and shared.
  const std::shared_ptr<const std::string> snapshot =
      history_copy_->referenced_text(references, snapshot_frame);
  send(snapshot, *snapshot);
  opening_queued_ = true;
  // Subscribed once the "snapshot" message has been written: only ticks
  // published after it reach the client.
  if (state_ == State::kOpening && outbox_.empty()) forward_ticks();
}

void ClientSession::forward_ticks() {
  state_ = State::kLive;
  subscription_ = bus_.subscribe();
  fanout_->join(*this, bus_);
}

void ClientSession::offer(const std::vector<PublishedTickPtr>& batch, std::uint64_t first) {
  // A held write catches up by itself once it has gone.
  if (state_ != State::kLive || !outbox_.empty()) return;
  const std::uint64_t next = subscription_.position();
  if (next < first) {
    catch_up();  // the session missed ticks that came while its write was held
    return;
  }
  for (std::size_t at = next - first; at < batch.size();) {
    const std::size_t count = std::min(batch.size() - at, TICKS_PER_WRITE);
    const std::span<const PublishedTickPtr> ticks(batch.data() + at, count);
    at += count;
    subscription_.skip_to(first + at);
    if (!flush(ticks)) return;
  }
}

void ClientSession::catch_up() {
  std::vector<PublishedTickPtr>& ticks = catch_up_scratch();
  while (state_ == State::kLive && outbox_.empty()) {
    ticks.clear();
    const std::optional<ReceiveStatus> status = subscription_.try_receive(ticks, TICKS_PER_WRITE);
    if (!status) break;  // up to date: the fan-out's batches take over again
    if (*status != ReceiveStatus::kTicks) {
      end();  // lagged, or the bus is closed
      break;
    }
    if (!flush(ticks)) break;
  }
  ticks.clear();
}

void ClientSession::send(std::shared_ptr<const void> owner, std::string_view bytes) {
  outbox_.push(std::move(owner), bytes);
  if (!waiting_for_room_) flush();
}

void ClientSession::send(std::string frame) {
  outbox_.push(std::move(frame));
  if (!waiting_for_room_) flush();
}

bool ClientSession::flush(std::span<const PublishedTickPtr> fresh) {
  switch (outbox_.flush(connection_.native_handle(), fresh)) {
    case Flush::kEmpty:
      stop_deadline();
      return true;
    case Flush::kHeld:
      wait_for_room();
      return false;
    case Flush::kFailed:
      end();
      return false;
  }
  return false;
}

void ClientSession::wait_for_room() {
  if (!deadline_armed_) {
    // Counted from the first write the socket refused, until the outbox is
    // empty again.
    deadline_armed_ = true;
    deadline_.expires_after(send_timeout_);
    deadline_.async_wait([self = shared_from_this()](error_code ec) { self->on_deadline(ec); });
  }
  waiting_for_room_ = true;
  connection_.async_wait(asio::socket_base::wait_write,
                         [self = shared_from_this()](error_code ec) { self->on_room(ec); });
}

void ClientSession::stop_deadline() {
  if (!deadline_armed_) return;
  deadline_armed_ = false;
  deadline_.cancel();  // takes the reactor's timer lock: only when armed
}

void ClientSession::on_deadline(error_code ec) {
  // A deadline that was stopped, or stopped and armed again, after it
  // expired leaves the session alone.
  if (ec || state_ == State::kEnded || !deadline_armed_ ||
      deadline_.expiry() > asio::steady_timer::clock_type::now()) {
    return;
  }
  end();
}

void ClientSession::on_room(error_code ec) {
  waiting_for_room_ = false;
  if (state_ == State::kEnded) return;
  if (ec) {
    end();
    return;
  }
  if (!flush()) return;  // still held: waits again, within the same deadline
  // Everything the outbox held has gone.
  switch (state_) {
    case State::kOpening:
      if (opening_queued_) forward_ticks();
      break;
    case State::kLive:
      catch_up();  // the ticks that came meanwhile, without waiting for the next
      break;
    case State::kClosing:
      end();  // the Close answer is written: nothing may follow it
      return;
    case State::kEnded:
      return;
  }
  if (reading_paused_ && state_ != State::kEnded) {
    reading_paused_ = false;
    read_client();
  }
}

void ClientSession::wait_readable() {
  connection_.async_wait(asio::socket_base::wait_read,
                         [self = shared_from_this()](error_code ec) { self->on_readable(ec); });
}

void ClientSession::on_readable(error_code ec) {
  if (state_ == State::kEnded) return;
  if (ec) {
    end();  // the socket itself failed: as a failed read
    return;
  }
  read_client();
}

void ClientSession::read_client() {
  std::size_t budget = READ_BYTES_PER_WAKE;  // for this turn, Pings and all
  while (state_ != State::kEnded) {
    ClientInput::Step step = input_.read(connection_, budget);
    switch (step.event) {
      case ClientInput::Event::kWait:
        wait_readable();
        return;
      case ClientInput::Event::kYield:
        asio::post(connection_.get_executor(), [self = shared_from_this()] {
          if (self->state_ != State::kEnded) self->read_client();
        });
        return;
      case ClientInput::Event::kEnd:
        end();
        return;
      case ClientInput::Event::kClose:
        state_ = State::kClosing;  // no tick, no opening message after it
        send(std::move(step.answer));
        if (state_ == State::kClosing && outbox_.empty()) end();
        return;  // otherwise it ends once the answer is written
      case ClientInput::Event::kPing:
        send(std::move(step.answer));
        // Reading waits for the answer: a client that floods Pings gets
        // its Pongs at the pace the connection takes them.
        if (!outbox_.empty()) {
          reading_paused_ = true;
          return;
        }
        break;
    }
  }
}

void ClientSession::end() {
  if (state_ == State::kEnded) return;
  state_ = State::kEnded;
  if (fanout_place_ != kNotJoined) fanout_->leave(*this);
  subscription_ = TickReceiver();
  reference_hold_.release();
  history_copy_.reset();
  error_code ignored;  // closing a socket reports nothing we act on
  connection_.close(ignored);
  stop_deadline();
  outbox_.release();
  input_.release();
  history_.reset();
  references_.reset();
  TickSender released(std::move(bus_));
}

}  // namespace ps
