#include "server/handshake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "server/http_request.h"
#include "support/tcp_probe.h"

namespace ps {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_0";
constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAnswer =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "connection: Upgrade\r\n"
    "upgrade: websocket\r\n"
    "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "\r\n";

const std::string kDefaultHeaders =
    "Host: 127.0.0.1\r\n"
    "Connection: Upgrade\r\n"
    "Upgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

std::string request(std::string_view target, const std::string& headers = kDefaultHeaders,
                    std::string_view request_line_start = "GET ",
                    std::string_view version = "HTTP/1.1") {
  std::string out(request_line_start);
  out.append(target).append(" ").append(version).append("\r\n");
  out.append(headers).append("\r\n");
  return out;
}

std::string with_code(std::string_view before, std::string_view after = "") {
  return std::string(before) + std::string(kCode) + std::string(after);
}

// A listener on 127.0.0.1 that runs upgrade_connection on the one socket it
// accepts, on its own single thread, and reports the outcome.
class HandshakeServer {
 public:
  explicit HandshakeServer(std::chrono::steady_clock::duration timeout = HANDSHAKE_TIMEOUT)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), socket_(io_) {
    asio::co_spawn(io_, serve(timeout), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HandshakeServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The handshake's outcome, waiting a bounded time for it.
  std::optional<bool> outcome(std::chrono::milliseconds wait = 5000ms) {
    if (outcome_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return outcome_.get();
  }
  bool finished() { return outcome_.wait_for(0ms) == std::future_status::ready; }

  // Bytes the handshake has taken off the socket so far; nullopt once it ended.
  std::optional<std::uint64_t> bytes_read() {
    std::promise<std::optional<std::uint64_t>> answer;
    asio::post(io_, [&] {
      if (!accepted_) {
        answer.set_value(0);
      } else if (!socket_.is_open() || finished()) {
        answer.set_value(std::nullopt);
      } else {
        answer.set_value(test::tcp_bytes_read_by_owner(socket_.native_handle()));
      }
    });
    return answer.get_future().get();
  }

 private:
  asio::awaitable<void> serve(std::chrono::steady_clock::duration timeout) {
    socket_ = co_await acceptor_.async_accept(asio::use_awaitable);
    accepted_ = true;
    const bool upgraded = co_await upgrade_connection(socket_, kCode, timeout);
    EXPECT_EQ(socket_.is_open(), upgraded);
    promise_.set_value(upgraded);
    socket_.close();
  }

  asio::io_context io_;
  // Keeps the thread serving probes after the handshake has ended.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  bool accepted_ = false;  // touched on the server's thread only
  std::promise<bool> promise_;
  std::shared_future<bool> outcome_ = promise_.get_future().share();
  std::thread thread_;
};

// A plain blocking client socket: what arrives is exactly what the server wrote.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
    timeval limit{5, 0};  // keeps a test bounded if the server never closes
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Everything the server sends until it closes the connection.
  std::string receive_until_closed() {
    std::string out;
    char buffer[1024];
    for (;;) {
      boost::system::error_code error;
      std::size_t size = socket_.read_some(asio::buffer(buffer), error);
      out.append(buffer, size);
      if (error) break;
    }
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

struct Exchange {
  std::optional<bool> outcome;
  std::string received;
};

Exchange run(std::string_view bytes) {
  HandshakeServer server;
  RawClient client(server.port());
  client.send(bytes);
  Exchange result;
  result.received = client.receive_until_closed();
  result.outcome = server.outcome();
  return result;
}

void expect_admitted(const Exchange& exchange, const std::string& name) {
  EXPECT_EQ(exchange.outcome, std::optional<bool>(true)) << name;
  EXPECT_EQ(exchange.received, kAnswer) << name;
}

void expect_refused(const Exchange& exchange, const std::string& name) {
  EXPECT_EQ(exchange.outcome, std::optional<bool>(false)) << name;
  EXPECT_EQ(exchange.received, "") << name;
}

std::string headers_with(std::string_view replace, std::string_view by) {
  std::string headers = kDefaultHeaders;
  const std::size_t at = headers.find(replace);
  headers.replace(at, replace.size(), by);
  return headers;
}

std::string padding_headers(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-Pad-" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(HandshakeTest, AnswerIsExactly129Bytes) {
  EXPECT_EQ(kAnswer.size(), 129u);
  EXPECT_EQ(websocket_accept(kSampleKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  expect_admitted(run(request(with_code("/?"))), "plain");
}

TEST(HandshakeTest, RequestsOverLoopback) {
  struct Row {
    const char* name;
    std::string bytes;
    bool admitted;
  };
  const std::string pad124 = kDefaultHeaders + padding_headers(124 - 5);
  const std::string pad125 = kDefaultHeaders + padding_headers(125 - 5);
  const Row rows[] = {
      // Where the code stands.
      {"query is the code", request(with_code("/?")), true},
      {"code as a parameter", request(with_code("/?token=")), true},
      {"code after other parameters", request(with_code("/?a=1&b=2&code=", "&c=3")), true},
      {"letters around the code", request(with_code("/?xy", "z")), true},
      {"path of one segment", request(with_code("/prices?")), true},
      {"path of several segments", request(with_code("/a/b/c?k=")), true},
      {"fragment after the query", request(with_code("/?", "#top")), true},
      {"absolute form", request(with_code("http://127.0.0.1:9001/feed?")), true},
      {"absolute form without a path", request(with_code("ws://host?")), true},
      {"UTF-8 in the path", request(with_code("/caf\xc3\xa9?")), true},
      {"bad UTF-8 only in the fragment", request(with_code("/?", "#\xff")), true},
      {"code in the path only", request(with_code("/")), false},
      {"empty query", request(with_code("/", "?")), false},
      {"code in the fragment only", request(with_code("/?#")), false},
      {"hash before the question mark", request(with_code("/#?")), false},
      {"one letter in lower case", request("/?aBCDEFGHIJKLMNOPQRSTUVWXYZ_0"), false},
      {"escaped underscore", request("/?ABCDEFGHIJKLMNOPQRSTUVWXYZ%5F0"), false},
      {"double quote in the query", request(with_code("/?", "\"")), false},
      {"less-than in the query", request(with_code("/?<")), false},
      {"greater-than in the query", request(with_code("/?", ">")), false},
      {"backquote in the path", request(with_code("/`?")), false},
      {"bad UTF-8 in the path", request(with_code("/\xff?")), false},
      {"bad UTF-8 in the query", request(with_code("/?", "\xc3")), false},
      // Request line.
      {"POST", request(with_code("/?"), kDefaultHeaders, "POST "), false},
      {"get", request(with_code("/?"), kDefaultHeaders, "get "), false},
      {"HTTP/1.0", request(with_code("/?"), kDefaultHeaders, "GET ", "HTTP/1.0"), false},
      {"HTTP/2.0", request(with_code("/?"), kDefaultHeaders, "GET ", "HTTP/2.0"), false},
      {"two spaces", request(with_code(" /?"), kDefaultHeaders), false},
      // Upgrade headers.
      {"Connection lists more tokens",
       request(with_code("/?"), headers_with("Connection: Upgrade", "Connection: keep-alive, Upgrade")),
       true},
      {"Connection lists Upgrade first",
       request(with_code("/?"), headers_with("Connection: Upgrade", "Connection: Upgrade,close")), true},
      {"lower-case names and token",
       request(with_code("/?"),
               "host: x\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
               "sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       true},
      {"Upgrade in mixed case",
       request(with_code("/?"), headers_with("Upgrade: websocket", "Upgrade: WebSocket")), true},
      {"subprotocol and extension asked",
       request(with_code("/?"), kDefaultHeaders +
                                    "Sec-WebSocket-Protocol: chat\r\n"
                                    "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       true},
      {"Connection without Upgrade",
       request(with_code("/?"), headers_with("Connection: Upgrade", "Connection: keep-alive")), false},
      {"Connection with a byte above 0x7E",
       request(with_code("/?"), headers_with("Connection: Upgrade", "Connection: Upgrade, \xc3\xa9")),
       false},
      {"no Connection", request(with_code("/?"), headers_with("Connection: Upgrade\r\n", "")), false},
      {"Upgrade not websocket",
       request(with_code("/?"), headers_with("Upgrade: websocket", "Upgrade: h2c")), false},
      {"only the first Upgrade counts",
       request(with_code("/?"),
               headers_with("Upgrade: websocket", "Upgrade: h2c\r\nUpgrade: websocket")),
       false},
      {"version 8",
       request(with_code("/?"), headers_with("Sec-WebSocket-Version: 13", "Sec-WebSocket-Version: 8")),
       false},
      {"no key",
       request(with_code("/?"), headers_with("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "")),
       false},
      // Message syntax.
      {"bare line feeds",
       "GET /?" + std::string(kCode) +
           " HTTP/1.1\nConnection: Upgrade\nUpgrade: websocket\n"
           "Sec-WebSocket-Version: 13\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\n\n",
       true},
      {"empty lines before the request", "\r\n\n" + request(with_code("/?")), true},
      {"124 header lines", request(with_code("/?"), pad124), true},
      {"125 header lines", request(with_code("/?"), pad125), false},
      {"space before a colon",
       request(with_code("/?"), headers_with("Upgrade: websocket", "Upgrade : websocket")), false},
      {"continued header line", request(with_code("/?"), kDefaultHeaders + "X-A: 1\r\n 2\r\n"), false},
      {"header name not a token", request(with_code("/?"), kDefaultHeaders + "X(A): 1\r\n"), false},
      {"control byte in a value", request(with_code("/?"), kDefaultHeaders + "X-A: 1\x01\r\n"), false},
      {"CR without LF", request(with_code("/?"), kDefaultHeaders + "X-A: 1\r2\r\n"), false},
      {"a frame in the same read",
       request(with_code("/?")) + std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11),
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

TEST(HandshakeTest, EndOfStreamBeforeTheRequestIsComplete) {
  HandshakeServer server;
  {
    RawClient client(server.port());
    client.send("GET /?");
  }
  EXPECT_EQ(server.outcome(), std::optional<bool>(false));
}

// Sends `chunks` one read at a time: each only once the handshake has taken
// every byte before it off the socket.
void send_read_by_read(HandshakeServer& server, RawClient& client,
                       const std::vector<std::string>& chunks, std::size_t count) {
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < count; ++i) {
    client.send(chunks[i]);
    sent += chunks[i].size();
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const auto taken = server.bytes_read();
      ASSERT_TRUE(taken) << "handshake ended after chunk " << i;
      if (*taken >= sent) break;
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
      std::this_thread::sleep_for(50us);
    }
  }
}

std::vector<std::string> split(const std::string& bytes, std::size_t size) {
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < bytes.size(); at += size) chunks.push_back(bytes.substr(at, size));
  return chunks;
}

TEST(HandshakeTest, OneBytePerReadFailsAtThe65thRead) {
  const std::vector<std::string> bytes = split(request(with_code("/?")), 1);
  ASSERT_GT(bytes.size(), 65u);
  HandshakeServer server;
  RawClient client(server.port());
  send_read_by_read(server, client, bytes, 64);
  EXPECT_FALSE(server.finished());
  client.send(bytes[64]);
  EXPECT_EQ(server.outcome(), std::optional<bool>(false));
  EXPECT_EQ(client.receive_until_closed(), "");
}

// A request of exactly `size` bytes, padded with one long header value.
std::string request_of_size(std::size_t size) {
  const std::string bare = request(with_code("/?"), kDefaultHeaders + "X-Pad: \r\n");
  return request(with_code("/?"), kDefaultHeaders + "X-Pad: " +
                                      std::string(size - bare.size(), 'p') + "\r\n");
}

TEST(HandshakeTest, SixtyFourKibibytesInReadsOf128BytesAreReadWhole) {
  const std::string bytes = request_of_size(HANDSHAKE_MAX_BYTES);
  ASSERT_EQ(bytes.size(), 65536u);
  const std::vector<std::string> chunks = split(bytes, HANDSHAKE_MIN_AVERAGE_READ);
  ASSERT_EQ(chunks.size(), HANDSHAKE_MAX_READS);
  HandshakeServer server;
  RawClient client(server.port());
  send_read_by_read(server, client, chunks, chunks.size() - 1);
  client.send(chunks.back());
  EXPECT_EQ(server.outcome(), std::optional<bool>(true));
  EXPECT_EQ(client.receive_until_closed(), kAnswer);
}

TEST(HandshakeTest, OneByteOverTheLimitIsRefused) {
  expect_admitted(run(request_of_size(HANDSHAKE_MAX_BYTES)), "65536 bytes at once");
  expect_refused(run(request_of_size(HANDSHAKE_MAX_BYTES + 1)), "65537 bytes at once");
}

TEST(HandshakeTest, DeadlineClosesASilentClient) {
  for (const std::string_view sent : {std::string_view(""), std::string_view("GET /?AB")}) {
    HandshakeServer server(100ms);
    RawClient client(server.port());
    if (!sent.empty()) client.send(sent);
    EXPECT_EQ(client.receive_until_closed(), "") << sent;
    EXPECT_EQ(server.outcome(), std::optional<bool>(false)) << sent;
  }
}

// Many handshakes at once on a pool of threads: each ends on its own, the
// admitted ones with the answer, the silent ones at their deadline.
TEST(HandshakeTest, ConcurrentHandshakesOnSeveralThreads) {
  constexpr int kClients = 48;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<int> admitted{0};
  std::atomic<int> refused{0};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kClients; ++i) {
          auto socket = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
          asio::co_spawn(
              io,
              [&, socket]() -> asio::awaitable<void> {
                const bool upgraded = co_await upgrade_connection(*socket, kCode, 300ms);
                (upgraded ? admitted : refused).fetch_add(1);
              },
              asio::detached);
        }
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(acceptor.local_endpoint().port()));
    if (i % 2 == 0) clients.back()->send(request(with_code("/?")));
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(clients[i]->receive_until_closed(), i % 2 == 0 ? kAnswer : "") << i;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), kClients / 2);
  EXPECT_EQ(refused.load(), kClients / 2);
}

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
  for (const Row& row : rows) EXPECT_EQ(check_access_code(row.target, kCode), row.pass) << row.target;
}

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
  for (const Row& row : rows) EXPECT_EQ(is_valid_request_target(row.target), row.valid) << row.target;
}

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

TEST(HandshakeTest, ParserReportsPartialRequests) {
  const std::string whole = request(with_code("/?"));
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
