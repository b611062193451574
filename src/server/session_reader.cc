#include "server/session_reader.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include "server/frame.h"

namespace ps {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 4096;

std::array<char, kReadChunk>& read_scratch() {
  thread_local std::array<char, kReadChunk> scratch;
  return scratch;
}

}  // namespace

ClientReader::ClientReader(asio::ip::tcp::socket& socket, SessionWriter& writer,
                           asio::cancellation_signal& end_session)
    : socket_(socket), writer_(writer), end_session_(end_session) {}

void ClientReader::start(asio::any_io_executor executor) {
  executor_ = std::move(executor);
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) {
    stopped_ = true;  // unreadable: the next send tells how the connection is
    return;
  }
  wait_readable();
}

void ClientReader::wait_readable() {
  pending_ = true;
  socket_.async_wait(
      asio::socket_base::wait_read,
      asio::bind_cancellation_slot(
          cancel_pending_.slot(),
          asio::bind_executor(executor_, [this](error_code ec) { on_readable(ec); })));
}

void ClientReader::on_readable(error_code ec) {
  pending_ = false;
  if (stopped_) {
    settle();
    return;
  }
  if (ec) {
    end_session();  // the socket itself failed: as a failed read
    return;
  }
  read_frames();
}

void ClientReader::read_frames() {
  if (!unparsed_.empty()) {
    const std::size_t taken = frames_.feed(unparsed_.data(), unparsed_.size());
    unparsed_.erase(0, taken);
    if (unparsed_.empty()) std::string().swap(unparsed_);
    if (act_on_frame()) return;
  }
  auto& scratch = read_scratch();
  for (std::size_t read = 0; read < READ_BYTES_PER_WAKE;) {
    error_code ec;
    const std::size_t size = socket_.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      // End of stream or a broken connection. Every frame read before it
      // has been acted on; nothing more is written.
      end_session();
      return;
    }
    read += size;
    const std::size_t taken = frames_.feed(scratch.data(), size);
    if (taken < size) unparsed_.assign(scratch.data() + taken, size - taken);
    if (act_on_frame()) return;
    if (size < scratch.size()) break;  // nothing more for now
  }
  // Also after a full budget: the wait re-arms the socket, which reports
  // the bytes still queued once other handlers have had their turn.
  wait_readable();
}

bool ClientReader::act_on_frame() {
  std::optional<ClientFrame> frame = frames_.next();
  if (!frame) return false;
  switch (frame->kind) {
    case ClientEvent::kViolation:
      end_session();
      return true;
    case ClientEvent::kPing:
      answer_ = pong_frame(frame->payload);
      ends_after_ = false;
      break;
    case ClientEvent::kClose:
      answer_ = close_frame(frame->code);
      ends_after_ = true;
      break;
  }
  // Reading waits for the answer: a client that floods Pings gets its
  // Pongs at the pace the connection takes them.
  pending_ = true;
  asio::co_spawn(executor_, writer_.write_control(answer_, ends_after_),
                 asio::bind_cancellation_slot(
                     cancel_pending_.slot(), [this](std::exception_ptr failure, error_code ec) {
                       on_answered(failure ? asio::error::operation_aborted : ec);
                     }));
  return true;
}

void ClientReader::on_answered(error_code ec) {
  pending_ = false;
  std::string().swap(answer_);
  // After a Close, or with a stream that took only part of an answer, the
  // session is over.
  if (ec || ends_after_) {
    end_session();
    return;
  }
  if (stopped_) {
    settle();
    return;
  }
  read_frames();
}

void ClientReader::end_session() {
  stopped_ = true;
  settle();
  end_session_.emit(asio::cancellation_type::terminal);
}

void ClientReader::settle() {
  if (!pending_ && settled_ != nullptr) settled_->cancel();
}

asio::awaitable<void> ClientReader::stop() {
  stopped_ = true;
  if (!pending_) co_return;
  asio::steady_timer settled(executor_, asio::steady_timer::time_point::max());
  settled_ = &settled;
  cancel_pending_.emit(asio::cancellation_type::terminal);
  while (pending_) {
    // Woken by settle(); the error is that wake-up.
    static_cast<void>(co_await settled.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  settled_ = nullptr;
}

}  // namespace ps
