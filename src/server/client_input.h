// What a client session has read from its client and not acted on yet: the
// parser of the client's frames and the bytes that one read brought beyond a
// frame the session must answer first. The service needs nothing from its
// clients, but a WebSocket peer must get answers: a Ping gets a Pong with
// the same payload and a Close gets a Close. Data frames and Pongs are
// dropped as they are parsed.
//
// read() does not wait: the session calls it once the socket is readable,
// and again once an answer it gave has been written. Bytes are read into a
// buffer of the thread, and at most READ_BYTES_PER_WAKE of them per turn of
// the worker (a budget the session carries across its calls), so that a
// client that keeps its socket full, or floods Pings, cannot hold a worker
// thread. Used by one session only, on its executor.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>

#include "server/frame_reader.h"

namespace ps {

// The most a session reads from its socket before other work runs.
inline constexpr std::size_t READ_BYTES_PER_WAKE = 65536;

class ClientInput {
 public:
  enum class Event {
    kWait,  // nothing more to read for now: wait until the socket is readable
    // The budget is spent and bytes may still be queued: read on after other
    // handlers, without waiting for readiness, which is not reported again
    // for bytes that arrived before the last report.
    kYield,
    kPing,   // answer with `answer`, a Pong, then read on
    kClose,  // answer with `answer`, a Close, and end the session
    // The client ended the session: it broke the protocol (an unmasked
    // frame, a control frame over 125 bytes, a data message over 64 KiB),
    // or its stream ended or failed. A client that has closed its side is
    // gone for a WebSocket server, so no half-closed session is kept.
    kEnd,
  };
  struct Step {
    Event event = Event::kWait;
    std::string answer;
  };

  // Parses what was kept, then reads from `socket` without waiting and
  // parses until there is something to act on, nothing more to read, or
  // `budget` (bytes still to be read in this turn) is spent.
  Step read(boost::asio::ip::tcp::socket& socket, std::size_t& budget);

  // Drops what was kept (the session is ending).
  void release();

 private:
  // The step for the frame just parsed, if one needs acting on.
  bool act_on_frame(Step& step);

  FrameReader frames_;
  std::string unparsed_;  // read, not parsed yet: behind the answer being written
};

}  // namespace ps
