/*
 * Checks how the exchange client picks a proxy from environment variables, first as a pure
 * function over a table of environments and then end to end against loopback servers. The table
 * cases call choose_proxy with a lookup that reads only the case's map. The fixture tests build a
 * real client against a TLS server whose certificate comes from a suite-wide test authority, set
 * variables through environment_, and fetch once. Whether the proxy was used is judged only by
 * whether the CONNECT proxy recorded a request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "feeds/exchange_client.h"
#include "feeds/proxy_settings.h"
#include "support/connect_proxy.h"
#include "support/exchange_fetch.h"
#include "support/http_server.h"
#include "support/proxy_environment.h"
#include "support/test_certificates.h"

namespace ps {
namespace {

using test::ConnectProxy;
using test::HttpServer;
using test::ScriptedReply;
using ::testing::StartsWith;

// Every request to the server gets this single row, so a fetch succeeds whether it goes direct or
// through the proxy.
constexpr const char* kOneRow = R"([[1700000000000,"1.5","2.5","0.5","2.0"]])";

// proxy and no_proxy are the expected results; an empty string means none was chosen.
struct ChoiceCase {
  const char* name;
  const char* base_url;
  std::map<std::string, std::string> environment;
  const char* proxy;
  const char* no_proxy;
};

// Lets gtest print a failing case by its name.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.name;
}

class ProxyChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ProxyChoice, FollowsTheVariablesInOrder) {
  const auto& environment = GetParam().environment;
  const ProxySettings chosen =
      choose_proxy(GetParam().base_url, [&](const char* name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
      });
  EXPECT_EQ(chosen.proxy, GetParam().proxy);
  EXPECT_EQ(chosen.no_proxy, GetParam().no_proxy);
}

const char* const kHttps = "https://exchange.invalid";
const char* const kHttp = "http://exchange.invalid";

// The rows fix the order. For an https base: HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy, and
// the HTTP pair is never used. For an http base: HTTP_PROXY, http_proxy, then the ALL pair, and
// the HTTPS pair is never used. For example, https_proxy=b with ALL_PROXY=c gives b. The scheme is
// matched regardless of case, NO_PROXY beats no_proxy, and any REQUEST_METHOD, even empty,
// disables every proxy.
INSTANTIATE_TEST_SUITE_P(
    Environment, ProxyChoice,
    ::testing::Values(
        ChoiceCase{"None", kHttps, {}, "", ""},
        ChoiceCase{"HttpsUpper", kHttps, {{"HTTPS_PROXY", "a"}}, "a", ""},
        ChoiceCase{"HttpsLower", kHttps, {{"https_proxy", "b"}}, "b", ""},
        ChoiceCase{"HttpsUpperWins", kHttps, {{"HTTPS_PROXY", "a"}, {"https_proxy", "b"}}, "a", ""},
        ChoiceCase{"AllUpper", kHttps, {{"ALL_PROXY", "c"}}, "c", ""},
        ChoiceCase{"AllLower", kHttps, {{"all_proxy", "d"}}, "d", ""},
        ChoiceCase{"AllUpperWins", kHttps, {{"ALL_PROXY", "c"}, {"all_proxy", "d"}}, "c", ""},
        ChoiceCase{"HttpsPairBeforeAll", kHttps, {{"https_proxy", "b"}, {"ALL_PROXY", "c"}}, "b", ""},
        ChoiceCase{"HttpPairNotForHttps", kHttps, {{"HTTP_PROXY", "e"}, {"http_proxy", "f"}}, "", ""},
        ChoiceCase{"HttpBaseHttpUpper", kHttp, {{"HTTP_PROXY", "e"}, {"HTTPS_PROXY", "a"}}, "e", ""},
        ChoiceCase{"HttpBaseHttpLower", kHttp, {{"http_proxy", "f"}}, "f", ""},
        ChoiceCase{"HttpBaseHttpUpperWins", kHttp, {{"HTTP_PROXY", "e"}, {"http_proxy", "f"}}, "e", ""},
        ChoiceCase{"HttpBaseThenAll", kHttp, {{"HTTPS_PROXY", "a"}, {"ALL_PROXY", "c"}}, "c", ""},
        ChoiceCase{"HttpBaseUpperScheme", "HTTP://exchange.invalid", {{"HTTP_PROXY", "e"}}, "e", ""},
        ChoiceCase{"NoProxyUpperWins", kHttps,
                   {{"HTTPS_PROXY", "a"}, {"NO_PROXY", "x"}, {"no_proxy", "y"}}, "a", "x"},
        ChoiceCase{"NoProxyLower", kHttps, {{"HTTPS_PROXY", "a"}, {"no_proxy", "y,z"}}, "a", "y,z"},
        ChoiceCase{"EmptyCountsAsUnset", kHttps, {{"HTTPS_PROXY", ""}, {"https_proxy", "b"}}, "b", ""},
        ChoiceCase{"RequestMethodIgnoresAll", kHttps,
                   {{"HTTPS_PROXY", "a"}, {"ALL_PROXY", "c"}, {"REQUEST_METHOD", "GET"}}, "", ""},
        ChoiceCase{"RequestMethodSetButEmpty", kHttps,
                   {{"HTTPS_PROXY", "a"}, {"REQUEST_METHOD", ""}}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A loopback port on which nothing listens.
std::string dead_proxy_url() {
  boost::asio::io_context io;
  // Port 0 makes the system assign a free port; the acceptor closes when the function returns, so
  // later connections to that port are refused.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
}

class ExchangeProxyTest : public ::testing::Test {
 protected:
  // One authority serves the whole suite; each SetUp issues a fresh certificate from it.
  static void SetUpTestSuite() { ca_ = new test::TestCertificateAuthority("proxy test root"); }
  static void TearDownTestSuite() { delete ca_; }

  void SetUp() override {
    const test::IssuedCertificate issued = ca_->issue("IP:127.0.0.1");
    server_ = std::make_unique<HttpServer>(
        [](const auto&) { return ScriptedReply::ok(kOneRow); },
        test::TlsServerOptions{issued.cert_pem, issued.key_pem});
  }

  std::shared_ptr<ExchangeClient> build(const std::string& base_url) {
    Result<std::shared_ptr<ExchangeClient>> built =
        build_exchange_client(test::exchange_options(base_url, ca_->cert_pem()));
    // On failure this records a non-fatal failure and returns nullptr.
    EXPECT_TRUE(built.ok()) << built.error().text;
    return built.ok() ? built.value() : nullptr;
  }

  // Fetches once from the TLS server and tells whether it went through the
  // proxy.
  bool fetched_through_proxy() {
    auto client = build(server_->base_url());
    const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
    EXPECT_TRUE(fetched.ok()) << fetched.error().text;
    // The server must see exactly one request either way; only the proxy's record tells the two
    // paths apart.
    EXPECT_EQ(server_->requests().size(), 1u);
    return !proxy_.requests().empty();
  }

  std::string tunnel_line() const {
    // HTTPS through a proxy opens a tunnel to the server's host and port, so this is the only line
    // the proxy sees.
    return "CONNECT 127.0.0.1:" + std::to_string(server_->port()) + " HTTP/1.1";
  }

  static test::TestCertificateAuthority* ca_;
  test::ProxyEnvironment environment_;
  ConnectProxy proxy_;
  std::unique_ptr<HttpServer> server_;
};

test::TestCertificateAuthority* ExchangeProxyTest::ca_ = nullptr;

TEST_F(ExchangeProxyTest, TunnelsHttpsThroughTheProxyWithConnect) {
  environment_.set("HTTPS_PROXY", proxy_.url());
  ASSERT_TRUE(fetched_through_proxy());
  const std::vector<test::RecordedRequest> asked = proxy_.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].request_line, tunnel_line());
  // Inside the tunnel the exchange sees the same request as without a proxy.
  const test::RecordedRequest request = server_->requests().at(0);
  EXPECT_EQ(request.request_line,
            "GET /api/v3/klines?symbol=BTCUSDT&interval=5m&limit=1000 HTTP/1.1");
  EXPECT_EQ(request.fields,
            (test::HeaderFields{{"Host", "127.0.0.1:" + std::to_string(server_->port())},
                                {"accept", "*/*"}}));
}

