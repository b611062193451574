#include "feeds/exchange_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <utility>

#include "core/settings.h"
#include "feeds/proxy_settings.h"

namespace ps {
namespace {

// Set through the socket callback: curl has no option for them here.
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kTcpUserTimeoutMs = 30'000;

constexpr long kKeepAliveIdleSecs = 15;
constexpr long kKeepAliveIntervalSecs = 15;
constexpr long kMaxConnectionIdleSecs = 90;
constexpr long kMaxRedirects = 10;

Result<void> init_curl_once() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return Error{curl_easy_strerror(code)};
  return success();
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

CurlText url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return nullptr;
  return CurlText(text);
}

// A base reached over TLS is never left for a plain connection: a redirect
// to http:// would let anyone on the path serve candles, with no certificate
// checked. Only a plain base (the loopback stand-ins of the tests) may be
// redirected to either scheme.
const char* redirect_protocols(const std::string& base_url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, base_url.c_str(), 0) == CURLUE_OK) {
    const CurlText scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    if (scheme && strcasecmp(scheme.get(), "http") == 0) return "http,https";
  }
  return "https";
}

int on_socket(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  // Dropped on purpose: these only tune how soon a dead peer is noticed.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kTcpUserTimeoutMs,
                   sizeof kTcpUserTimeoutMs);
  return CURL_SOCKOPT_OK;
}

}  // namespace

class ExchangeClient {
  struct Passkey {};

 public:
  ExchangeClient(Passkey, CURL* handle, ExchangeClientOptions options)
      : handle_(handle), options_(std::move(options)) {}
  ~ExchangeClient() {
    pool_.join();
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  ExchangeClient(const ExchangeClient&) = delete;
  ExchangeClient& operator=(const ExchangeClient&) = delete;

  static Result<std::shared_ptr<ExchangeClient>> build(ExchangeClientOptions options) {
    if (Result<void> init = init_curl_once(); !init) return init.error();
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return Error{"curl_easy_init failed"};
    auto client = std::make_shared<ExchangeClient>(Passkey{}, handle, std::move(options));
    if (Result<void> configured = client->configure(proxy_from_environment(client->base_url()));
        !configured) {
      return configured.error();
    }
    return client;
  }

  const std::string& base_url() const { return options_.base_url; }
  boost::asio::thread_pool& pool() { return pool_; }

  // Blocking; runs on pool() only, so transfers never overlap.
  Result<std::string> perform(const std::string& url);

 private:
  Result<void> configure(const ProxySettings& proxy);
  Error transfer_error(CURLcode code) const;

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);

  CURL* const handle_;
  const ExchangeClientOptions options_;
  std::string proxy_;     // curl keeps pointers to option strings
  std::string no_proxy_;
  curl_slist* headers_ = nullptr;
  char error_text_[CURL_ERROR_SIZE] = {};

  // State of the transfer in progress.
  std::string body_;
  bool body_too_large_ = false;
  long status_ = 0;            // of the reply head being read
  bool location_seen_ = false;
  bool final_head_ = false;    // the head of the reply that is not followed

  boost::asio::thread_pool pool_{1};
};

Result<void> ExchangeClient::configure(const ProxySettings& proxy) {
  proxy_ = proxy.proxy;
  no_proxy_ = proxy.no_proxy;
  // The one field of our own replaces curl's "Accept: */*"; with "Host" it
  // is all the exchange receives (curl sends no user agent or encoding).
  headers_ = curl_slist_append(nullptr, "accept: */*");
  if (headers_ == nullptr) return Error{"curl_slist_append failed"};

  const curl_blob roots{const_cast<char*>(options_.ca_bundle_pem.data()),
                        options_.ca_bundle_pem.size(), CURL_BLOB_COPY};
  const long tls_versions =
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
  CURLcode failed = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (failed == CURLE_OK) failed = curl_easy_setopt(handle_, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);  // the process is threaded
  set(CURLOPT_ERRORBUFFER, error_text_);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));  // ALPN: http/1.1 only
  set(CURLOPT_HTTPHEADER, headers_);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(options_.base_url));
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_MAXAGE_CONN, kMaxConnectionIdleSecs);
  set(CURLOPT_TCP_NODELAY, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSecs);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSecs);
  set(CURLOPT_SOCKOPTFUNCTION, &on_socket);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  // Only the roots handed in are trusted: the system's store and directory
  // are switched off, for the exchange and for a TLS proxy alike.
  set(CURLOPT_SSLVERSION, tls_versions);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_CAINFO_BLOB, &roots);
  set(CURLOPT_PROXY_SSLVERSION, tls_versions);
  set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
  // Set even when empty: an empty proxy and no-proxy list keep curl from
  // reading the environment by its own rules at every transfer.
  set(CURLOPT_PROXY, proxy_.c_str());
  set(CURLOPT_NOPROXY, no_proxy_.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // the proxy's answer is no reply head
  set(CURLOPT_WRITEFUNCTION, &ExchangeClient::on_body);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_HEADERFUNCTION, &ExchangeClient::on_header);
  set(CURLOPT_HEADERDATA, this);
  if (failed != CURLE_OK) return Error{curl_easy_strerror(failed)};
  return success();
}

