/*
 * Drives a real ExchangeClient against a local scripted HttpServer and checks what crosses the
 * wire: the request line and header fields, connection reuse, redirects, body framing, body size
 * limits and the overall time limit. Each test gives the server a handler that maps a recorded
 * request to a ScriptedReply, builds a client for the server's base URL through client_for, and
 * fetches with test::fetch_now. It then checks the result together with the requests and
 * connections the server recorded. Error texts are compared only by prefix, which places each
 * failure at the URL, request, body or reply-format stage.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <ostream>
#include <string>
#include <vector>

#include "feeds/exchange_client.h"
#include "support/exchange_fetch.h"
#include "support/http_server.h"
#include "support/proxy_environment.h"

namespace ps {
namespace {

using test::HeaderFields;
using test::HttpServer;
using test::ScriptedReply;
using ::testing::StartsWith;
using Kind = ScriptedReply::Kind;

// Seven elements, so the parser must skip the extra two; the one record has close 2.0 and the time
// checked below.
constexpr const char* kOneRow = R"([[1700000000000,"1.5","2.5","0.5","2.0","9",1]])";

class ExchangeRequestTest : public ::testing::Test {
 protected:
  // base_url overrides whatever the options held. A build failure is recorded without stopping the
  // test, and nullptr comes back in place of a client.
  std::shared_ptr<ExchangeClient> client_for(const std::string& base_url,
                                             ExchangeClientOptions options = {}) {
    options.base_url = base_url;
    Result<std::shared_ptr<ExchangeClient>> built = build_exchange_client(std::move(options));
    EXPECT_TRUE(built.ok()) << built.error().text;
    return built.ok() ? built.value() : nullptr;
  }

  test::ProxyEnvironment no_proxies_;  // the machine's proxy settings stay out
};

TEST_F(ExchangeRequestTest, SendsTheRequestLineAndOnlyTwoHeaderFields) {
  HttpServer server([](const auto&) { return ScriptedReply::ok("[]"); });
  auto client = client_for(server.base_url());
  // start 0 leaves startTime out of the first request, and start 42 puts startTime=43 in the
  // second, as the URL builder does.
  ASSERT_TRUE(test::fetch_now(*client, "BTCUSDT", 1000, 0).ok());
  ASSERT_TRUE(test::fetch_now(*client, "ETHUSDT", 100, 42).ok());

  const std::vector<test::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line,
            "GET /api/v3/klines?symbol=BTCUSDT&interval=5m&limit=1000 HTTP/1.1");
  EXPECT_EQ(requests[1].request_line,
            "GET /api/v3/klines?symbol=ETHUSDT&interval=5m&limit=100&startTime=43 HTTP/1.1");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  for (const auto& request : requests) {
    // Exactly these two fields in this order, with the port in Host and accept in lower case.
    EXPECT_EQ(request.fields, (HeaderFields{{"Host", host}, {"accept", "*/*"}}));
  }
}

TEST_F(ExchangeRequestTest, KeepsOneConnectionAcrossCalls) {
  HttpServer server([](const auto&) { return ScriptedReply::ok(kOneRow); });
  auto client = client_for(server.base_url());
  // Three fetches on one client must share connection 1.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::fetch_now(*client).ok());
  EXPECT_EQ(server.connections(), 1u);
  for (const auto& request : server.requests()) EXPECT_EQ(request.connection, 1u);
}

