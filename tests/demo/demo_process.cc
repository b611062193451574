/*
 * Runs the demo as a child leading its own process group, scrapes its stdout for the service port,
 * WebSocket target and watch page URL, and kills the whole group on destruction. The helpers read
 * the first message of fresh WebSocket clients into symbol-to-closes maps, retry until every
 * instrument of INSTRUMENT_TABLE has enough closes, and poll a group until it is empty.
 */
#include "demo/demo_process.h"

#include <rapidjson/document.h>
#include <signal.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "core/settings.h"
#include "support/ws_client.h"

namespace ps::test {
namespace {

using namespace std::chrono_literals;

ProcessOptions demo_options() {
  ProcessOptions options;
  options.executable = DEMO_TEST_EXECUTABLE;
  // Only these variables pass from the test's environment, so sanitizer settings reach the demo
  // and its children.
  options.environment =
      inherited_environment({"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"});
  // The child's pid becomes the group id that group() returns and that -group() signals.
  options.new_process_group = true;
  return options;
}

}  // namespace

DemoProcess::DemoProcess(std::chrono::milliseconds timeout) : child_(demo_options()) {
  // The lines that say where to watch:
  //   WebSocket:  ws://127.0.0.1:PORT/?code=CODE
  //   Watch page: file://...
  const std::string ws = "ws://127.0.0.1:", page = "  Watch page: ";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = child_.stdout_text();
    const std::size_t at = text.find(ws);
    // Searching from the WebSocket line means the watch line must follow it; a missing newline
    // means the line is still being printed.
    const std::size_t page_at = text.find(page, at);
    const std::size_t page_end = text.find('\n', page_at);
    if (at != std::string::npos && page_at != std::string::npos && page_end != std::string::npos) {
      const std::size_t slash = text.find('/', at + ws.size());
      port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + ws.size())));
      target_ = text.substr(slash, text.find('\n', slash) - slash);
      watch_url_ = text.substr(page_at + page.size(), page_end - page_at - page.size());
      return;
    }
    // A finished child prints nothing more, so stop waiting at once.
    if (!child_.running()) break;
    // Waits for at least one more byte or 100 ms rather than spinning.
    child_.wait_for_stdout_size(text.size() + 1, 100ms);
  }
  ::kill(-group(), SIGKILL);
  throw std::runtime_error("the demo printed no watch lines: " + text + child_.stderr_text());
}

DemoProcess::~DemoProcess() {
  ::kill(-group(), SIGKILL);
  child_.kill();
}

std::optional<HistoryCloses> client_history(std::uint16_t port, const std::string& target) {
  WsClient client;
  if (!client.connect(port, target)) return std::nullopt;
  const auto message = client.next_message();
  if (!message) return std::nullopt;
  rapidjson::Document document;
  document.Parse(message->data(), message->size());
  if (document.HasParseError() || !document.IsObject() || !document.HasMember("data")) {
    return std::nullopt;
  }
  HistoryCloses history;
  for (const auto& member : document["data"].GetObject()) {
    // operator[] creates the entry, so a symbol with an empty array still appears.
    std::vector<double>& closes = history[member.name.GetString()];
    for (const auto& close : member.value.GetArray()) closes.push_back(close.GetDouble());
  }
  return history;
}

bool full_history(const HistoryCloses& history, std::size_t closes) {
  for (std::string_view symbol : INSTRUMENT_TABLE) {
    const auto found = history.find(std::string(symbol));
    if (found == history.end() || found->second.size() < closes) return false;
  }
  return true;
}

HistoryCloses wait_for_full_history(std::uint16_t port, const std::string& target,
                                    std::size_t closes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HistoryCloses history;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed attempt keeps the previous history, so the result is the last one seen.
    if (auto seen = client_history(port, target)) history = std::move(*seen);
    if (full_history(history, closes)) break;
    std::this_thread::sleep_for(200ms);
  }
  return history;
}

bool group_gone(pid_t group, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Signal 0 only tests existence; ESRCH means no process of the group is left, while any other
    // failure counts as still present.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace ps::test
