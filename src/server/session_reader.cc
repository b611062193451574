#include "server/session_reader.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>

#include "server/frame.h"
#include "server/frame_reader.h"

namespace ps {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 4096;

// Bytes are read only right after the socket reports them, into a buffer of
// the thread, so an idle session keeps no read buffer of its own.
std::array<char, kReadChunk>& read_scratch() {
  thread_local std::array<char, kReadChunk> scratch;
  return scratch;
}

// The client sends nothing more; the session goes on until cancelled.
asio::awaitable<void> stop_reading(asio::ip::tcp::socket& socket) {
  asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
  static_cast<void>(co_await never.async_wait(use_tuple));
}

enum class Answer { kGoOn, kEnd };

// Answers one client frame.
asio::awaitable<Answer> answer(const ClientFrame& frame, SessionWriter& writer) {
  switch (frame.kind) {
    case ClientEvent::kData:
    case ClientEvent::kPong:
      co_return Answer::kGoOn;
    case ClientEvent::kPing:
      // An answer that cannot be written leaves a broken stream: end.
      co_return (co_await writer.write_control(pong_frame(frame.payload))) ? Answer::kEnd
                                                                           : Answer::kGoOn;
    case ClientEvent::kClose: {
      // Ending right after it, whether or not it could be written.
      static_cast<void>(co_await writer.write_control(close_frame(frame.code)));
      co_return Answer::kEnd;
    }
    case ClientEvent::kViolation:
      co_return Answer::kEnd;
  }
  co_return Answer::kEnd;
}

}  // namespace

asio::awaitable<void> read_client(asio::ip::tcp::socket& socket, SessionWriter& writer) {
  FrameReader frames;
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return co_await stop_reading(socket);
  for (;;) {
    auto [wait_ec] = co_await socket.async_wait(asio::socket_base::wait_read, use_tuple);
    if (wait_ec == asio::error::operation_aborted) co_return;
    if (wait_ec) co_return co_await stop_reading(socket);
    auto& scratch = read_scratch();
    for (;;) {
      const std::size_t size = socket.read_some(asio::buffer(scratch), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) co_return co_await stop_reading(socket);  // end of stream or a broken connection
      frames.feed(scratch.data(), size);
      if (size < scratch.size()) break;
    }
    while (auto frame = frames.next()) {
      if (co_await answer(*frame, writer) == Answer::kEnd) co_return;
    }
  }
}

}  // namespace ps
