// The small reader of a client session. The service needs nothing from its
// clients, but a WebSocket peer must get answers: a Ping gets a Pong with the
// same payload and a Close gets a Close. Data frames and Pongs are dropped as
// they are parsed. Answers go through the session's writer, between whole
// frames, one at a time: reading waits while one is written.
//
// The reader is a chain of completion handlers rather than a coroutine: an
// idle session then holds only its pending readiness wait, not a coroutine
// frame of its own. Bytes are read into a buffer of the thread, only once
// the socket reports them, and at most READ_BYTES_PER_WAKE of them before
// the reader waits for readiness again, so that a client that keeps its
// socket full cannot hold a worker thread. What one read brought beyond a
// frame to answer (at most one read's worth) is kept until the answer is
// written.
//
// REQUIRES: every call runs on the executor given to start(), the session's
// own, which runs one handler at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>

#include "server/frame_reader.h"
#include "server/session_writer.h"

namespace ps {

// The most a session's reader reads from its socket before other work runs.
inline constexpr std::size_t READ_BYTES_PER_WAKE = 65536;

class ClientReader {
 public:
  // `end_session` is emitted (terminal) when the client ends the session: a
  // Close has been answered, the client broke the protocol (an unmasked
  // frame, a control frame over 125 bytes, a data message over 64 KiB), an
  // answer could not be written, or the client's stream ended (end of
  // stream, a read error). A client that has closed its side is gone for a
  // WebSocket server, so no half-closed session is kept waiting for a tick.
  ClientReader(boost::asio::ip::tcp::socket& socket, SessionWriter& writer,
               boost::asio::cancellation_signal& end_session);
  ClientReader(const ClientReader&) = delete;
  ClientReader& operator=(const ClientReader&) = delete;

  // Starts reading; its handlers run on `executor`.
  void start(boost::asio::any_io_executor executor);
  // Stops reading and returns once no handler of the reader is pending.
  boost::asio::awaitable<void> stop();

 private:
  void wait_readable();
  void on_readable(boost::system::error_code ec);
  // Parses what was kept, then reads and parses until the socket is empty,
  // a frame must be acted on, or READ_BYTES_PER_WAKE have been read.
  void read_frames();
  // Acts on the parsed frame that needs it, if any: true when an answer is
  // now being written or the session has been ended.
  bool act_on_frame();
  void on_answered(boost::system::error_code ec);
  void end_session();
  void settle();  // a handler finished: wakes stop() when it waits

  boost::asio::ip::tcp::socket& socket_;
  SessionWriter& writer_;
  boost::asio::cancellation_signal& end_session_;
  boost::asio::any_io_executor executor_;
  FrameReader frames_;
  std::string unparsed_;     // read, not parsed yet: behind the answer being written
  std::string answer_;       // the frame being written
  bool ends_after_ = false;  // the answer is a Close
  bool pending_ = false;     // a wait or an answer write is in flight
  bool stopped_ = false;     // reads no more
  boost::asio::cancellation_signal cancel_pending_;
  boost::asio::steady_timer* settled_ = nullptr;  // stop()'s, while it waits
};

}  // namespace ps