std::size_t ExchangeClient::on_body(char* data, std::size_t size, std::size_t count,
                                    void* self) {
  auto& client = *static_cast<ExchangeClient*>(self);
  const std::size_t bytes = size * count;
  if (bytes > client.options_.max_body_bytes - client.body_.size()) {
    client.body_too_large_ = true;
    return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
  }
  client.body_.append(data, bytes);
  return bytes;
}

// Tells whether a failure came before or after the final reply's head.
// Followed redirects and interim replies each bring a head of their own.
std::size_t ExchangeClient::on_header(char* data, std::size_t size, std::size_t count,
                                      void* self) {
  auto& client = *static_cast<ExchangeClient*>(self);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    const std::size_t space = std::min(line.find(' '), line.size());
    client.status_ = 0;
    std::from_chars(line.data() + space + (space < line.size() ? 1 : 0),
                    line.data() + line.size(), client.status_);
    client.location_seen_ = false;
    client.final_head_ = false;
  } else if (line.size() > 9 && strncasecmp(data, "location:", 9) == 0) {
    client.location_seen_ = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool interim = client.status_ >= 100 && client.status_ < 200;
    const bool redirect = client.status_ >= 300 && client.status_ < 400 && client.location_seen_;
    client.final_head_ = !interim && !redirect;
  }
  return bytes;
}

Result<std::string> ExchangeClient::perform(const std::string& url) {
  body_.clear();
  body_too_large_ = false;
  status_ = 0;
  location_seen_ = false;
  final_head_ = false;
  error_text_[0] = '\0';
  if (CURLcode set = curl_easy_setopt(handle_, CURLOPT_URL, url.c_str()); set != CURLE_OK) {
    return Error{std::string("request error: ") + curl_easy_strerror(set)};
  }
  const CURLcode code = curl_easy_perform(handle_);
  if (code != CURLE_OK) return transfer_error(code);
  return std::exchange(body_, std::string());
}

Error ExchangeClient::transfer_error(CURLcode code) const {
  if (body_too_large_) {
    return Error{"body error: reply body larger than " + std::to_string(options_.max_body_bytes) +
                 " bytes"};
  }
  const bool body_failed = final_head_ && code != CURLE_TOO_MANY_REDIRECTS;
  std::string text = body_failed ? "body error: " : "request error: ";
  text += curl_easy_strerror(code);
  if (error_text_[0] != '\0') {
    text += ": ";
    text += error_text_;
  }
  return Error{std::move(text)};
}

namespace {

// Runs one blocking transfer on the client's pool and completes on the
// caller's executor, which counts as busy meanwhile.
template <typename CompletionToken>
auto async_transfer(ExchangeClient& client, std::string url, CompletionToken&& token) {
  auto initiation = [&client](auto handler, std::string url) {
    auto caller = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(client.pool(), [&client, url = std::move(url), handler = std::move(handler),
                                      caller = std::move(caller)]() mutable {
      Result<std::string> result = client.perform(url);
      boost::asio::post(caller, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  return boost::asio::async_initiate<CompletionToken, void(Result<std::string>)>(
      initiation, token, std::move(url));
}

}  // namespace

Result<std::shared_ptr<ExchangeClient>> build_exchange_client(ExchangeClientOptions options) {
  return ExchangeClient::build(std::move(options));
}

std::string exchange_candles_url(std::string_view base_url, std::string_view symbol,
                                 std::uint64_t limit, std::uint64_t start) {
  std::string url;
  url.reserve(base_url.size() + symbol.size() + 80);
  url += base_url;
  url += "/api/v3/klines?symbol=";
  url += symbol;
  url += "&interval=";
  url += EXCHANGE_INTERVAL;
  url += "&limit=";
  url += std::to_string(limit);
  if (start != 0) {
    url += "&startTime=";
    // start + 1 must not wrap to 0 for the largest open time.
    url += start == std::numeric_limits<std::uint64_t>::max() ? "18446744073709551616"
                                                              : std::to_string(start + 1);
  }
  return url;
}

Result<void> check_exchange_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) return Error{"URL error: out of memory"};
  if (CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
      code != CURLUE_OK) {
    return Error{std::string("URL error: ") + curl_url_strerror(code)};
  }
  const CurlText scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (!scheme || (std::string_view(scheme.get()) != "http" &&
                  std::string_view(scheme.get()) != "https")) {
    return Error{"URL error: the scheme is not http or https"};
  }
  const CurlText host = url_part(parsed.get(), CURLUPART_HOST);
  if (!host || *host == '\0') return Error{"URL error: no host"};
  return success();
}

boost::asio::awaitable<Result<std::vector<Candle>>> fetch_exchange_candles(
    ExchangeClient& client, std::string_view symbol, std::uint64_t limit, std::uint64_t start) {
  std::string url = exchange_candles_url(client.base_url(), symbol, limit, start);
  if (Result<void> checked = check_exchange_url(url); !checked) co_return checked.error();
  Result<std::string> body =
      co_await async_transfer(client, std::move(url), boost::asio::use_awaitable);
  if (!body) co_return body.error();
  co_return parse_exchange_reply(body.value());
}

}  // namespace ps
