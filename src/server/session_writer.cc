#include "server/session_writer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstddef>
#include <utility>
#include <variant>

namespace ps {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

SessionWriter::SessionWriter(asio::ip::tcp::socket& socket, asio::any_io_executor executor,
                             std::chrono::milliseconds send_timeout)
    : socket_(socket),
      executor_(std::move(executor)),
      send_timeout_(send_timeout),
      turn_(executor_, asio::steady_timer::time_point::max()) {
  // Writes try the socket at once and wait only when it is full. Each frame
  // is flushed at once: a tick must not wait for the client to acknowledge
  // the one before (Nagle's algorithm would hold it back). Either option
  // failing leaves a socket that still works, only less well.
  error_code ignored;
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<void> SessionWriter::wait_turn() {
  ++waiting_;
  while (busy_) {
    // Woken by end_turn's cancel; an error here is that wake-up.
    static_cast<void>(co_await turn_.async_wait(use_tuple));
  }
  --waiting_;
}

void SessionWriter::end_turn() {
  busy_ = false;
  // Cancelling takes the reactor's timer lock: only when someone waits.
  if (waiting_ > 0) turn_.cancel();
}

template <typename Buffers>
asio::awaitable<error_code> SessionWriter::write_all(const Buffers& buffers,
                                                     Clock::time_point deadline) {
  if (failed_) co_return failed_;
  // Most writes fit in the socket's buffer at once: one system call and no
  // trip through the scheduler.
  error_code ec;
  const std::size_t written = socket_.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (!ec && written != asio::buffer_size(buffers)) {
    ec = co_await write_rest(buffers, written, deadline);
  }
  if (ec) failed_ = ec;
  co_return ec;
}

template <typename Buffers>
asio::awaitable<error_code> SessionWriter::write_rest(const Buffers& buffers, std::size_t written,
                                                      Clock::time_point deadline) {
  // Rare: the socket was full. What is left, and the race with the
  // deadline, may allocate.
  std::vector<asio::const_buffer> rest;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::const_buffer buffer = *it;
    if (written >= buffer.size()) {
      written -= buffer.size();
      continue;
    }
    rest.push_back(buffer + written);
    written = 0;
  }
  asio::steady_timer timer(executor_, deadline);
  auto done = co_await (asio::async_write(socket_, rest, use_tuple) || timer.async_wait(use_tuple));
  if (done.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(std::get<0>(done));
}

asio::awaitable<error_code> SessionWriter::flush_control() {
  std::string frames;
  frames.swap(control_);
  const std::uint64_t queued = control_queued_;
  const bool closes = close_queued_;
  const error_code ec = co_await write_all(asio::buffer(frames), Clock::now() + send_timeout_);
  account_answers(queued, !ec, closes);
  co_return ec;
}

void SessionWriter::account_answers(std::uint64_t queued, bool whole, bool closes) {
  control_written_ = queued;
  if (!whole) return;
  control_delivered_ = queued;
  // Whatever waits to be written after a Close is refused.
  if (closes) failed_ = asio::error::operation_aborted;
}

asio::awaitable<error_code> SessionWriter::write_frame(const std::string& frame) {
  const auto deadline = Clock::now() + send_timeout_;
  if (busy_) co_await wait_turn();
  busy_ = true;
  error_code ec;
  if (!control_.empty()) ec = co_await flush_control();
  if (!ec) ec = co_await write_all(asio::buffer(frame), deadline);
  end_turn();
  co_return ec;
}

SessionWriter::TickWrite SessionWriter::write_ticks_now(const PublishedTickPtr* ticks,
                                                        std::size_t count) {
  if (failed_) return TickWrite::kFailed;
  const bool answers = !control_.empty();
  const bool closes = close_queued_;
  if (closes) count = 0;  // nothing after a Close
  std::array<iovec, TICKS_PER_WRITE + 1> parts;
  std::size_t used = 0;
  if (answers) parts[used++] = iovec{control_.data(), control_.size()};
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& frame = ticks[i]->frame;
    parts[used++] = iovec{const_cast<char*>(frame.data()), frame.size()};
  }
  if (used == 0) return closes ? TickWrite::kFailed : TickWrite::kWritten;
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = used;
  ssize_t sent;
  do {
    sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    failed_ = error_code(errno, boost::system::system_category());
    if (answers) account_answers(control_queued_, false, closes);
    control_.clear();
    return TickWrite::kFailed;
  }
  std::size_t written = sent < 0 ? 0 : static_cast<std::size_t>(sent);
  if (answers) {
    if (written >= control_.size()) {
      written -= control_.size();
      control_.clear();
      account_answers(control_queued_, true, closes);
    } else {
      held_answers_.assign(control_, written);
      held_answers_queued_ = control_queued_;
      held_answers_close_ = closes;
      control_.clear();
      written = 0;
    }
  }
  std::size_t whole = 0;
  for (; whole < count && written >= ticks[whole]->frame.size(); ++whole) {
    written -= ticks[whole]->frame.size();
  }
  if (whole == count && held_answers_.empty()) {
    return closes ? TickWrite::kFailed : TickWrite::kWritten;
  }
  // Rare: the socket is full. The rest waits, with a reference to each
  // frame, for the asynchronous path.
  busy_ = true;
  held_ticks_.assign(ticks + whole, ticks + count);
  held_offset_ = written;
  held_deadline_ = Clock::now() + send_timeout_;
  return TickWrite::kHeld;
}

asio::awaitable<error_code> SessionWriter::finish_held() {
  std::vector<asio::const_buffer> rest;
  rest.reserve(held_ticks_.size() + 1);
  if (!held_answers_.empty()) rest.push_back(asio::buffer(held_answers_));
  for (const PublishedTickPtr& tick : held_ticks_) rest.push_back(asio::buffer(tick->frame));
  if (held_answers_.empty() && !rest.empty()) rest.front() += held_offset_;
  error_code ec;
  if (!failed_) ec = co_await write_rest(rest, 0, held_deadline_);
  if (!held_answers_.empty())
    account_answers(held_answers_queued_, !ec && !failed_, held_answers_close_);
  if (ec && !failed_) failed_ = ec;
  std::string().swap(held_answers_);
  std::vector<PublishedTickPtr>().swap(held_ticks_);
  held_offset_ = 0;
  end_turn();
  co_return failed_;
}

asio::awaitable<error_code> SessionWriter::write_control(const std::string& frame, bool closes) {
  if (close_queued_) co_return asio::error::operation_aborted;  // nothing after a Close
  close_queued_ = closes;
  control_ += frame;
  const std::uint64_t mine = ++control_queued_;
  // A message write that gets the turn first sends our frame before its own.
  while (control_written_ < mine && !failed_) {
    if (busy_) {
      co_await wait_turn();
      continue;
    }
    busy_ = true;
    co_await flush_control();
    end_turn();
    // Ticks that came while the answer had the turn go now, not with the
    // next tick.
    if (answer_written_) answer_written_(answer_context_);
  }
  co_return control_delivered_ >= mine ? error_code() : failed_;
}

void SessionWriter::stop() {
  if (!failed_) failed_ = asio::error::operation_aborted;
}

void SessionWriter::release_buffers() { std::string().swap(control_); }

}  // namespace ps