TEST_F(ExchangeRequestTest, OpensANewConnectionWhenTheServerClosedTheLast) {
  HttpServer server([](const auto&) {
    ScriptedReply reply = ScriptedReply::ok("[]");
    // close makes the server shut the connection after replying, so the second fetch needs a fresh
    // connection.
    reply.close = true;
    return reply;
  });
  auto client = client_for(server.base_url());
  ASSERT_TRUE(test::fetch_now(*client).ok());
  ASSERT_TRUE(test::fetch_now(*client).ok());
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(ExchangeRequestTest, UsesTheBodyWhateverTheStatus) {
  // The status line is ignored: a candle array in a 404, 500 or 503 reply still gives its record.
  for (int status : {200, 404, 500, 503}) {
    HttpServer server([status](const auto&) { return ScriptedReply::ok(kOneRow, status); });
    auto client = client_for(server.base_url());
    const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
    ASSERT_TRUE(fetched.ok()) << status << ": " << fetched.error().text;
    ASSERT_EQ(fetched->size(), 1u);
    EXPECT_EQ(fetched->front().time(), 1700000000000u);
    EXPECT_EQ(fetched->front().close(), 2.0);
  }
}

TEST_F(ExchangeRequestTest, RefusesAnObjectBodyWhateverTheStatus) {
  // A JSON object body is a format error even under 200, so an error status alone does not decide
  // the outcome.
  for (int status : {200, 400, 500}) {
    HttpServer server([status](const auto&) {
      return ScriptedReply::ok(R"({"code":-1121,"msg":"Invalid symbol."})", status);
    });
    auto client = client_for(server.base_url());
    const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
    ASSERT_FALSE(fetched.ok()) << status;
    EXPECT_THAT(fetched.error().text, StartsWith("reply format error: "));
  }
}

// Answers the candle request with a chain of `hops` redirects through
// /hop/1 ... /hop/<hops>, then with one row.
HttpServer::Handler redirect_chain(int hops, int status) {
  // The first request's target does not start with /hop/, so hop stays 0; if from_chars finds no
  // digits, hop also stays 0. With hops 10, targets 0 to 9 redirect onward and /hop/10 gets the
  // row: 11 requests.
  return [hops, status](const test::RecordedRequest& request) {
    int hop = 0;
    constexpr std::string_view kHop = "/hop/";
    if (std::string_view(request.target).starts_with(kHop)) {
      const std::string_view digits = std::string_view(request.target).substr(kHop.size());
      std::from_chars(digits.data(), digits.data() + digits.size(), hop);
    }
    if (hop < hops) return ScriptedReply::redirect("/hop/" + std::to_string(hop + 1), status);
    return ScriptedReply::ok(kOneRow);
  };
}

TEST_F(ExchangeRequestTest, FollowsTenRedirectsInARow) {
  // 303 and 307/308 are followed alike, each leading to a GET.
  for (int status : {301, 302, 303, 307, 308}) {
    HttpServer server(redirect_chain(10, status));
    auto client = client_for(server.base_url());
    const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
    ASSERT_TRUE(fetched.ok()) << status << ": " << fetched.error().text;
    EXPECT_EQ(fetched->size(), 1u);
    const std::vector<test::RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 11u);
    EXPECT_EQ(requests.back().request_line, "GET /hop/10 HTTP/1.1");
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // After ten hops the last request still carries only Host and accept, with Host unchanged.
    EXPECT_EQ(requests.back().fields, (HeaderFields{{"Host", host}, {"accept", "*/*"}}));
  }
}

TEST_F(ExchangeRequestTest, FailsTheRequestOnAnEleventhRedirect) {
  // With 11 hops the chain would need a twelfth request; the client stops after the eleventh
  // reply.
  HttpServer server(redirect_chain(11, 302));
  auto client = client_for(server.base_url());
  const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
  ASSERT_FALSE(fetched.ok());
  EXPECT_THAT(fetched.error().text, StartsWith("request error: "));
  EXPECT_EQ(server.requests().size(), 11u);  // the eleventh location is not asked for
}

TEST_F(ExchangeRequestTest, FollowsARedirectToAnotherServer) {
  // target is built first so that it is destroyed after first, whose handler holds a reference to
  // it.
  HttpServer target([](const auto&) { return ScriptedReply::ok(kOneRow); });
  HttpServer first([&](const auto&) { return ScriptedReply::redirect(target.base_url() + "/x"); });
  auto client = client_for(first.base_url());
  ASSERT_TRUE(test::fetch_now(*client).ok());
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].request_line, "GET /x HTTP/1.1");
}