TEST_F(ExchangeProxyTest, TakesTheUpperCaseVariableFirst) {
  environment_.set("HTTPS_PROXY", proxy_.url());
  // Only the upper-case variable points at a live proxy, so a successful proxied fetch shows it
  // was preferred.
  environment_.set("https_proxy", dead_proxy_url());
  EXPECT_TRUE(fetched_through_proxy());
}

TEST_F(ExchangeProxyTest, FallsBackOnAllProxy) {
  // The dead HTTP_PROXY would break the fetch if it were used for this https base.
  environment_.set("HTTP_PROXY", dead_proxy_url());  // for http bases only
  environment_.set("all_proxy", proxy_.url());
  EXPECT_TRUE(fetched_through_proxy());
  EXPECT_EQ(proxy_.requests().at(0).request_line, tunnel_line());
}

TEST_F(ExchangeProxyTest, ReachesNoProxyHostsDirectly) {
  environment_.set("HTTPS_PROXY", proxy_.url());
  environment_.set("NO_PROXY", "exchange.invalid,127.0.0.1");
  EXPECT_FALSE(fetched_through_proxy());
}

TEST_F(ExchangeProxyTest, IgnoresEveryProxyVariableWhenRequestMethodIsSet) {
  environment_.set("HTTPS_PROXY", proxy_.url());
  environment_.set("ALL_PROXY", proxy_.url());
  environment_.set("REQUEST_METHOD", "GET");
  EXPECT_FALSE(fetched_through_proxy());
}

