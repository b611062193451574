/*
 * Drives headless Chromium over the DevTools WebSocket protocol. The constructor starts the
 * browser in its own process group on a temporary profile, reads the port and browser target from
 * DevToolsActivePort, then connects and handshakes. Every Beast operation is asynchronous on io_
 * and is driven by run_until, which enforces deadline_. command sends a JSON request with a fresh
 * id and reads messages until the answer with that id. open creates and attaches a page, so later
 * commands carry its sessionId.
 */
#include "demo/headless_chromium.h"

#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace ps::test {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using namespace std::chrono_literals;

// Each command's answer comes within this on a loaded machine.
constexpr auto kCommandTimeout = 30s;

// Without the background-networking flags the browser's own connections
// are refused by a closed network; the rest keep it quiet and headless.
ProcessOptions browser_options(const std::string& executable, const std::string& profile) {
  ProcessOptions options;
  options.executable = executable;
  options.arguments = {"--headless",
                       "--no-sandbox",
                       "--disable-gpu",
                       "--disable-quic",
                       "--no-first-run",
                       "--disable-background-networking",
                       "--disable-component-update",
                       "--disable-sync",
                       "--disable-dev-shm-usage",
                       "--window-size=960,1320",
                       "--user-data-dir=" + profile,
                       "--remote-debugging-port=0",
                       "about:blank"};
  // The browser sees only this environment, with HOME inside the temporary profile.
  options.environment = {"HOME=" + profile, "PATH=/usr/bin:/bin"};
  // Not captured: the browser's crash handlers run in sessions of their own
  // and would hold a captured stream open past the browser's end.
  options.stdout_setup = StreamSetup::kNull;
  options.stderr_setup = StreamSetup::kNull;
  // The browser's pid becomes a group id, so the destructor can kill every process it started with
  // -pid.
  options.new_process_group = true;
  return options;
}

std::string decode_base64(const std::string& text) {
  // Sized at 3 bytes per 4 characters: 8 characters give room for 6 bytes.
  std::string bytes(text.size() / 4 * 3, '\0');
  // EVP_DecodeBlock counts padded quads as full 3 bytes: a 4-character input ending in "==" gives
  // length 3, trimmed below to 1.
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) throw std::runtime_error("screenshot is not base64");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

// Serializes a parsed value back to compact JSON text.
std::string member_json(const rapidjson::Value& value) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  value.Accept(writer);
  return out.GetString();
}

}  // namespace

// The writer adds the quotes and escapes quotes, backslashes and control characters in the text.
std::string json_quoted(const std::string& text) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return out.GetString();
}

std::optional<std::string> HeadlessChromium::installed() {
  const std::string path = "/usr/bin/chromium";
  // X_OK checks that the file exists and may be executed.
  if (::access(path.c_str(), X_OK) == 0) return path;
  return std::nullopt;
}

HeadlessChromium::HeadlessChromium(const std::string& executable, std::chrono::milliseconds timeout)
    : ws_(io_) {
  // Emplaced here because the profile directory, declared before browser_, must exist first.
  browser_.emplace(browser_options(executable, profile_.path().string()));
  // The browser writes its port and the browser target's path here once it
  // listens: "PORT\n/devtools/browser/ID".
  const std::filesystem::path active_port = profile_.path() / "DevToolsActivePort";
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  std::string port, path;
  // path stays empty until the file has its second line; checking running() makes a crashed
  // browser fail at once.
  while (path.empty()) {
    if (std::chrono::steady_clock::now() > give_up || !browser_->running()) {
      throw std::runtime_error("chromium did not start in time");
    }
    std::this_thread::sleep_for(50ms);
    std::ifstream file(active_port);
    std::getline(file, port);
    std::getline(file, path);
  }
  // Connect and handshake share the startup deadline rather than kCommandTimeout.
  deadline_ = give_up;
  bool done = false;
  beast::error_code result;
  // The handshake starts in the connect handler; either failure ends the wait with its error code.
  beast::get_lowest_layer(ws_).async_connect(
      net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"),
                             static_cast<unsigned short>(std::stoi(port))),
      [&](beast::error_code ec) {
        if (ec) {
          result = ec;
          done = true;
          return;
        }
        ws_.async_handshake("127.0.0.1:" + port, path, [&](beast::error_code handshake) {
          result = handshake;
          done = true;
        });
      });
  // The handlers capture locals by reference, so run_until must not return before done, or must
  // cancel them first.
  run_until(done);
  if (result) throw std::runtime_error("DevTools connection: " + result.message());
}

