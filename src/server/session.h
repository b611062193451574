// One client connection from accept to end: the opening handshake, then the
// client session (client_session.h), which sends the "history" and
// "snapshot" messages and then every live tick. The handshake runs as one
// detached task per connection on a worker thread; the session then lives
// on that worker until it ends.
//
// REQUIRES: the task is spawned on the worker whose context the socket is
// registered with, and `fanout` is that worker's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/history_cache.h"
#include "core/reference_map.h"
#include "core/tick_bus.h"
#include "server/tick_fanout.h"

namespace ps {

// What a session's socket holds back longer than this, counted from the
// first write it refused, ends the session like a failed send. It is also
// each admitted connection's TCP_USER_TIMEOUT: the kernel takes megabytes
// from a session whose client never reads before a write is refused, so
// the connection fails once sent data has stayed unacknowledged, or its
// window closed, for this long; a client that reads, however slowly, opens
// its window and keeps it.
inline constexpr std::chrono::seconds TICK_SEND_TIMEOUT{30};

// TCP keepalive on every admitted connection, so that a client whose host
// vanished (no FIN, no RST) is found while no tick is sent: the first probe
// after KEEPALIVE_IDLE without traffic, then one every KEEPALIVE_INTERVAL.
// With the user timeout set the kernel gives up at the first probe due
// after that timeout, not after KEEPALIVE_PROBES (about 70 s in all,
// measured; while ticks are sent, the user timeout finds it after about
// 30 s). The socket then fails, its reader sees the error and the session
// ends. Probes are TCP segments, not WebSocket frames: nothing changes on
// the wire.
inline constexpr std::chrono::seconds KEEPALIVE_IDLE{60};
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{10};
inline constexpr int KEEPALIVE_PROBES = 3;

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              HistoryCacheHandle history,
                                              ReferenceMapHandle references, TickSender bus,
                                              std::shared_ptr<TickFanout> fanout,
                                              std::shared_ptr<const std::string> entry_code);

// serve_connection with another send deadline, so that tests need not
// wait TICK_SEND_TIMEOUT.
boost::asio::awaitable<void> serve_connection_with_send_timeout(
    boost::asio::ip::tcp::socket socket, HistoryCacheHandle history, ReferenceMapHandle references,
    TickSender bus, std::shared_ptr<TickFanout> fanout,
    std::shared_ptr<const std::string> entry_code, std::chrono::milliseconds send_timeout);

}  // namespace ps
