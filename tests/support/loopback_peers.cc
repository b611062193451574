/*
 * The listener's constructor starts the serve coroutine on a private io_context, along with a
 * thread that runs it. The work guard keeps that thread running after the step ends, so
 * bytes_read() can still post to it; only the destructor's stop() ends it. Results come back
 * through a promise whose shared future outcome(), finished() and socket_open_after_step() can
 * each read any number of times. RawClient does blocking sends and raw recv() loops, and
 * send_read_by_read() paces such a client against the server's read count.
 */
#include "support/loopback_peers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "support/tcp_probe.h"

namespace ps::test {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

}  // namespace

OneConnectionServer::OneConnectionServer(Step step)
    : work_(asio::make_work_guard(io_)),
      acceptor_(io_, loopback(0)),
      socket_(io_),
      outcome_(promise_.get_future().share()) {
  asio::co_spawn(io_, serve(std::move(step)), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

OneConnectionServer::~OneConnectionServer() {
  io_.stop();
  thread_.join();
}

std::uint16_t OneConnectionServer::port() const { return acceptor_.local_endpoint().port(); }

// A shared_future can be read with get() repeatedly, so later calls return the same outcome.
std::optional<bool> OneConnectionServer::outcome(std::chrono::milliseconds wait) {
  if (outcome_.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return outcome_.get();
}

bool OneConnectionServer::finished() { return outcome_.wait_for(0ms) == std::future_status::ready; }

// This waits through outcome() with its default five seconds. open_after_step_ is written before
// the promise is set, so once the outcome is ready the flag holds the step's value; otherwise it
// still reads false.
bool OneConnectionServer::socket_open_after_step() {
  outcome();
  return open_after_step_;
}

std::optional<std::uint64_t> OneConnectionServer::bytes_read() {
  std::promise<std::optional<std::uint64_t>> answer;
  // On the server's thread, so that the socket cannot close meanwhile.
  asio::post(io_, [&] {
    if (!accepted_) {
      answer.set_value(0);
    } else if (finished() || !socket_.is_open()) {
      answer.set_value(std::nullopt);
    } else {
      answer.set_value(tcp_bytes_read_by_owner(socket_.native_handle()));
    }
  });
  return answer.get_future().get();
}

asio::awaitable<void> OneConnectionServer::serve(Step step) {
  socket_ = co_await acceptor_.async_accept(asio::use_awaitable);
  accepted_ = true;
  const bool ok = co_await step(socket_);
  // This is recorded before the close below, because after the close is_open() would be false.
  open_after_step_ = socket_.is_open();
  promise_.set_value(ok);
  // Errors from the close are dropped, because the client only needs to see the stream end.
  boost::system::error_code ignored;
  socket_.close(ignored);
}

RawClient::RawClient(std::uint16_t port) : socket_(io_) {
  socket_.connect(loopback(port));
  // No-delay makes each send leave at once instead of being merged with the next one.
  socket_.set_option(tcp::no_delay(true));
  timeval limit{5, 0};
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void RawClient::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

std::string RawClient::receive_until_closed() {
  std::string out;
  char buffer[1024];
  for (;;) {
    // recv(2) itself, not Asio's read: only it gives up at SO_RCVTIMEO.
    const ssize_t got = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // The receive limit shows up as EAGAIN. ADD_FAILURE marks the test failed but lets it go on,
    // and the partial bytes are still returned.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ADD_FAILURE() << "the server neither closed nor reset the connection within 5 s; it sent "
                    << out.size() << " bytes";
    }
    // got == 0 is an orderly close; other errors, such as a reset, also end the loop with what has
    // arrived so far.
    return out;  // closed, reset, or the time limit passed
  }
}

bool send_read_by_read(OneConnectionServer& server, RawClient& client,
                       const std::vector<std::string>& chunks, std::size_t count) {
  // sent is a running total: for chunks "ab" and "cde", the waits are for at least 2 and then 5
  // bytes read. count must not exceed chunks.size().
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < count; ++i) {
    client.send(chunks[i]);
    sent += chunks[i].size();
    // Each chunk gets its own five-second limit, with the read count polled every 50 µs.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const auto taken = server.bytes_read();
      // nullopt means the step has ended, so the later chunks can no longer be read one by one.
      if (!taken) return false;
      if (*taken >= sent) break;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(50us);
    }
  }
  return true;
}

}  // namespace ps::test
