// The server side of the WebSocket opening handshake (RFC 6455, version 13)
// with the access-code check. Runs inside each connection's task; touches no
// shared state. A refusal or any failure closes the connection without a
// byte written.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace ps {

// A handshake not completed within this time fails like any other.
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{10};

// Reads the request under the read limits, checks it, asks
// check_access_code, and writes the 101 answer. Returns true when the socket
// is now a WebSocket connection; on false the socket has been closed.
boost::asio::awaitable<bool> upgrade_connection(boost::asio::ip::tcp::socket& socket,
                                                std::string_view entry_code);

// Pass when `entry_code` occurs, byte for byte, in the raw query string of
// `target` (after the first "?", up to a "#"). REQUIRES: entry_code not empty.
bool check_access_code(std::string_view target, std::string_view entry_code);

}  // namespace ps
