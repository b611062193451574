/*
 * Runs the client against local HTTPS servers whose certificates come from test authorities. It
 * checks that the client verifies the server only against the roots handed in, offers TLS 1.3 and
 * 1.2 with the single ALPN protocol http/1.1, sends the host as the server name, reuses one TLS
 * connection, and never follows a redirect from HTTPS to plain HTTP. Two authorities are created
 * once for the suite. server_for issues a fresh certificate for each server, and the server
 * records every handshake alongside its requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "feeds/exchange_client.h"
#include "support/exchange_fetch.h"
#include "support/http_server.h"
#include "support/proxy_environment.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace ps {
namespace {

using test::HttpServer;
using test::ScriptedReply;
using test::TestCertificateAuthority;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Five elements, which is the minimum row the parser accepts, giving one record.
constexpr const char* kOneRow = R"([[1700000000000,"1.5","2.5","0.5","2.0"]])";

class ExchangeTlsTest : public ::testing::Test {
 protected:
  // Both authorities live from here until TearDownTestSuite deletes them, so every test in the
  // suite sees the same two roots.
  static void SetUpTestSuite() {
    ca_ = new TestCertificateAuthority("exchange test root");
    other_ca_ = new TestCertificateAuthority("another test root");
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_ca_;
  }

  static std::unique_ptr<HttpServer> server_for(
      const std::string& names, int max_version = 0,
      HttpServer::Handler handler = [](const auto&) { return ScriptedReply::ok(kOneRow); }) {
    const test::IssuedCertificate issued = ca_->issue(names);
    return std::make_unique<HttpServer>(
        std::move(handler), test::TlsServerOptions{issued.cert_pem, issued.key_pem, max_version});
  }

  // roots is PEM text handed to the client as its only trust; an empty string leaves it with none.
  static std::shared_ptr<ExchangeClient> client_for(const std::string& base_url,
                                                    const std::string& roots) {
    Result<std::shared_ptr<ExchangeClient>> built =
        build_exchange_client(test::exchange_options(base_url, roots));
    EXPECT_TRUE(built.ok()) << built.error().text;
    return built.ok() ? built.value() : nullptr;
  }

  static TestCertificateAuthority* ca_;
  static TestCertificateAuthority* other_ca_;
  test::ProxyEnvironment no_proxies_;
};

TestCertificateAuthority* ExchangeTlsTest::ca_ = nullptr;
TestCertificateAuthority* ExchangeTlsTest::other_ca_ = nullptr;

TEST_F(ExchangeTlsTest, VerifiesTheServerAgainstTheRootsHandedIn) {
  auto server = server_for("IP:127.0.0.1");
  auto client = client_for(server->base_url(), ca_->cert_pem());
  const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
  ASSERT_TRUE(fetched.ok()) << fetched.error().text;
  EXPECT_EQ(fetched->size(), 1u);

  const std::vector<test::RecordedHandshake> handshakes = server->handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_TRUE(handshakes[0].completed);
  EXPECT_THAT(handshakes[0].alpn_offered, ElementsAre("http/1.1"));
  // With both sides free to choose, the expected version is TLSv1.3.
  EXPECT_EQ(handshakes[0].version, "TLSv1.3");
  const std::vector<test::RecordedRequest> requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line,
            "GET /api/v3/klines?symbol=BTCUSDT&interval=5m&limit=1000 HTTP/1.1");
  EXPECT_EQ(requests[0].fields,
            (test::HeaderFields{{"Host", "127.0.0.1:" + std::to_string(server->port())},
                                {"accept", "*/*"}}));
}

TEST_F(ExchangeTlsTest, KeepsOneTlsConnectionAcrossCalls) {
  auto server = server_for("IP:127.0.0.1");
  auto client = client_for(server->base_url(), ca_->cert_pem());
  ASSERT_TRUE(test::fetch_now(*client).ok());
  ASSERT_TRUE(test::fetch_now(*client, "ETHUSDT", 100, 5).ok());
  // Two fetches with one handshake show that the TLS session's connection was kept.
  EXPECT_EQ(server->handshakes().size(), 1u);
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(ExchangeTlsTest, OffersTls12) {
  // A server capped at TLS 1.2 must still be reached, with ALPN still offered.
  auto server = server_for("IP:127.0.0.1", TLS1_2_VERSION);
  auto client = client_for(server->base_url(), ca_->cert_pem());
  const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
  ASSERT_TRUE(fetched.ok()) << fetched.error().text;
  ASSERT_EQ(server->handshakes().size(), 1u);
  EXPECT_EQ(server->handshakes()[0].version, "TLSv1.2");
  EXPECT_THAT(server->handshakes()[0].alpn_offered, ElementsAre("http/1.1"));
}

TEST_F(ExchangeTlsTest, SendsTheHostAsServerName) {
  // The certificate names only localhost, so the fetch succeeds only if the client checks the host
  // from the URL; fields[0] is the Host field.
  auto server = server_for("DNS:localhost");
  auto client = client_for("https://localhost:" + std::to_string(server->port()), ca_->cert_pem());
  const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
  ASSERT_TRUE(fetched.ok()) << fetched.error().text;
  ASSERT_EQ(server->handshakes().size(), 1u);
  EXPECT_EQ(server->handshakes()[0].server_name, "localhost");
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].fields[0].second, "localhost:" + std::to_string(server->port()));
}

