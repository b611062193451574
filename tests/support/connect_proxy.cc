#include "support/connect_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>

namespace ps::test {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Gives the error code back in a tuple instead of throwing, so each step checks its own result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The port of a loopback "host:port" authority; none for any other host.
std::optional<std::uint16_t> loopback_port(std::string_view authority) {
  // Splits at the last colon: "localhost:8080" gives host "localhost" and port 8080.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  std::uint16_t port = 0;
  const std::string_view digits = authority.substr(colon + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole rest must parse as a port, so an empty, non-numeric or out-of-range part such as
  // "70000" gives none.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

// Copies one direction until its source ends, then passes the end on.
asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> data;
  for (;;) {
    auto [read_error, length] = co_await from.async_read_some(asio::buffer(data), kTuple);
    // End of stream arrives as an error too, and stops the copy.
    if (read_error) break;
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(data, length), kTuple);
    if (write_error) break;
  }
  boost::system::error_code ignored;
  // Half-closing only the sending side lets the other direction keep flowing until its own source
  // ends.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct ConnectProxy::Impl {
  Impl() {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the OS choose; the real port is read back below.
    acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
    // The accept loop is spawned before the thread starts, so io.run has work and does not return
    // at once.
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    // Stop abandons the accept loop and open tunnels; the join makes sure no handler runs while
    // the members are destroyed.
    io.stop();
    thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error) co_return;
      // Ids start at 1, in the order connections are accepted.
      asio::co_spawn(io, serve(std::move(socket), ++connection_count), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket client, std::size_t id) {
    std::string buffer;
    auto [error, length] = co_await asio::async_read_until(
        client, asio::dynamic_buffer(buffer, 64 * 1024), "\r\n\r\n", kTuple);
    if (error) co_return;
    // Only the bytes up to and including the blank line are parsed; read_until may have pulled in
    // more.
    const RecordedRequest request = parse_request_head(std::string_view(buffer).substr(0, length), id);
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }

    const bool tunnel = request.request_line.starts_with("CONNECT ");
    std::string_view authority = request.target;
    if (!tunnel) {
      constexpr std::string_view kHttp = "http://";
      if (!authority.starts_with(kHttp)) co_return co_await refuse(client);
      authority.remove_prefix(kHttp.size());
      authority = authority.substr(0, authority.find('/'));
    }
    const std::optional<std::uint16_t> target_port = loopback_port(authority);
    if (!target_port) co_return co_await refuse(client);

    tcp::socket upstream(io);
    auto [connect_error] = co_await upstream.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), *target_port), kTuple);
    if (connect_error) co_return co_await refuse(client);
    if (tunnel) {
      // The CONNECT head was meant for the proxy and is dropped; a forwarded request keeps its
      // head in the buffer, which goes upstream below.
      buffer.erase(0, length);
      constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
      auto [write_error, written] = co_await asio::async_write(client, asio::buffer(kEstablished), kTuple);
      if (write_error) co_return;
    }
    // Whatever the client sent beyond the tunnel's head, or the whole
    // forwarded request.
    if (!buffer.empty()) {
      auto [write_error, written] = co_await asio::async_write(upstream, asio::buffer(buffer), kTuple);
      if (write_error) co_return;
    }
    // Both directions run at once, and serving ends when both have finished.
    co_await (pipe(client, upstream) && pipe(upstream, client));
  }

  static asio::awaitable<void> refuse(tcp::socket& client) {
    constexpr std::string_view kRefused =
        "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(kRefused), kTuple);
  }

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::size_t connection_count = 0;  // touched on the proxy's thread only
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {}
ConnectProxy::~ConnectProxy() = default;

std::uint16_t ConnectProxy::port() const { return impl_->port; }
std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<RecordedRequest> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace ps::test
