// Headless Chromium driven over its DevTools protocol, on Boost.Beast's
// WebSocket client: a browser on a new empty profile, one page attached, and
// commands sent one at a time, each waiting for its answer. For the browser
// test of the demo's watch page.
//
// One test thread drives a HeadlessChromium. Every wait is bounded; the
// destructor ends the browser and every process it started.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace ps::test {

class HeadlessChromium {
 public:
  // Debian's chromium when it is installed.
  static std::optional<std::string> installed();

  // Starts the browser and connects to it. Throws std::runtime_error when it
  // does not answer within `timeout`.
  HeadlessChromium(const std::string& executable, std::chrono::milliseconds timeout);
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Opens `url` in a new page, to which later commands go.
  void open(const std::string& url);
  // The string that a JavaScript expression evaluates to in the page.
  std::string evaluate_string(const std::string& expression);
  // The page as PNG bytes.
  std::string screenshot_png();

 private:
  // Sends one command and gives its "result" object as JSON text; throws on
  // an error answer or when none comes in time.
  std::string command(const std::string& method, const std::string& params_json);
  void write(const std::string& text);
  std::string read();
  void run_until(const bool& done);

  TempDir profile_;
  std::optional<ChildProcess> browser_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::string session_;
  int next_id_ = 1;
  std::chrono::steady_clock::time_point deadline_;
};

// `text` as a JSON string, quotes included.
std::string json_quoted(const std::string& text);

}  // namespace ps::test
