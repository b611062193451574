#include "support/http_server.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <mutex>
#include <thread>

namespace ps::test {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A longer head makes read_until fail, which ends the connection.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Codes not listed get a generic phrase; the number is still exact.
    default: return "Status";
  }
}

std::string trim(std::string_view text) {
  // Strips spaces and tabs from both ends; an all-blank value becomes empty.
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

RecordedRequest parse_request_head(std::string_view head, std::size_t connection) {
  RecordedRequest request;
  request.connection = connection;
  // With no CRLF at all, the whole head becomes the request line and there are no fields.
  std::size_t line_end = head.find("\r\n");
  request.request_line = std::string(head.substr(0, line_end));
  const std::size_t first_space = request.request_line.find(' ');
  // The target is the text between the first two spaces, e.g. "/a?b=1" from "GET /a?b=1 HTTP/1.1";
  // with fewer than two spaces it stays empty.
  const std::size_t second_space = request.request_line.find(' ', first_space + 1);
  if (first_space != std::string::npos && second_space != std::string::npos) {
    request.target = request.request_line.substr(first_space + 1, second_space - first_space - 1);
  }
  // Each round starts two bytes past the last CRLF; the empty line closing the head ends the loop,
  // and a last line without a CRLF is still taken before the loop stops.
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end - start);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    // A line without a colon keeps its whole text as the name, with an empty value; order and
    // duplicates are kept as sent.
    request.fields.emplace_back(std::string(line.substr(0, colon)),
                                colon == std::string_view::npos ? "" : trim(line.substr(colon + 1)));
  }
  return request;
}

namespace {

std::string reply_head(const ScriptedReply& reply, std::size_t content_length) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     reason_phrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.fields) head += name + ": " + value + "\r\n";
  // The caller passes the length rather than it being taken from the body, so a truncated reply
  // can promise more than it sends.
  head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  if (reply.close) head += "Connection: close\r\n";
  return head + "\r\n";
}

// The stream keeps its own pointer in the SSL object's app data; the
// handshake record travels in an ex-data slot of ours.
int handshake_slot() {
  // Allocated once on first use and shared by every server in the process.
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

void reset(tcp::socket& raw) {
  boost::system::error_code ignored;
  // Lingering with a zero timeout makes close send a TCP reset instead of an orderly end.
  raw.set_option(tcp::socket::linger(true, 0), ignored);
  raw.close(ignored);
}

void close_gracefully(tcp::socket& raw) {
  boost::system::error_code ignored;
  // Shutting the send side first lets the client read end of stream after all bytes already
  // written.
  raw.shutdown(tcp::socket::shutdown_send, ignored);
  raw.close(ignored);
}

}  // namespace

ScriptedReply ScriptedReply::ok(std::string body, int status) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ScriptedReply::redirect(std::string location, int status) {
  ScriptedReply reply;
  reply.status = status;
  reply.fields.emplace_back("Location", std::move(location));
  return reply;
}

ScriptedReply ScriptedReply::of(Kind kind, std::string body) {
  ScriptedReply reply;
  reply.kind = kind;
  reply.body = std::move(body);
  return reply;
}

std::string padded_array(std::size_t total_bytes) {
  std::string body(total_bytes, ' ');
  // A JSON empty array padded with spaces to an exact size, e.g. 5 gives "[   ]"; this needs
  // total_bytes of at least 2 to hold both brackets.
  body.front() = '[';
  body.back() = ']';
  return body;
}

