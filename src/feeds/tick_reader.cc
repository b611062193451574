#include "feeds/tick_reader.h"

#include <algorithm>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "core/little_endian.h"
#include "core/percent_change.h"
#include "core/utf8.h"

namespace ps {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kSymbolBytes = 8;
constexpr std::size_t kTimeOffset = 8;
constexpr std::size_t kBidOffset = 16;
constexpr std::size_t kAskOffset = 24;

double load_le_f64(const unsigned char* at) { return std::bit_cast<double>(load_le64(at)); }

// The counter, or none while the file is shorter than the layout: such a
// file is not read at all. A file shortened after this check is still never
// read through the mapping: the counter and the slots are copied out through
// the file (TickRing::read_write_count, TickRing::read_slots, which also
// give the ordering), so it gives no counter or a batch cut short, where a
// mapped page past the end of the file would fault.
std::optional<std::uint64_t> poll_write_count(const TickRing& ring) {
  if (ring.mapped_length() < TICK_RING_MIN_BYTES ||
      ring.current_file_length() < TICK_RING_MIN_BYTES) {
    return std::nullopt;
  }
  return ring.read_write_count();
}

// Slots copied out of the file per read: 32 KiB.
constexpr std::uint64_t kSlotsPerRead = 1024;

// Publishes `count` slots from tick number `first` on, copied out of the
// file a few at a time into `scratch`. When the writer shortens the file
// meanwhile, the batch ends at the first read that comes up short: those
// slots are gone with the file. REQUIRES: the reference map's read lock is
// held.
void publish_batch(const TickRing& ring, const ReferenceMap& references, const TickSender& bus,
                   std::uint64_t first, std::uint64_t count, std::vector<unsigned char>& scratch) {
  const ReferencePrices& prices = references.prices();
  scratch.resize(kSlotsPerRead * TICK_SLOT_BYTES);
  std::uint64_t index = first % TICK_RING_CAPACITY;
  while (count > 0) {
    const std::uint64_t slots = std::min({count, kSlotsPerRead, TICK_RING_CAPACITY - index});
    if (!ring.read_slots(index, slots, scratch.data())) return;
    for (std::uint64_t i = 0; i < slots; ++i) {
      const unsigned char* slot = scratch.data() + i * TICK_SLOT_BYTES;
      Tick tick;
      tick.s = decode_slot_symbol(slot);
      tick.b = load_le_f64(slot + kBidOffset);
      const auto found = prices.find(tick.s);
      tick.p = percent_change(
          tick.b, found == prices.end() ? std::nullopt : std::optional<double>(found->second));
      tick.t = load_le64(slot + kTimeOffset);
      tick.a = load_le_f64(slot + kAskOffset);
      // Refused only when no receiver is left; the tick is dropped on purpose.
      (void)bus.send(std::move(tick));
    }
    count -= slots;
    index = (index + slots) % TICK_RING_CAPACITY;
  }
}

}  // namespace

std::string decode_slot_symbol(const unsigned char* bytes) {
  // Only U+0000 is trimmed, and in UTF-8 only it has a zero byte, so both
  // paths trim zero bytes.
  if (std::none_of(bytes, bytes + kSymbolBytes, [](unsigned char b) { return b >= 0x80; })) {
    std::size_t first = 0, end = kSymbolBytes;
    while (first < end && bytes[first] == 0) ++first;
    while (end > first && bytes[end - 1] == 0) --end;
    return std::string(reinterpret_cast<const char*>(bytes + first), end - first);
  }
  std::string symbol;
  symbol.reserve(kSymbolBytes * 3);  // each byte may become one U+FFFD
  append_utf8_replacing_ill_formed(
      std::string_view(reinterpret_cast<const char*>(bytes), kSymbolBytes), symbol);
  const std::size_t last = symbol.find_last_not_of('\0');
  symbol.erase(last == std::string::npos ? 0 : last + 1);
  symbol.erase(0, symbol.find_first_not_of('\0'));
  return symbol;
}

asio::awaitable<void> run_tick_reader(TickRingHandle ring, ReferenceMapHandle references,
                                      TickSender bus, std::chrono::milliseconds poll_pause) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::uint64_t ticks_consumed = 0;
  std::vector<unsigned char> scratch;
  for (;;) {
    if (const std::optional<std::uint64_t> counted = poll_write_count(*ring)) {
      const std::uint64_t count = *counted;
      // A counter below what was consumed means the writer started counting
      // again: its new ticks are published as on a fresh start, instead of
      // waiting (silently) until the counter passes the old value.
      if (count < ticks_consumed) ticks_consumed = 0;
      if (count > ticks_consumed) {
        const std::uint64_t batch = std::min(count - ticks_consumed, TICK_BATCH_MAX);
        const AsyncRwLock::ReadGuard hold = co_await references->lock().read();
        publish_batch(*ring, *references, bus, ticks_consumed, batch, scratch);
        ticks_consumed = count;
      }
    }
    // The pause follows the poll, so polls are not kept to a fixed rate.
    pause.expires_after(poll_pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace ps
