// Opening requests of WebSocket clients, as bytes, and the one answer that
// admits them, for tests that speak the handshake over a raw socket.
#pragma once

#include <string>
#include <string_view>

namespace ps::test {

// An access code of the valid form, for tests only.
inline constexpr std::string_view kTestEntryCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_0";

// The sample key of RFC 6455 and the answer it gets.
inline constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kSampleAnswer =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "connection: Upgrade\r\n"
    "upgrade: websocket\r\n"
    "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "\r\n";

// The header lines of a valid upgrade request, each ended by CR LF.
inline const std::string kUpgradeHeaders =
    "Host: 127.0.0.1\r\n"
    "Connection: Upgrade\r\n"
    "Upgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// "<method>SP<target>SP<version>" CR LF, the headers, CR LF.
inline std::string upgrade_request(std::string_view target,
                                   const std::string& headers = kUpgradeHeaders,
                                   std::string_view method = "GET",
                                   std::string_view version = "HTTP/1.1") {
  std::string out(method);
  out.append(" ").append(target).append(" ").append(version).append("\r\n");
  out.append(headers).append("\r\n");
  return out;
}

// `before`, the test code, `after`.
inline std::string with_code(std::string_view before, std::string_view after = "") {
  return std::string(before) + std::string(kTestEntryCode) + std::string(after);
}

}  // namespace ps::test
