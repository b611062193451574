#include "support/ring_subscription.h"

#include <optional>

#include "support/tick_message.h"

namespace ps::test {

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
