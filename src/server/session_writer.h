// The only code that writes to a session's socket. Three kinds of frame go
// through it: the "history" and "snapshot" messages, the live tick frames
// (several in one gather write), and the Pong and Close answers of the
// session's reader. One write is in flight at a time, so frames never
// interleave; an answer queued during a write goes out right after it,
// before any later message, and so always lands between whole frames.
//
// Each write is first tried at once on the non-blocking socket and waits
// only for what the socket cannot take yet. Every write is bounded: one that
// has not completed within the send timeout fails. The
// first failure is final: a broken or half-written stream takes no more
// frames, and every later write reports that failure at once.
//
// REQUIRES: every call comes from coroutines of one session, on one strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/tick_bus.h"

namespace ps {

class SessionWriter {
 public:
  using Clock = std::chrono::steady_clock;

  SessionWriter(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds send_timeout);
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  // Writes one whole message frame ("history", "snapshot") within the send
  // timeout counted from this call, so that a client that never reads
  // cannot hold its session before it has subscribed.
  boost::asio::awaitable<boost::system::error_code> write_frame(const std::string& frame);

  // Writes the frames of `ticks` in one gather write, in order, within the
  // send timeout counted from this call.
  boost::asio::awaitable<boost::system::error_code> write_ticks(
      const std::vector<PublishedTickPtr>& ticks);

  // Queues a control frame (Pong, Close) and returns once it is written,
  // within the send timeout of its own write. A Close (`closes`) is the last
  // frame the stream takes: every write after it fails at once.
  boost::asio::awaitable<boost::system::error_code> write_control(const std::string& frame,
                                                                  bool closes);

  // Takes no more frames: every later write fails at once, as after a
  // failed one (the session is ending).
  void stop();

  // Releases the buffers of queued answers (the session is ending).
  void release_buffers();

 private:
  // Waits until no write is in flight.
  boost::asio::awaitable<void> wait_turn();
  // Ends a turn and wakes whoever waits for one.
  void end_turn();
  // REQUIRES: the caller has the turn. Writes the queued control frames.
  boost::asio::awaitable<boost::system::error_code> flush_control();
  // REQUIRES: the caller has the turn. Writes all of `buffers`, failing at
  // `deadline`, and records a failure.
  template <typename Buffers>
  boost::asio::awaitable<boost::system::error_code> write_all(const Buffers& buffers,
                                                              Clock::time_point deadline);
  template <typename Buffers>
  boost::asio::awaitable<boost::system::error_code> write_rest(const Buffers& buffers,
                                                               std::size_t written,
                                                               Clock::time_point deadline);

  boost::asio::ip::tcp::socket& socket_;
  std::chrono::milliseconds send_timeout_;
  // Never expires; cancelled at the end of a turn to wake the waiters.
  boost::asio::steady_timer turn_;
  bool busy_ = false;
  int waiting_ = 0;  // coroutines in wait_turn
  // Control frames not yet written, how many were queued / written, and
  // how many of those were written whole.
  std::string control_;
  std::uint64_t control_queued_ = 0;
  std::uint64_t control_written_ = 0;
  std::uint64_t control_delivered_ = 0;
  bool close_queued_ = false;
  boost::system::error_code failed_;  // the first failure, final
};

}  // namespace ps
