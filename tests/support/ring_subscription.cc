#include "support/ring_subscription.h"

#include <charconv>
#include <optional>
#include <string>

namespace ps::test {
namespace {

std::optional<std::uint64_t> tick_time(const std::string& message) {
  const std::size_t key = message.find("\"t\":");
  if (key == std::string::npos) return std::nullopt;
  std::uint64_t time = 0;
  const char* end = message.data() + message.size();
  if (std::from_chars(message.data() + key + 4, end, time).ec != std::errc()) return std::nullopt;
  return time;
}

}  // namespace

bool write_until_subscribed(RingWriter& ring, WsClient& client, std::string_view symbol,
                            std::uint64_t first_time, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t next = first_time;
  std::optional<std::uint64_t> received;
  while (!received && std::chrono::steady_clock::now() < deadline) {
    ring.write_tick(symbol, next++, 1.5, 1.6);
    // About two polls of the reader.
    if (const auto message = client.next_message(std::chrono::milliseconds(100))) {
      received = tick_time(*message);
      if (!received) return false;
    }
  }
  if (!received) return false;
  // Every tick after the first one received is on its way, in order.
  for (std::uint64_t expected = *received + 1; expected < next; ++expected) {
    const auto message = client.next_message();
    if (!message || tick_time(*message) != expected) return false;
  }
  return true;
}

}  // namespace ps::test