TEST_F(ExchangeRequestTest, SendsNothingForABadUrl) {
  HttpServer server([](const auto&) { return ScriptedReply::ok("[]"); });
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  // A base with ftp, one with no scheme and an empty one. client_for expects each to build; the
  // fetch then fails before any connection is made.
  for (const std::string& base : {"ftp://" + authority, authority, std::string()}) {
    auto client = client_for(base);
    const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
    ASSERT_FALSE(fetched.ok()) << base;
    EXPECT_THAT(fetched.error().text, StartsWith("URL error: ")) << base;
  }
  EXPECT_EQ(server.connections(), 0u);
}

struct TransportCase {
  const char* name;
  ScriptedReply reply;
  // Checked only as a prefix, so transport detail may follow it.
  const char* error;  // prefix of the error text; null for success
};

void PrintTo(const TransportCase& c, std::ostream* os) {
  *os << c.name;
}

// The bytes are sent verbatim, status line and headers included, so malformed heads can be
// scripted.
ScriptedReply raw(std::string bytes) { return ScriptedReply::of(Kind::kRaw, std::move(bytes)); }

std::string chunk(const std::string& data) {
  char size[16];
  // The chunk size line is hexadecimal: 20 data bytes give "14".
  const auto end = std::to_chars(size, size + sizeof size, data.size(), 16).ptr;
  return std::string(size, end) + "\r\n" + data + "\r\n";
}

// Keeps the fixture's client_for and proxy isolation while taking a TransportCase parameter.
class ExchangeTransport : public ExchangeRequestTest,
                          public ::testing::WithParamInterface<TransportCase> {};

TEST_P(ExchangeTransport, ReadsTheBodyWholeOrFails) {
  const ScriptedReply reply = GetParam().reply;
  HttpServer server([reply](const auto&) { return reply; });
  auto client = client_for(server.base_url());
  const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
  if (GetParam().error == nullptr) {
    ASSERT_TRUE(fetched.ok()) << fetched.error().text;
    EXPECT_EQ(fetched->size(), 1u);
  } else {
    ASSERT_FALSE(fetched.ok());
    EXPECT_THAT(fetched.error().text, StartsWith(GetParam().error));
  }
}

