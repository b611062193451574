// A loopback HTTP/1.1 server on 127.0.0.1 and an ephemeral port, standing in
// for the exchange in tests; plain or TLS. It records every request's raw
// request line and header fields (and, with TLS, what each client offered in
// its handshake) and answers each request with the reply its handler scripts:
// a complete reply, a redirect, a hang, a slow dribble, a truncated or reset
// body, or raw bytes.
//
// The server runs on a thread of its own from construction to destruction;
// the handler is called on that thread, one request at a time. The
// accessors may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ps::test {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::size_t connection = 0;  // 1 for the first connection accepted, and so on
  std::string request_line;    // without its line end
  std::string target;          // the request line's second word
  HeaderFields fields;         // names and values as sent, in order
};

// A request head (request line, fields, the empty line) as recorded.
RecordedRequest parse_request_head(std::string_view head, std::size_t connection);

struct RecordedHandshake {
  std::size_t connection = 0;
  bool completed = false;
  std::vector<std::string> alpn_offered;  // the client's protocol list, in order
  std::string server_name;                // empty when the client sent none
  std::string version;                    // e.g. "TLSv1.3", once completed
};

struct ScriptedReply {
  enum class Kind {
    kComplete,     // head with Content-Length, then the body
    kHang,         // read the request and never answer
    kDribble,      // head, then the body one byte per `pause`
    kTruncated,    // head announcing more than the body, the body, then close
    kReset,        // read the request, then reset the connection
    kResetInBody,  // head announcing more than the body, the body, then reset
    kRaw,          // `body` sent as it is, head included, then close
  };
  Kind kind = Kind::kComplete;
  int status = 200;
  HeaderFields fields;  // besides Content-Length
  std::string body;
  std::chrono::milliseconds pause{0};
  bool close = false;  // close the connection after a complete reply

  static ScriptedReply ok(std::string body, int status = 200);
  static ScriptedReply redirect(std::string location, int status = 302);
  static ScriptedReply of(Kind kind, std::string body = {});
};

// "[", then spaces, then "]": a valid empty array `total_bytes` long (>= 2).
std::string padded_array(std::size_t total_bytes);

struct TlsServerOptions {
  std::string cert_pem;
  std::string key_pem;
  int max_version = 0;  // e.g. TLS1_2_VERSION; 0 keeps OpenSSL's default
};

class HttpServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  // On `port` when it is not 0 (a stand-in for an address compiled into an
  // executable), otherwise on an ephemeral one.
  explicit HttpServer(Handler handler, std::optional<TlsServerOptions> tls = std::nullopt,
                      std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", or "https://..." with TLS.
  std::string base_url() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedHandshake> handshakes() const;
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ps::test