TEST_F(ExchangeTlsTest, RefusesServersItCannotVerify) {
  struct Case {
    const char* name;
    std::string names;  // of the server certificate
    const TestCertificateAuthority* roots;
  };
  for (const Case& c : {Case{"another authority", "IP:127.0.0.1", other_ca_},
                        Case{"name mismatch", "DNS:exchange.test,IP:127.0.0.2", ca_}}) {
    SCOPED_TRACE(c.name);
    auto server = server_for(c.names);
    auto client = client_for(server->base_url(), c.roots->cert_pem());
    const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
    ASSERT_FALSE(fetched.ok());
    EXPECT_THAT(fetched.error().text, StartsWith("request error: "));
    // No request reaches the server, so verification ends the exchange before any HTTP is sent.
    EXPECT_TRUE(server->requests().empty());
  }
}

// A base reached over TLS is never left for a plain connection, where
// anyone on the path could serve candles unverified; a plain base (the
// loopback stand-ins) may redirect to either scheme.
TEST_F(ExchangeTlsTest, RedirectsFromHttpsAreFollowedOnlyToHttps) {
  struct Case {
    const char* name;
    bool from_tls;
    bool to_tls;
    bool followed;
  };
  for (const Case& c : {Case{"https to http", true, false, false},
                        Case{"https to https", true, true, true},
                        Case{"http to https", false, true, true},
                        Case{"http to http", false, false, true}}) {
    SCOPED_TRACE(c.name);
    auto answer = [](const auto&) { return ScriptedReply::ok(kOneRow); };
    std::unique_ptr<HttpServer> target =
        c.to_tls ? server_for("IP:127.0.0.1") : std::make_unique<HttpServer>(answer);
    const std::string location = target->base_url() + "/moved";
    auto redirect = [location](const auto&) { return ScriptedReply::redirect(location); };
    std::unique_ptr<HttpServer> first =
        c.from_tls ? server_for("IP:127.0.0.1", 0, redirect) : std::make_unique<HttpServer>(redirect);
    auto client = client_for(first->base_url(), ca_->cert_pem());
    const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
    // The first server is asked exactly once in every case; only whether the redirect is followed
    // differs.
    EXPECT_EQ(first->requests().size(), 1u);
    if (c.followed) {
      ASSERT_TRUE(fetched.ok()) << fetched.error().text;
      EXPECT_EQ(fetched->size(), 1u);
      ASSERT_EQ(target->requests().size(), 1u);
      EXPECT_EQ(target->requests()[0].target, "/moved");
    } else {
      ASSERT_FALSE(fetched.ok());
      EXPECT_THAT(fetched.error().text, StartsWith("request error: "));
      EXPECT_TRUE(target->requests().empty());
      // A refused redirect opens no connection to the target at all.
      EXPECT_EQ(target->connections(), 0u);
    }
  }
}

TEST_F(ExchangeTlsTest, TrustsNoRootsWhenNoneAreHandedIn) {
  auto server = server_for("IP:127.0.0.1");
  // An empty root list trusts nothing, so even the authority that issued the certificate is not
  // accepted.
  auto client = client_for(server->base_url(), "");
  const Result<std::vector<Candle>> fetched = test::fetch_now(*client);
  ASSERT_FALSE(fetched.ok());
  EXPECT_THAT(fetched.error().text, StartsWith("request error: "));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(ExchangeTlsTest, IgnoresTheLibrarysDefaultRootLocations) {
  // OpenSSL's default locations follow these variables; the client must not
  // fall back on them.
  test::TempDir dir;
  // The environment points at a file and a directory that hold the issuing root, while the client
  // is given only the other root; a fallback to them would let the fetch succeed.
  std::ofstream(dir.file("roots.pem")) << ca_->cert_pem();
  const char* saved_file = std::getenv("SSL_CERT_FILE");
  const char* saved_dir = std::getenv("SSL_CERT_DIR");
  // The values are copied because setenv may invalidate the pointers getenv returned.
  const std::string old_file = saved_file ? saved_file : "";
  const std::string old_dir = saved_dir ? saved_dir : "";
  setenv("SSL_CERT_FILE", dir.file("roots.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", dir.path().c_str(), 1);

  auto server = server_for("IP:127.0.0.1");
  auto client = client_for(server->base_url(), other_ca_->cert_pem());
  const Result<std::vector<Candle>> fetched = test::fetch_now(*client);

  // The variables are restored before the assertions, so a failing ASSERT cannot leave them set
  // for later tests.
  saved_file ? setenv("SSL_CERT_FILE", old_file.c_str(), 1) : unsetenv("SSL_CERT_FILE");
  saved_dir ? setenv("SSL_CERT_DIR", old_dir.c_str(), 1) : unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(fetched.ok());
  EXPECT_THAT(fetched.error().text, StartsWith("request error: "));
}

}  // namespace
}  // namespace ps
