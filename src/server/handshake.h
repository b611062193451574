// The server side of the WebSocket opening handshake (RFC 6455, version 13)
// with the access-code check. Runs inside each connection's task. Touches no
// shared state. A refusal or any failure closes the connection without a
// byte written.
//
// REQUIRES: the calling coroutine runs on a strand (or an executor that runs
// one handler at a time): the deadline's handler runs there too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ps {

// A handshake not completed within this time fails like any other.
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{10};

// The read limits: they bound what one client can make a handshake hold.
inline constexpr std::size_t HANDSHAKE_READ_BYTES = 4096;    // most bytes per read
inline constexpr std::uint64_t HANDSHAKE_MAX_READS = 512;    // the 513th read fails
inline constexpr std::uint64_t HANDSHAKE_MAX_BYTES = 65536;  // total above this fails
inline constexpr std::uint64_t HANDSHAKE_AVERAGE_FREE_READS = 64;
inline constexpr std::uint64_t HANDSHAKE_MIN_AVERAGE_READ = 128;  // bytes per read after those

// Reads the request under the read limits, checks it, asks
// check_access_code, and writes the 101 answer. Returns true when the socket
// is now a WebSocket connection with nothing of the client's read beyond the
// request; on false the socket has been closed. The request buffer is
// released before this returns.
boost::asio::awaitable<bool> upgrade_connection(boost::asio::ip::tcp::socket& socket,
                                                std::string_view entry_code);

// The same with another time limit (tests use a short one).
boost::asio::awaitable<bool> upgrade_connection(boost::asio::ip::tcp::socket& socket,
                                                std::string_view entry_code,
                                                std::chrono::steady_clock::duration timeout);

// Pass when `entry_code` occurs, byte for byte, in the raw query string of
// `target` (after the first "?", up to a "#"). No query string, or a "#"
// before the first "?", refuses. REQUIRES: entry_code not empty.
bool check_access_code(std::string_view target, std::string_view entry_code);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: Base64 of the
// SHA-1 of the key followed by the RFC 6455 GUID, 28 characters.
std::string websocket_accept(std::string_view key);

}  // namespace ps
