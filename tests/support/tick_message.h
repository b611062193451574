// Reading a live tick message as a client receives it:
// {"s":"EURUSD","t":1700000000000,...}. Only the time is read; the tests
// write the time they want to find again.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace ps::test {

// The "t" of a tick message, or none for any other message ("history",
// "snapshot").
inline std::optional<std::uint64_t> tick_time(std::string_view message) {
  if (!message.starts_with(R"({"s":)")) return std::nullopt;
  const std::size_t key = message.find(R"("t":)");
  if (key == std::string_view::npos) return std::nullopt;
  std::uint64_t time = 0;
  const char* end = message.data() + message.size();
  if (std::from_chars(message.data() + key + 4, end, time).ec != std::errc()) return std::nullopt;
  return time;
}

}  // namespace ps::test
