/*
 * Runs upgrade_connection against raw client bytes over loopback and checks both sides: an
 * admitted request gets exactly kSampleAnswer and leaves the server's socket open, while a refused
 * one gets nothing and the socket is closed. One large table covers where the entry code may stand
 * in the target, the request line, the upgrade headers and message syntax. Smaller tables test the
 * pieces on their own: check_access_code, is_valid_request_target, is_valid_utf8, and
 * parse_request fed a growing prefix.
 */
#include "server/handshake.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/utf8.h"
#include "server/http_request.h"
#include "support/loopback_peers.h"
#include "support/upgrade_request.h"

namespace ps {
namespace {

using test::kSampleAnswer;
using test::kSampleKey;
using test::kTestEntryCode;
using test::kUpgradeHeaders;
using test::upgrade_request;
using test::with_code;

// What one exchange left behind: the server step's result, whether its socket was still open after
// the step, and every byte the client read before the close.
struct Exchange {
  std::optional<bool> outcome;
  bool socket_open = false;
  std::string received;
};

// One client sends `bytes` in one write and reads until the server closes.
Exchange run(std::string_view bytes) {
  // A new server for each exchange, using the default handshake deadline.
  test::OneConnectionServer server([](boost::asio::ip::tcp::socket& socket) {
    return upgrade_connection(socket, kTestEntryCode);
  });
  test::RawClient client(server.port());
  client.send(bytes);
  Exchange result;
  result.received = client.receive_until_closed();
  result.outcome = server.outcome();
  result.socket_open = server.socket_open_after_step();
  return result;
}

// Admission needs all three: a true result, a socket still open for frames, and the exact 129-byte
// answer.
void expect_admitted(const Exchange& exchange, const std::string& name) {
  EXPECT_EQ(exchange.outcome, std::optional<bool>(true)) << name;
  EXPECT_TRUE(exchange.socket_open) << name;
  EXPECT_EQ(exchange.received, kSampleAnswer) << name;
}

// Refusal sends no bytes at all, not even an error response, and closes the socket.
void expect_refused(const Exchange& exchange, const std::string& name) {
  EXPECT_EQ(exchange.outcome, std::optional<bool>(false)) << name;
  EXPECT_FALSE(exchange.socket_open) << name;
  EXPECT_EQ(exchange.received, "") << name;
}

// `replace` must occur in the standard headers: if it is missing, find returns npos and
// std::string::replace throws out_of_range.
std::string headers_with(std::string_view replace, std::string_view by) {
  std::string headers = kUpgradeHeaders;
  headers.replace(headers.find(replace), replace.size(), by);
  return headers;
}

// Each line gets a distinct name, X-Pad-0 upward, with a one-letter value.
std::string padding_headers(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-Pad-" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(HandshakeTest, AnswerIsExactly129Bytes) {
  EXPECT_EQ(kSampleAnswer.size(), 129u);
  EXPECT_EQ(websocket_accept(kSampleKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  expect_admitted(run(upgrade_request(with_code("/?"))), "plain");
}

TEST(HandshakeTest, RequestsOverLoopback) {
  struct Row {
    const char* name;
    std::string bytes;
    bool admitted;
  };
  // The padding counts subtract the five lines of kUpgradeHeaders, so the totals are 124 lines,
  // which is admitted, and 125, which is refused.
  const std::string pad124 = kUpgradeHeaders + padding_headers(124 - 5);
  const std::string pad125 = kUpgradeHeaders + padding_headers(125 - 5);
  // The code may sit anywhere in the raw query before any '#', and it must match byte for byte
  // with no percent-decoding. Bad UTF-8 refuses a path or a query but not a fragment. Of repeated
  // Upgrade headers only the first counts. Connection may list Upgrade among other tokens and in
  // any case. Bare line feeds and leading empty lines are accepted, and any bytes after the head
  // in the same write cause refusal.
  const Row rows[] = {
      // Where the code stands.
      {"query is the code", upgrade_request(with_code("/?")), true},
      {"code as a parameter", upgrade_request(with_code("/?token=")), true},
      {"code after other parameters", upgrade_request(with_code("/?a=1&b=2&code=", "&c=3")), true},
      {"letters around the code", upgrade_request(with_code("/?xy", "z")), true},
      {"path of one segment", upgrade_request(with_code("/prices?")), true},
      {"path of several segments", upgrade_request(with_code("/a/b/c?k=")), true},
      {"fragment after the query", upgrade_request(with_code("/?", "#top")), true},
      {"absolute form", upgrade_request(with_code("http://127.0.0.1:9001/feed?")), true},
      {"absolute form without a path", upgrade_request(with_code("ws://host?")), true},
      {"UTF-8 in the path", upgrade_request(with_code("/caf\xc3\xa9?")), true},
      {"bad UTF-8 only in the fragment", upgrade_request(with_code("/?", "#\xff")), true},
      {"code in the path only", upgrade_request(with_code("/")), false},
      {"empty query", upgrade_request(with_code("/", "?")), false},
      {"code in the fragment only", upgrade_request(with_code("/?#")), false},
      {"hash before the question mark", upgrade_request(with_code("/#?")), false},
      {"one letter in lower case", upgrade_request("/?aBCDEFGHIJKLMNOPQRSTUVWXYZ_0"), false},
      {"escaped underscore", upgrade_request("/?ABCDEFGHIJKLMNOPQRSTUVWXYZ%5F0"), false},
      {"double quote in the query", upgrade_request(with_code("/?", "\"")), false},
      {"less-than in the query", upgrade_request(with_code("/?<")), false},
      {"greater-than in the query", upgrade_request(with_code("/?", ">")), false},
      {"backquote in the path", upgrade_request(with_code("/`?")), false},
      {"bad UTF-8 in the path", upgrade_request(with_code("/\xff?")), false},
      {"bad UTF-8 in the query", upgrade_request(with_code("/?", "\xc3")), false},
      // Request line.
      {"POST", upgrade_request(with_code("/?"), kUpgradeHeaders, "POST"), false},
      {"get", upgrade_request(with_code("/?"), kUpgradeHeaders, "get"), false},
      {"HTTP/1.0", upgrade_request(with_code("/?"), kUpgradeHeaders, "GET", "HTTP/1.0"), false},
      {"HTTP/2.0", upgrade_request(with_code("/?"), kUpgradeHeaders, "GET", "HTTP/2.0"), false},
      {"two spaces", upgrade_request(with_code(" /?"), kUpgradeHeaders), false},
      // Upgrade headers.
      {"Connection lists more tokens",
       upgrade_request(with_code("/?"),
                       headers_with("Connection: Upgrade", "Connection: keep-alive, Upgrade")),
       true},
      {"Connection lists Upgrade first",
       upgrade_request(with_code("/?"),
                       headers_with("Connection: Upgrade", "Connection: Upgrade,close")),
       true},
      {"lower-case names and token",
       upgrade_request(
           with_code("/?"),
           "host: x\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
           "sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       true},
      {"Upgrade in mixed case",
       upgrade_request(with_code("/?"), headers_with("Upgrade: websocket", "Upgrade: WebSocket")),
       true},
      {"subprotocol and extension asked",
       upgrade_request(with_code("/?"), kUpgradeHeaders +
                                            "Sec-WebSocket-Protocol: chat\r\n"
                                            "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       true},
      {"Connection without Upgrade",
       upgrade_request(with_code("/?"),
                       headers_with("Connection: Upgrade", "Connection: keep-alive")),
       false},
      {"Connection with a byte above 0x7E",
       upgrade_request(with_code("/?"),
                       headers_with("Connection: Upgrade", "Connection: Upgrade, \xc3\xa9")),
       false},
      {"no Connection",
       upgrade_request(with_code("/?"), headers_with("Connection: Upgrade\r\n", "")), false},
      {"Upgrade not websocket",
       upgrade_request(with_code("/?"), headers_with("Upgrade: websocket", "Upgrade: h2c")), false},
      {"only the first Upgrade counts",
       upgrade_request(with_code("/?"),
                       headers_with("Upgrade: websocket", "Upgrade: h2c\r\nUpgrade: websocket")),
       false},
      {"version 8",
       upgrade_request(with_code("/?"),
                       headers_with("Sec-WebSocket-Version: 13", "Sec-WebSocket-Version: 8")),
       false},
      {"no key",
       upgrade_request(with_code("/?"),
                       headers_with("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "")),
       false},
      // Message syntax.
      {"bare line feeds",
       "GET /?" + std::string(kTestEntryCode) +
           " HTTP/1.1\nConnection: Upgrade\nUpgrade: websocket\n"
           "Sec-WebSocket-Version: 13\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\n\n",
       true},
      {"empty lines before the request", "\r\n\n" + upgrade_request(with_code("/?")), true},
      {"124 header lines", upgrade_request(with_code("/?"), pad124), true},
      {"125 header lines", upgrade_request(with_code("/?"), pad125), false},
      {"space before a colon",
       upgrade_request(with_code("/?"), headers_with("Upgrade: websocket", "Upgrade : websocket")),
       false},
      {"continued header line",
       upgrade_request(with_code("/?"), kUpgradeHeaders + "X-A: 1\r\n 2\r\n"), false},
      {"header name not a token", upgrade_request(with_code("/?"), kUpgradeHeaders + "X(A): 1\r\n"),
       false},
      {"control byte in a value",
       upgrade_request(with_code("/?"), kUpgradeHeaders + "X-A: 1\x01\r\n"), false},
      {"CR without LF", upgrade_request(with_code("/?"), kUpgradeHeaders + "X-A: 1\r2\r\n"), false},
      {"a frame in the same read",
       upgrade_request(with_code("/?")) +
           std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11),
       false},
      {"not HTTP at all", "\x16\x03\x01\x02\x00", false},
  };
  for (const Row& row : rows) {
    const Exchange exchange = run(row.bytes);
    if (row.admitted) {
      expect_admitted(exchange, row.name);
    } else {
      expect_refused(exchange, row.name);
    }
  }
}

// check_access_code looks only at the raw target: the code passes when it stands after the first
// '?' and before any '#', with any text around it, a second '?' included. An empty target, a query
// without the code, or a near miss by one character fails.
TEST(HandshakeTest, AccessCodeInTheRawQuery) {
  struct Row {
    std::string target;
    bool pass;
  };
  const Row rows[] = {
      {with_code("/?"), true},
      {with_code("/x?a=", "&b"), true},
      {with_code("/??"), true},
      {with_code("/?", "#"), true},
      {with_code("/#x?"), false},
      {with_code("/"), false},
      {with_code("/?#"), false},
      {"/?", false},
      {"/?ABCDEFGHIJKLMNOPQRSTUVWXYZ_", false},
      {"/?ABCDEFGHIJKLMNOPQRSTUVWXYZ+0", false},
      {"", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(check_access_code(row.target, kTestEntryCode), row.pass) << row.target;
}

// The origin form starting with '/', '*', host:port, and scheme forms starting with a letter are
// accepted; a bare host, 'mailto:someone' and a fragment after host:port are not. '<' and '>' are
// refused in a path or host, while a backquote in the query and anything in the fragment pass.
TEST(HandshakeTest, TargetForms) {
  struct Row {
    std::string_view target;
    bool valid;
  };
  const Row rows[] = {
      {"/", true},
      {"/a/b?c=d&e#f", true},
      {"/{x}|^\\?`'{}", true},
      {"*", true},
      {"example.com:443", true},
      {"http://example.com", true},
      {"https://user@[::1]:8443/p?q", true},
      {"", false},
      {"example.com", false},
      {"mailto:someone", false},
      {"http://exa<mple/", false},
      {"1http://host/", false},
      {"example.com:443#x", false},
      {"/p<", false},
      {"/p>", false},
      {"/?q`", true},
      {"/#<>\"`", true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(is_valid_request_target(row.target), row.valid) << row.target;
}

// Sequences of one to four bytes up to U+10FFFF pass; a lone continuation byte, overlong forms, an
// encoded surrogate, values above U+10FFFF, lead byte 0xF5, a truncated sequence and a bad
// continuation byte fail.
TEST(HandshakeTest, Utf8Validity) {
  struct Row {
    std::string_view bytes;
    bool valid;
  };
  const Row rows[] = {
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x94\xa5", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\x80", false},
      {"\xc0\x80", false},
      {"\xe0\x80\x80", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_valid_utf8(row.bytes), row.valid) << row.bytes;
}

// Every proper prefix, the empty one included, must be reported partial and never failed; only the
// whole head completes, with head_size covering all of it, and a header sent in mixed case is
// found by its lower-case name.
TEST(HandshakeTest, ParserReportsPartialRequests) {
  const std::string whole = upgrade_request(with_code("/?"));
  HttpRequest parsed;
  for (std::size_t size = 0; size < whole.size(); ++size) {
    ASSERT_EQ(parse_request(std::string_view(whole).substr(0, size), parsed), ParseStatus::kPartial)
        << size;
  }
  ASSERT_EQ(parse_request(whole, parsed), ParseStatus::kComplete);
  EXPECT_EQ(parsed.head_size, whole.size());
  EXPECT_EQ(parsed.method, "GET");
  EXPECT_EQ(parsed.target, with_code("/?"));
  EXPECT_EQ(parsed.header("sec-websocket-key"), std::optional<std::string_view>(kSampleKey));
}

}  // namespace
}  // namespace ps