struct HttpServer::Impl {
  Impl(Handler h, std::optional<TlsServerOptions> tls_options, std::uint16_t fixed_port)
      : handler(std::move(h)) {
    if (tls_options) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(tls_options->cert_pem));
      tls->use_private_key(asio::buffer(tls_options->key_pem), asio::ssl::context::pem);
      SSL_CTX* native = tls->native_handle();
      // Zero leaves the library's maximum in place; otherwise it caps the version the server will
      // agree to.
      if (tls_options->max_version != 0) {
        SSL_CTX_set_max_proto_version(native, tls_options->max_version);
      }
      // Set on the context, so every stream made from it runs on_alpn during its handshake.
      SSL_CTX_set_alpn_select_cb(native, &Impl::on_alpn, nullptr);
    }
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), fixed_port));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    io.stop();
    thread.join();
  }

  // Records what the client offers and picks http/1.1 when it is offered.
  static int on_alpn(SSL* ssl, const unsigned char** out, unsigned char* out_length,
                     const unsigned char* in, unsigned int in_length, void*) {
    // serve put the record into this slot before starting the handshake, and the record lives on
    // serve's coroutine frame until the handshake ends.
    auto* record = static_cast<RecordedHandshake*>(SSL_get_ex_data(ssl, handshake_slot()));
    // The client's list is length-prefixed: a byte gives each name's length, so i steps by 1 +
    // length.
    for (unsigned int i = 0; i < in_length;) {
      const unsigned int length = in[i];
      record->alpn_offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), length);
      i += 1 + length;
    }
    // Our one protocol in the same wire form; sizeof minus 1 drops the literal's closing NUL.
    static const unsigned char kOurs[] = "\x08http/1.1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, kOurs, sizeof kOurs - 1, in, in_length) !=
        OPENSSL_NPN_NEGOTIATED) {
      // NOACK lets the handshake go on without ALPN instead of failing when no protocol matches.
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error) co_return;
      // Counted under the mutex because connections() reads the count from other threads.
      std::size_t id = 0;
      {
        std::lock_guard lock(mutex);
        id = ++connection_count;
      }
      asio::co_spawn(io, serve(std::move(socket), id), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t id) {
    if (!tls) {
      co_await exchange(socket, socket, id);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    RecordedHandshake record;
    record.connection = id;
    // Must happen before the handshake, because on_alpn reads it during the handshake.
    SSL_set_ex_data(stream.native_handle(), handshake_slot(), &record);
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    record.completed = !error;
    // The server name is kept even after a failed handshake when the client sent one; the version
    // only after a successful one.
    if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      record.server_name = name;
    }
    if (!error) record.version = SSL_get_version(stream.native_handle());
    {
      std::lock_guard lock(mutex);
      handshakes.push_back(record);
    }
    // raw is the TCP socket beneath TLS, so resets and closes in answer skip the TLS close notice.
    if (!error) co_await exchange(stream, stream.next_layer(), id);
  }

  // Reads requests on one connection and answers each, until either side
  // closes it.
  template <typename Stream>
  asio::awaitable<void> exchange(Stream& stream, tcp::socket& raw, std::size_t id) {
    std::string buffer;
    for (;;) {
      auto [error, length] = co_await asio::async_read_until(
          stream, asio::dynamic_buffer(buffer, kMaxHeadBytes), "\r\n\r\n", kTuple);
      if (error) co_return;
      RecordedRequest request = parse_request_head(std::string_view(buffer).substr(0, length), id);
      // Bytes read past this head stay buffered as the start of the next one.
      buffer.erase(0, length);
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      // The handler runs on the server's thread, once for each request.
      if (!co_await answer(stream, raw, handler(request))) co_return;
    }
  }

  // False when the connection is done with.
  template <typename Stream>
  asio::awaitable<bool> answer(Stream& stream, tcp::socket& raw, const ScriptedReply& reply) {
    using Kind = ScriptedReply::Kind;
    auto send = [&](std::string_view bytes) -> asio::awaitable<bool> {
      auto [error, sent] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
      co_return !error;
    };
    switch (reply.kind) {
      case Kind::kComplete: {
        const std::string head = reply_head(reply, reply.body.size());
        // Head and body go out in one gather write.
        const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(reply.body)};
        auto [error, written] = co_await asio::async_write(stream, parts, kTuple);
        const bool sent = !error;
        // With close set, the connection ends after the write whether or not the write succeeded.
        if (reply.close) close_gracefully(raw);
        co_return sent && !reply.close;
      }
      case Kind::kHang: {
        // A timer at the largest time point never fires, so the client gets no answer until the
        // server is destroyed.
        asio::steady_timer forever(io, asio::steady_timer::time_point::max());
        co_await forever.async_wait(kTuple);
        co_return false;
      }
      case Kind::kDribble: {
        if (!co_await send(reply_head(reply, reply.body.size()))) co_return false;
        asio::steady_timer timer(io);
        for (char c : reply.body) {
          // One pause before each byte: a 4-byte body with 10 ms pauses takes about 40 ms after
          // the head.
          timer.expires_after(reply.pause);
          co_await timer.async_wait(kTuple);
          if (!co_await send(std::string_view(&c, 1))) co_return false;
        }
        co_return true;
      }
      case Kind::kTruncated:
        // The head promises 100 bytes more than are sent, and the orderly close then leaves the
        // client short.
        co_await send(reply_head(reply, reply.body.size() + 100) + reply.body);
        close_gracefully(raw);
        co_return false;
      case Kind::kReset:
        // Reset before any byte of a reply.
        reset(raw);
        co_return false;
      case Kind::kResetInBody:
        // The same short body, but ended by a reset instead of an orderly close.
        co_await send(reply_head(reply, reply.body.size() + 100) + reply.body);
        reset(raw);
        co_return false;
      case Kind::kRaw:
        // The body is sent as it is, with no head added, so a test can send any bytes.
        co_await send(reply.body);
        close_gracefully(raw);
        co_return false;
    }
    // Any other kind value ends the connection.
    co_return false;
  }

  Handler handler;
  std::optional<asio::ssl::context> tls;  // outlives the streams made from it
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  // Written by the accept loop and read by connections(), both under mutex.
  std::size_t connection_count = 0;
  std::vector<RecordedRequest> requests;
  std::vector<RecordedHandshake> handshakes;
};

HttpServer::HttpServer(Handler handler, std::optional<TlsServerOptions> tls, std::uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(tls), port)) {}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const {
  // The scheme follows whether TLS options were given.
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<RecordedHandshake> HttpServer::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

std::size_t HttpServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connection_count;
}

}  // namespace ps::test
