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
// Live ticks are written by plain calls, not by a coroutine: the worker's
// fan-out offers each batch to every session in turn, and most sockets take
// it at once. Only what a socket does not take is left to the asynchronous
// path (finish_held), which the caller runs with the turn held.
//
// REQUIRES: every call, and every handler of its timers and socket waits,
// runs on `executor`, the session's own (an executor that runs one handler
// at a time).
#pragma once

#include <boost/asio/any_io_executor.hpp>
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

// Most tick frames in one gather write; the system writes at most this many
// buffers in one call anyway.
inline constexpr std::size_t TICKS_PER_WRITE = 64;

class SessionWriter {
 public:
  using Clock = std::chrono::steady_clock;

  SessionWriter(boost::asio::ip::tcp::socket& socket, boost::asio::any_io_executor executor,
                std::chrono::milliseconds send_timeout);
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  // Writes one whole message frame ("history", "snapshot") within the send
  // timeout counted from this call, so that a client that never reads
  // cannot hold its session before it has subscribed.
  boost::asio::awaitable<boost::system::error_code> write_frame(const std::string& frame);

  enum class TickWrite {
    kWritten,  // the socket took every frame
    kHeld,     // the socket took part or nothing: the writer holds the turn
               // and the rest, for finish_held
    kFailed,   // the stream takes no more frames (broken, or a Close went)
  };
  // Writes the frames of `ticks[0..count)` (count <= TICKS_PER_WRITE), after
  // any queued answers, with one non-blocking gather write. No frame follows
  // a queued Close: then only the answers are written.
  // REQUIRES: !busy().
  TickWrite write_ticks_now(const PublishedTickPtr* ticks, std::size_t count);
  // Writes what write_ticks_now held, within the send timeout counted from
  // that call, then ends the turn.
  boost::asio::awaitable<boost::system::error_code> finish_held();

  // A write (or a held rest) has the turn.
  bool busy() const { return busy_; }
  // Called when an answer's write ends its turn, so that the owner of the
  // live ticks can catch up on those that came meanwhile. Runs on the
  // session's executor; must not destroy the writer.
  void on_answer_written(void (*call)(void*), void* context) {
    answer_written_ = call;
    answer_context_ = context;
  }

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

  // Records how far the queued answers got once `written` bytes of the
  // answers taken at `queued` went out (`whole`: all of them).
  void account_answers(std::uint64_t queued, bool whole, bool closes);

  boost::asio::ip::tcp::socket& socket_;
  boost::asio::any_io_executor executor_;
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
  // What write_ticks_now left for finish_held: the tail of the answers
  // (with what they count and whether a Close is among them), the frames
  // not written whole, and how much of the first of them went.
  std::string held_answers_;
  std::uint64_t held_answers_queued_ = 0;
  bool held_answers_close_ = false;
  std::vector<PublishedTickPtr> held_ticks_;
  std::size_t held_offset_ = 0;
  Clock::time_point held_deadline_{};
  void (*answer_written_)(void*) = nullptr;
  void* answer_context_ = nullptr;
};

}  // namespace ps
