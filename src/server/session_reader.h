// The small reader of a client session. The service needs nothing from its
// clients, but a WebSocket peer must get answers: a Ping gets a Pong with the
// same payload and a Close gets a Close. Data frames are read and dropped.
// Answers go through the session's writer, between whole frames.
//
// Runs as one of the session's coroutines, on its strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/session_writer.h"

namespace ps {

// Returns when the session must end: a Close has been answered, the client
// broke the protocol (an unmasked frame, a control frame over 125 bytes, a
// data message over 64 KiB), or a Pong could not be written. When the client stops sending (end of
// stream, a broken connection) it stops reading and waits until cancelled:
// such a peer is noticed by the next send, as the session always did.
boost::asio::awaitable<void> read_client(boost::asio::ip::tcp::socket& socket,
                                         SessionWriter& writer);

}  // namespace ps
