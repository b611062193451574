#include "server/handshake.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "server/handshake_reader.h"

namespace ps {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTry = asio::as_tuple(asio::use_awaitable);

// The deadline's handler and the handshake share this; both run on the
// connection's executor, which runs one handler at a time, so neither
// needs a lock.
struct DeadlineState {
  tcp::socket* socket;
  bool expired = false;
  bool finished = false;  // the handshake has ended: the socket is not ours any more
};

// The read area of every handshake on this thread. Each read fills it and
// hands it to the reader without a suspension in between, so no waiting
// handshake holds one of its own.
thread_local std::array<char, HANDSHAKE_READ_BYTES> t_read_area;

enum class ReadStep { kNothingYet, kNeedMore, kFailed, kAccepted };

// One read of what the socket holds now, never waiting, handed to the
// reader; the reader, and with it the request buffer, is made at the first
// bytes, so that a client that sends nothing holds neither.
ReadStep read_now(tcp::socket& socket, std::optional<HandshakeReader>& reader,
                  std::string_view entry_code) {
  for (;;) {
    const ssize_t n =
        ::recv(socket.native_handle(), t_read_area.data(), t_read_area.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadStep::kNothingYet;
    if (n <= 0) return ReadStep::kFailed;  // end of stream or a read error
    if (!reader) reader.emplace(entry_code);
    switch (reader->on_read({t_read_area.data(), static_cast<std::size_t>(n)})) {
      case HandshakeReader::Step::kNeedMore:
        return ReadStep::kNeedMore;
      case HandshakeReader::Step::kFailed:
        return ReadStep::kFailed;
      case HandshakeReader::Step::kAccepted:
        return ReadStep::kAccepted;
    }
  }
}

// Writes what the socket takes now, never waiting; returns how much that
// was, or nothing after a write error.
std::optional<std::size_t> write_now(tcp::socket& socket, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::send(socket.native_handle(), bytes.data() + written, bytes.size() - written,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return std::nullopt;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

}  // namespace

asio::awaitable<bool> upgrade_connection(tcp::socket& socket, std::string_view entry_code) {
  return upgrade_connection(socket, entry_code, HANDSHAKE_TIMEOUT);
}

// The deadline is a plain timer handler that cancels the socket's pending
// operation, not a second coroutine run beside the read, so that a waiting
// handshake holds one short chain of frames. Every resumption checks the
// deadline too: it may have passed while a completion was already queued,
// beyond the reach of cancel().
asio::awaitable<bool> upgrade_connection(tcp::socket& socket, std::string_view entry_code,
                                         std::chrono::steady_clock::duration timeout) {
  auto deadline = std::make_shared<DeadlineState>(DeadlineState{&socket});
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Once the handshake has ended this may still run, cancelled or late; it
  // then touches nothing but `state`.
  timer.async_wait([state = deadline](const boost::system::error_code& error) {
    if (error || state->finished) return;
    state->expired = true;
    boost::system::error_code ignored;
    state->socket->cancel(ignored);
  });

  std::optional<HandshakeReader> reader;
  bool upgraded = false;
  for (;;) {
    // The request often arrives with the connection: read first, wait only
    // when there is nothing to read yet.
    const ReadStep step = read_now(socket, reader, entry_code);
    if (step == ReadStep::kNeedMore) continue;
    if (step == ReadStep::kNothingYet) {
      auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_read, kTry);
      if (wait_error || deadline->expired) break;
      continue;
    }
    if (step == ReadStep::kFailed) break;
    const std::string answer = reader->answer();
    reader.reset();  // the request buffer goes before the answer is written
    // A new socket takes the answer whole, so the session's opening messages
    // follow it in this same turn of the worker instead of queueing behind
    // every other connection's step: in a reconnect storm a client then gets
    // its 101, "history" and "snapshot" together.
    const std::optional<std::size_t> taken = write_now(socket, answer);
    if (!taken) break;
    if (*taken < answer.size()) {
      auto [error, rest] = co_await asio::async_write(
          socket, asio::buffer(answer.data() + *taken, answer.size() - *taken), kTry);
      if (error) break;
    }
    upgraded = !deadline->expired;
    break;
  }
  deadline->finished = true;
  if (!upgraded) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  co_return upgraded;
}

}  // namespace ps