HeadlessChromium::~HeadlessChromium() {
  try {
    // With no session the command goes to the browser target, which ends the whole browser.
    session_.clear();  // the browser's own command, not the page's
    // Errors are swallowed so that the destructor never throws; the kill below follows anyway.
    if (ws_.is_open()) command("Browser.close", "{}");
  } catch (const std::exception&) {
    // Killed below all the same.
  }
  if (browser_) {
    // Up to 5 s for a clean exit, then SIGKILL to the group for anything left.
    browser_->wait_for_exit(5s);
    ::kill(-browser_->pid(), SIGKILL);
    browser_->kill();
  }
}

void HeadlessChromium::run_until(const bool& done) {
  // io_ stops once it runs out of work and must be restarted before running again.
  io_.restart();
  while (!done) {
    const auto now = std::chrono::steady_clock::now();
    // run_one_for returns 0 when it timed out or had no work left; either is treated as no answer.
    if (now >= deadline_ || io_.run_one_for(deadline_ - now) == 0) {
      // The last handler run may have completed the operation just at the deadline.
      if (done) break;
      // Closing the socket cancels pending operations; poll runs their handlers now, while the
      // captured locals still exist, before the throw.
      beast::get_lowest_layer(ws_).close();
      io_.restart();
      io_.poll();
      throw std::runtime_error("DevTools: no answer in time");
    }
  }
}

void HeadlessChromium::write(const std::string& text) {
  bool done = false;
  beast::error_code result;
  // DevTools messages are JSON, so frames are sent as text.
  ws_.text(true);
  ws_.async_write(net::buffer(text), [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  run_until(done);
  if (result) throw std::runtime_error("DevTools write: " + result.message());
}

std::string HeadlessChromium::read() {
  bool done = false;
  beast::error_code result;
  // Cleared so the previous message does not prefix this one.
  buffer_.clear();
  ws_.async_read(buffer_, [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  run_until(done);
  if (result) throw std::runtime_error("DevTools read: " + result.message());
  return beast::buffers_to_string(buffer_.data());
}

std::string HeadlessChromium::command(const std::string& method, const std::string& params_json) {
  // Answers are matched by this id; the counter keeps ids unique per connection.
  const int id = next_id_++;
  std::string text =
      "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params_json;
  // The sessionId routes the command to the attached page instead of the browser.
  if (!session_.empty()) text += ",\"sessionId\":" + json_quoted(session_);
  text += "}";
  // One deadline covers the write and every read of this command.
  deadline_ = std::chrono::steady_clock::now() + kCommandTimeout;
  write(text);
  for (;;) {
    const std::string answer = read();
    rapidjson::Document document;
    document.Parse(answer.data(), answer.size());
    // Events carry no id; answers to earlier commands are not waited for.
    // (No == on rapidjson values: under C++20 rules it recurses for ever.)
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("id") ||
        !document["id"].IsInt() || document["id"].GetInt() != id) {
      // Each read is bounded by run_until, but a steady stream of events would otherwise keep this
      // loop going past the deadline.
      if (std::chrono::steady_clock::now() >= deadline_) {
        throw std::runtime_error(method + ": no answer in time");
      }
      continue;
    }
    if (document.HasMember("error")) {
      throw std::runtime_error(method + ": " + member_json(document["error"]));
    }
    // Only the "result" member is returned, as compact JSON text.
    return member_json(document["result"]);
  }
}

void HeadlessChromium::open(const std::string& url) {
  // Target commands go to the browser, not to any earlier page.
  session_.clear();
  rapidjson::Document target;
  const std::string created = command("Target.createTarget", "{\"url\":" + json_quoted(url) + "}");
  target.Parse(created.data(), created.size());
  // flatten keeps the page's messages on this same connection, tagged with the sessionId.
  const std::string attached = command(
      "Target.attachToTarget",
      "{\"targetId\":" + json_quoted(target["targetId"].GetString()) + ",\"flatten\":true}");
  rapidjson::Document session;
  session.Parse(attached.data(), attached.size());
  session_ = session["sessionId"].GetString();
}

std::string HeadlessChromium::evaluate_string(const std::string& expression) {
  const std::string answer =
      command("Runtime.evaluate",
              "{\"expression\":" + json_quoted(expression) + ",\"returnByValue\":true}");
  rapidjson::Document document;
  document.Parse(answer.data(), answer.size());
  const auto& value = document["result"];
  // returnByValue puts a primitive result under "value"; anything other than a string is an error
  // here.
  if (!value.HasMember("value") || !value["value"].IsString()) {
    throw std::runtime_error("Runtime.evaluate gave no string: " + answer);
  }
  return value["value"].GetString();
}

std::string HeadlessChromium::screenshot_png() {
  const std::string answer = command("Page.captureScreenshot", "{\"format\":\"png\"}");
  rapidjson::Document document;
  document.Parse(answer.data(), answer.size());
  // Chromium returns the image as base64 under "data".
  return decode_base64(document["data"].GetString());
}

}  // namespace ps::test
