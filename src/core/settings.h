// Every setting of the service, as named constants.
//
// The service has no command line and no configuration file. Paths, the
// listen address, the exchange base and the sync pause are chosen when the
// service is built (CMake cache variables of the same names) and reach the
// running code only through `ServiceSettings` (service_settings.h), so that
// tests can run the whole service on temporary directories. Everything else
// is fixed, and declared here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ps {

// --- Chosen at build time ---
// The paths, the listen address, the exchange base and the sync pause are
// CMake cache variables; service/compiled_settings.h.in turns them into the
// `ServiceSettings` that the executable's `main` passes to start-up.

// --- Fixed ---

// Most files that the sibling store keeps open. A secondary instance needs
// max_open_files = -1, so this only documents the sibling's own figure.
inline constexpr int KLINE_STORE_MAX_OPEN_FILES = 64;
// Connections the system queues for the listener before they are accepted.
inline constexpr int LISTEN_BACKLOG = 128;
// Ticks the bus holds; a receiver further behind than this has lagged.
inline constexpr std::size_t TICK_BUS_CAPACITY = 4096;
// Most candles copied from the sibling store per instrument and cycle.
inline constexpr std::size_t STORE_COPY_LIMIT = 5000;
// Candles kept in the own store per store-fed instrument.
inline constexpr std::uint64_t STORE_FED_KEEP = 5000;
// Candles kept in the own store per exchange-fed instrument.
inline constexpr std::uint64_t EXCHANGE_FED_KEEP = 1000;
// Candles asked of the exchange when no start time is sent.
inline constexpr std::uint64_t EXCHANGE_FIRST_LIMIT = 1000;
// Candles asked of the exchange when a start time is sent.
inline constexpr std::uint64_t EXCHANGE_NEXT_LIMIT = 100;
// Candle interval asked of the exchange.
inline constexpr std::string_view EXCHANGE_INTERVAL = "5m";
// Most closes held per instrument in the history cache.
inline constexpr std::size_t RECENT_CLOSES_MAX = 100;
// Milliseconds of pause after each poll of the tick ring.
inline constexpr int TICK_POLL_MS = 50;
// Layout of the tick ring file.
inline constexpr std::uint64_t TICK_RING_CAPACITY = 100000;
inline constexpr std::size_t TICK_RING_HEADER_BYTES = 64;
inline constexpr std::size_t TICK_SLOT_BYTES = 32;
inline constexpr std::size_t TICK_RING_MIN_BYTES =
    TICK_RING_HEADER_BYTES + TICK_RING_CAPACITY * TICK_SLOT_BYTES;  // 3,200,064
// Most ticks handled in one poll.
inline constexpr std::uint64_t TICK_BATCH_MAX = 100000;
// Length of the access code; each character is A-Z, 0-9 or '_'.
inline constexpr std::size_t ENTRY_CODE_LENGTH = 28;

// Instruments whose candles are copied from the sibling store, in order.
inline constexpr std::array<std::string_view, 18> STORE_FED_SYMBOLS = {
    "EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCAD", "USDCHF",
    "NZDUSD", "XAUUSD", "XAGUSD", "UKOUSD", "USOUSD", "AAPL",
    "TSLA",   "NVDA",   "SP500",  "NAS100", "DJ30",   "GER40"};
// Instruments whose candles are fetched from the exchange, in order.
inline constexpr std::array<std::string_view, 11> EXCHANGE_FED_SYMBOLS = {
    "BTCUSDT", "ETHUSDT",  "SOLUSDT",  "ADAUSDT",   "XRPUSDT", "AXSUSDT",
    "DOGEUSDT", "BNBUSDT", "LINKUSDT", "MATICUSDT", "SHIBUSDT"};

// The whole table: the store-fed group, then the exchange-fed group.
inline constexpr std::array<std::string_view, 29> INSTRUMENT_TABLE = [] {
  std::array<std::string_view, 29> all{};
  std::size_t i = 0;
  for (auto s : STORE_FED_SYMBOLS) all[i++] = s;
  for (auto s : EXCHANGE_FED_SYMBOLS) all[i++] = s;
  return all;
}();

}  // namespace ps
