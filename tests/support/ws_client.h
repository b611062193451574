// A WebSocket client for tests, on Boost.Beast: connects to 127.0.0.1, opens
// the WebSocket with a chosen target and collects what the server sends.
//
// The client runs its own io_context, and only inside its own calls: between
// calls it reads nothing, so a test "stops reading" simply by not calling it.
// Once connected, one read is always outstanding; every call that waits runs
// the context, so Beast answers and sends pings and queues text messages,
// pongs and the end of the connection as they come. One thread at a time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ps::test {

struct WsClientOptions {
  // SO_RCVBUF set before connecting, when above 0 (the kernel doubles it).
  int receive_buffer_bytes = 0;
  // Beast's keep-alive: with an idle timeout above 0, the client pings after
  // half of it without data and gives up after the whole of it.
  std::chrono::milliseconds keep_alive_idle{0};
};

class WsClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  explicit WsClient(WsClientOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and runs the opening handshake with `target` (e.g. "/?code=X").
  // False when the connection or the handshake fails or takes too long.
  bool connect(std::uint16_t port, std::string_view target,
               std::chrono::milliseconds timeout = kDefaultTimeout);

  // The next text or binary message, waiting at most `timeout`; nullopt when
  // the deadline passes or the connection has ended with nothing queued.
  std::optional<std::string> next_message(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The payload of the next Pong, waiting at most `timeout`.
  std::optional<std::string> next_pong(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Runs the client for `period` (messages keep queueing).
  void run_for(std::chrono::milliseconds period);
  // Waits until the connection has ended; false if it is still open.
  bool wait_for_end(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends a Ping; true once it has been written.
  bool ping(std::string_view payload, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Sends a Close and waits for the server's Close and the end of the
  // connection; true when both came in time.
  bool close(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Writes bytes straight to the TCP socket, past the WebSocket layer.
  bool send_raw(std::string_view bytes);
  // Ends the TCP connection without a WebSocket Close, as a client that
  // goes away does: closes the socket (a FIN), or with `reset` first sets a
  // zero linger time so that the close sends a RST.
  void drop_connection(bool reset);

  bool ended() const { return ended_; }
  // How the connection ended (valid once ended()).
  boost::system::error_code end_error() const { return end_error_; }
  // True when the server sent a Close frame.
  bool got_close() const { return got_close_; }
  std::size_t queued_messages() const { return messages_.size(); }

 private:
  // What one call's handlers report. Held by the handlers too: a call that
  // times out returns while they are still pending, and they run later,
  // with the next call or the destructor.
  struct Outcome {
    bool finished = false;
    boost::system::error_code result;
    std::string host;    // the handshake's, which starts after the connect
    std::string target;
  };

  void start_read();
  // Runs the context until `done` holds or the deadline passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  WsClientOptions options_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> messages_;
  std::deque<std::string> pongs_;
  bool open_ = false;
  bool reading_ = false;
  bool ended_ = false;
  bool got_close_ = false;
  boost::system::error_code end_error_;
};

}  // namespace ps::test
