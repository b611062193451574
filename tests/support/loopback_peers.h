// Two ends of one loopback TCP connection for tests of what a server writes
// byte for byte: a listener that runs a server-side step on the single
// socket it accepts, on its own thread, and a plain blocking client.
//
// Both bind 127.0.0.1 only; the listener takes port 0. Every wait is bounded
// so that a broken server ends the test instead of hanging it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ps::test {

// Accepts one connection and runs `step` on it; the socket is closed once
// the step has returned, so a client reads up to the end of the stream.
class OneConnectionServer {
 public:
  // Returns whether the step succeeded; it must leave the socket open
  // exactly when it succeeds.
  using Step = std::function<boost::asio::awaitable<bool>(boost::asio::ip::tcp::socket&)>;

  explicit OneConnectionServer(Step step);
  ~OneConnectionServer();
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;

  std::uint16_t port() const;

  // The step's outcome; nullopt when it has not ended within `wait`.
  std::optional<bool> outcome(std::chrono::milliseconds wait = std::chrono::seconds(5));
  bool finished();
  // Whether the socket was open when the step returned.
  bool socket_open_after_step();

  // Bytes the step has taken off the socket so far (0 before the accept);
  // nullopt once the step has ended.
  std::optional<std::uint64_t> bytes_read();

 private:
  boost::asio::awaitable<void> serve(Step step);

  boost::asio::io_context io_;
  // Keeps the thread answering bytes_read() after the step has ended.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_;
  bool accepted_ = false;  // the server's thread only
  bool open_after_step_ = false;
  std::promise<bool> promise_;
  std::shared_future<bool> outcome_;
  std::thread thread_;
};

// A blocking client socket with a receive time limit of five seconds.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);

  void send(std::string_view bytes);

  // Everything the server sends until it closes the connection (or resets
  // it, or the time limit passes).
  std::string receive_until_closed();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// Sends `chunks[0..count)` so that each reaches the server's step as a read
// of its own: the next chunk goes only once the step has taken every byte
// before it. Returns false when the step ended early or stopped reading.
bool send_read_by_read(OneConnectionServer& server, RawClient& client,
                       const std::vector<std::string>& chunks, std::size_t count);

}  // namespace ps::test
