// The only code that writes to a session's socket. Three kinds of frame go
// through it: the "history" and "snapshot" messages, the live tick frames
// (several in one gather write), and the Pong and Close answers of the
// session's reader. One write is in flight at a time, so frames never
// interleave; an answer queued during a write goes out right after it,
// before any later message, and so always lands between whole frames.
//
// A live tick send is bounded: `watch_tick_sends` ends the session when one
// has not completed within the timeout.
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

  explicit SessionWriter(boost::asio::ip::tcp::socket& socket);
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  // Writes one whole message frame. No time limit.
  boost::asio::awaitable<boost::system::error_code> write_frame(const std::string& frame);

  // Writes the frames of `ticks` in one gather write, in order. Bounded: the
  // time from this call to its completion is what the watchdog checks.
  boost::asio::awaitable<boost::system::error_code> write_ticks(
      const std::vector<PublishedTickPtr>& ticks);

  // Queues a control frame (Pong, Close) and returns once it is written.
  boost::asio::awaitable<boost::system::error_code> write_control(const std::string& frame);

  // When the live tick send in progress started; Clock::time_point::max()
  // while none is.
  Clock::time_point tick_send_started() const { return tick_send_started_; }

  // Releases the buffers of queued answers (the session is ending).
  void release_buffers();

 private:
  // Waits until no write is in flight.
  boost::asio::awaitable<void> wait_turn();
  // Ends a turn and wakes whoever waits for one.
  void end_turn();
  // REQUIRES: the caller has the turn. Writes the queued control frames.
  boost::asio::awaitable<boost::system::error_code> flush_control();
  template <typename Buffers>
  boost::asio::awaitable<boost::system::error_code> write_message(const Buffers& buffers);
  // REQUIRES: the caller has the turn. Writes what the socket takes now;
  // true when that is all of it or the write failed (`ec`).
  template <typename Buffers>
  bool write_now(const Buffers& buffers, std::size_t& written, boost::system::error_code& ec);
  // REQUIRES: the caller has the turn. Writes `buffers` past `written` bytes.
  template <typename Buffers>
  boost::asio::awaitable<boost::system::error_code> write_rest(const Buffers& buffers,
                                                               std::size_t written);

  boost::asio::ip::tcp::socket& socket_;
  // Never expires; cancelled at the end of every write to wake the waiters.
  boost::asio::steady_timer turn_;
  bool busy_ = false;
  int waiting_ = 0;  // coroutines in wait_turn
  // Control frames not yet written, and how many were queued / written.
  std::string control_;
  std::uint64_t control_queued_ = 0;
  std::uint64_t control_written_ = 0;
  boost::system::error_code control_error_;
  Clock::time_point tick_send_started_ = Clock::time_point::max();
};

// Returns when a live tick send has been in progress for `timeout` or more.
// Runs for the session's life; cancelling it is how it stops otherwise.
boost::asio::awaitable<void> watch_tick_sends(const SessionWriter& writer,
                                              std::chrono::milliseconds timeout);

}  // namespace ps