TEST_F(ExchangeProxyTest, ReadsTheEnvironmentOnlyWhenBuilt) {
  // direct is built with no proxy variable set.
  auto direct = build(server_->base_url());
  environment_.set("HTTPS_PROXY", dead_proxy_url());
  ASSERT_TRUE(test::fetch_now(*direct).ok());  // curl's own reading would use the dead proxy

  environment_.set("HTTPS_PROXY", proxy_.url());
  auto proxied = build(server_->base_url());
  // Pointing the variable at a dead port after building leaves proxied working, so the client kept
  // the URL it read when built.
  environment_.set("HTTPS_PROXY", dead_proxy_url());
  ASSERT_TRUE(test::fetch_now(*proxied).ok());
  EXPECT_EQ(proxy_.requests().size(), 1u);
}

TEST_F(ExchangeProxyTest, FailsTheRequestWhenTheProxyIsDown) {
  environment_.set("HTTPS_PROXY", dead_proxy_url());
  auto client = build(server_->base_url());
  const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
  ASSERT_FALSE(fetched.ok());
  EXPECT_THAT(fetched.error().text, StartsWith("request error: "));
  // The tunnel never opened, so nothing reached the server.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ExchangeProxyTest, SendsAnHttpBaseToTheHttpProxy) {
  // A server without TLS, for an http base.
  HttpServer plain([](const auto&) { return ScriptedReply::ok(kOneRow); });
  environment_.set("HTTP_PROXY", proxy_.url());
  environment_.set("HTTPS_PROXY", dead_proxy_url());
  auto client = build(plain.base_url());
  const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
  ASSERT_TRUE(fetched.ok()) << fetched.error().text;
  ASSERT_EQ(proxy_.requests().size(), 1u);
  EXPECT_EQ(proxy_.requests()[0].request_line,
            "GET " + plain.base_url() +
                "/api/v3/klines?symbol=BTCUSDT&interval=5m&limit=1000 HTTP/1.1");
  EXPECT_EQ(plain.requests().size(), 1u);
}

}  // namespace
}  // namespace ps
