/*
 * Drives one Boost.Beast WebSocket client on a private io_context that runs only inside this
 * class's calls. connect completes the TCP connect and the handshake, then keeps exactly one
 * async_read outstanding. That read and Beast's control callback fill the message and pong queues
 * and record how and when the connection ended. Every waiting call goes through run_until, which
 * runs handlers one at a time until a predicate holds or a deadline passes. Per-call Outcome
 * objects are shared with the handlers, because a call that times out returns before they run.
 */
#include "support/ws_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <memory>
#include <string>
#include <utility>

namespace ps::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

WsClient::WsClient(WsClientOptions options) : options_(options), ws_(io_) {}

WsClient::~WsClient() {
  error_code ignored;
  // Closing the socket cancels the pending operations, so their handlers complete with an error
  // instead of waiting on the peer.
  beast::get_lowest_layer(ws_).socket().close(ignored);
  // Handlers that are ready run now; the rest are destroyed with io_, uncalled.
  io_.restart();
  // restart is needed because a context that ran out of work stays stopped, and poll would then
  // run nothing; handlers run here while this object is still whole.
  io_.poll();
}

bool WsClient::connect(std::uint16_t port, std::string_view target,
                       std::chrono::milliseconds timeout) {
  auto& socket = beast::get_lowest_layer(ws_).socket();
  error_code ec;
  socket.open(net::ip::tcp::v4(), ec);
  if (ec) return false;
  if (options_.receive_buffer_bytes > 0) {
    // The option is set before connecting, so the receive window offered during the handshake
    // already reflects it.
    socket.set_option(net::socket_base::receive_buffer_size(options_.receive_buffer_bytes), ec);
  }
  const net::ip::tcp::endpoint server(net::ip::make_address_v4("127.0.0.1"), port);
  // Shared with the handlers, which outlive this call when it times out.
  auto outcome = std::make_shared<Outcome>();
  // The host and target live in the Outcome because the handshake starts inside the connect
  // handler, possibly after connect has returned on a timeout.
  outcome->host = "127.0.0.1:" + std::to_string(port);
  outcome->target = std::string(target);
  socket.async_connect(server, [this, outcome](error_code connect_ec) {
    if (connect_ec) {
      outcome->result = connect_ec;
      outcome->finished = true;
      return;
    }
    ws_.async_handshake(outcome->host, outcome->target, [outcome](error_code handshake_ec) {
      outcome->result = handshake_ec;
      outcome->finished = true;
    });
  });
  // Fails either on timeout or on a recorded error; in both cases the socket is closed and the
  // client counts as ended.
  if (!run_until([&] { return outcome->finished; }, timeout) || outcome->result) {
    socket.close(ec);
    ended_ = true;
    // Example: a refused port finishes with a connect error and stores that error; a server that
    // never answers leaves finished false and stores timed_out.
    end_error_ = outcome->finished ? outcome->result : net::error::timed_out;
    return false;
  }
  open_ = true;
  // With an idle time of 2000 ms, Beast pings after 1000 ms without data and drops the connection
  // after 2000 ms.
  if (options_.keep_alive_idle.count() > 0) {
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = kDefaultTimeout;
    opt.idle_timeout = options_.keep_alive_idle;
    opt.keep_alive_pings = true;
    ws_.set_option(opt);
  }
  // Pongs and the server's Close never reach async_read as messages; this callback is the only
  // place they are seen.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload.data(), payload.size());
    if (kind == websocket::frame_type::close) got_close_ = true;
  });
  start_read();
  return true;
}

void WsClient::start_read() {
  // reading_ stays true while the read is pending, which lets close wait until the read has also
  // seen the end.
  reading_ = true;
  ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
    reading_ = false;
    if (ec) {
      ended_ = true;
      end_error_ = ec;
      // A Close from the server shows up as the closed error on the pending read, so it is
      // recorded here as well as in the control callback.
      if (ec == websocket::error::closed) got_close_ = true;
      return;
    }
    messages_.push_back(beast::buffers_to_string(buffer_.data()));
    // The buffer is emptied after each message so the next read starts fresh, and the read is
    // re-armed so one read stays outstanding.
    buffer_.consume(buffer_.size());
    start_read();
  });
}

bool WsClient::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    // Work added since the context last ran dry needs a restart to run.
    if (io_.stopped()) io_.restart();
    // A return of 0 means either the deadline passed, which the loop then reports as false, or the
    // context stopped for lack of work.
    if (io_.run_one_until(deadline) == 0 && io_.stopped()) {
      return done();  // no work left: nothing can change `done` any more
    }
  }
  return true;
}

std::optional<std::string> WsClient::next_message(std::chrono::milliseconds timeout) {
  run_until([this] { return !messages_.empty() || ended_; }, timeout);
  // A message already queued is returned even after the connection has ended; nullopt only when
  // the queue is empty.
  if (messages_.empty()) return std::nullopt;
  std::string message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

std::optional<std::string> WsClient::next_pong(std::chrono::milliseconds timeout) {
  run_until([this] { return !pongs_.empty() || ended_; }, timeout);
  if (pongs_.empty()) return std::nullopt;
  std::string payload = std::move(pongs_.front());
  pongs_.pop_front();
  return payload;
}

void WsClient::run_for(std::chrono::milliseconds period) {
  // The predicate never holds, so this runs the context for the whole period, or returns early
  // once no work is left, as before connect.
  run_until([] { return false; }, period);
}

bool WsClient::wait_for_end(std::chrono::milliseconds timeout) {
  return run_until([this] { return ended_; }, timeout);
}

bool WsClient::ping(std::string_view payload, std::chrono::milliseconds timeout) {
  if (!open_ || ended_) return false;
  auto outcome = std::make_shared<Outcome>();
  websocket::ping_data data(payload.data(), payload.size());
  ws_.async_ping(data, [outcome](error_code ec) {
    outcome->result = ec;
    outcome->finished = true;
  });
  // True once the Ping has been written; any Pong is queued separately and read with next_pong.
  return run_until([&] { return outcome->finished; }, timeout) && !outcome->result;
}

bool WsClient::close(std::chrono::milliseconds timeout) {
  if (!open_ || ended_) return false;
  auto outcome = std::make_shared<Outcome>();
  // Beast reads the answer itself, past the control callback: a close that
  // succeeds has received the server's Close and seen the connection end.
  ws_.async_close(websocket::close_code::normal, [this, outcome](error_code ec) {
    outcome->result = ec;
    outcome->finished = true;
    if (!ec) got_close_ = true;
  });
  // Waits for both the close handler and the outstanding read, whose end also sets ended_; a
  // timeout returns false even if the close later succeeds.
  if (!run_until([&] { return outcome->finished && !reading_; }, timeout)) return false;
  return !outcome->result && got_close_;
}

bool WsClient::send_raw(std::string_view bytes) {
  error_code ec;
  // A synchronous write on the TCP socket that runs no handlers; it returns once every byte is
  // written or the write fails.
  net::write(beast::get_lowest_layer(ws_).socket(), net::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

void WsClient::drop_connection(bool reset) {
  auto& socket = beast::get_lowest_layer(ws_).socket();
  error_code ignored;
  // Zero linger makes close discard unsent data and send a RST instead of a FIN.
  if (reset) socket.set_option(net::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
  // end_error_ is left as it is here; the cancelled read's handler fills it in when a later call
  // or the destructor runs the context.
  ended_ = true;
}

}  // namespace ps::test