// Chunked splits the body at byte 20 and ends with a trailer field. EndedByClose has no length, so
// the body runs until the close. A failure before a full head gives "request error: " and one
// after it gives "body error: ". "zz" is not a hex size, and ChunksEndedEarly declares 0x20, which
// is 32 bytes, then sends 2.
INSTANTIATE_TEST_SUITE_P(
    Replies, ExchangeTransport,
    ::testing::Values(
        TransportCase{"Chunked",
                      raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          chunk(std::string(kOneRow).substr(0, 20)) +
                          chunk(std::string(kOneRow).substr(20)) + "0\r\nTrailer: x\r\n\r\n"),
                      nullptr},
        TransportCase{"EndedByClose", raw(std::string("HTTP/1.1 200 OK\r\n\r\n") + kOneRow),
                      nullptr},
        TransportCase{"ResetBeforeTheHead", ScriptedReply::of(Kind::kReset), "request error: "},
        TransportCase{"ClosedWithoutAReply", raw(""), "request error: "},
        TransportCase{"MalformedHead", raw("HTTP/1.1 abc\r\n\r\n[]"), "request error: "},
        TransportCase{"NotHttp", raw("SSH-2.0-OpenSSH_9.2\r\n"), "request error: "},
        TransportCase{"TruncatedBody", ScriptedReply::of(Kind::kTruncated, "[[1,"),
                      "body error: "},
        TransportCase{"ResetInTheBody", ScriptedReply::of(Kind::kResetInBody, "[[1,"),
                      "body error: "},
        TransportCase{"BrokenChunks",
                      raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\nzz\r\n"),
                      "body error: "},
        TransportCase{"ChunksEndedEarly",
                      raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n[]"),
                      "body error: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeRequestTest, FailsTheRequestWhenNothingListens) {
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    // Port 0 has the system pick a free port; the acceptor closes at the end of the block, so the
    // port then has no listener.
    boost::asio::ip::tcp::acceptor probe(
        io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto client = client_for("http://127.0.0.1:" + std::to_string(port));
  const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
  ASSERT_FALSE(fetched.ok());
  EXPECT_THAT(fetched.error().text, StartsWith("request error: "));
}

TEST_F(ExchangeRequestTest, LimitsTheBody) {
  HttpServer server([](const test::RecordedRequest& request) {
    // The handler picks the body size from the limit in the query, so one client can fetch a body
    // at the limit and one just above it.
    const std::size_t size = request.target.ends_with("limit=1001") ? 1001 : 1000;
    return ScriptedReply::ok(test::padded_array(size));
  });
  ExchangeClientOptions options;
  // The limit is inclusive: a 1000-byte body passes and 1001 bytes fails as a body error.
  options.max_body_bytes = 1000;
  auto client = client_for(server.base_url(), options);
  const Result<std::vector<Candle>> at_limit = test::fetch_now(*client, "BTCUSDT", 1000);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().text;
  EXPECT_TRUE(at_limit->empty());
  const Result<std::vector<Candle>> above = test::fetch_now(*client, "BTCUSDT", 1001);
  ASSERT_FALSE(above.ok());
  EXPECT_THAT(above.error().text, StartsWith("body error: "));
}

TEST_F(ExchangeRequestTest, RefusesABodyAboveSixteenMebibytesByDefault) {
  // 16 MiB, 16777216 bytes, is the default cap when max_body_bytes is not set; exactly that size
  // passes and one byte more fails.
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  HttpServer server([](const test::RecordedRequest& request) {
    const bool above = request.target.ends_with("limit=2");
    return ScriptedReply::ok(test::padded_array(above ? kLimit + 1 : kLimit));
  });
  auto client = client_for(server.base_url());
  const Result<std::vector<Candle>> at_limit = test::fetch_now(*client, "BTCUSDT", 1);
  EXPECT_TRUE(at_limit.ok()) << at_limit.error().text;
  const Result<std::vector<Candle>> above = test::fetch_now(*client, "BTCUSDT", 2);
  ASSERT_FALSE(above.ok());
  EXPECT_THAT(above.error().text, StartsWith("body error: "));
}

TEST_F(ExchangeRequestTest, BoundsTheWholeRequestInTime) {
  struct Case {
    ScriptedReply reply;
    const char* error;
  };
  // The head comes at once and the body would take about ten seconds, so a
  // limit of two seconds ends the dribble in its body even on a slow machine.
  ScriptedReply dribble = ScriptedReply::of(Kind::kDribble, kOneRow);
  dribble.pause = std::chrono::milliseconds(200);
  // The hang never sends a head, so it fails as a request error; the dribble fails once its head
  // is in, as a body error. Both texts must mention Timeout.
  for (const Case& c : {Case{ScriptedReply::of(Kind::kHang), "request error: "},
                        Case{dribble, "body error: "}}) {
    // c is captured by reference; the server is destroyed at the end of each iteration, before c
    // moves on.
    HttpServer server([&c](const auto&) { return c.reply; });
    ExchangeClientOptions options;
    options.request_timeout = std::chrono::seconds(2);
    auto client = client_for(server.base_url(), options);
    const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
    ASSERT_FALSE(fetched.ok());
    EXPECT_THAT(fetched.error().text, StartsWith(c.error));
    EXPECT_THAT(fetched.error().text, ::testing::HasSubstr("Timeout"));
  }
}

}  // namespace
}  // namespace ps
