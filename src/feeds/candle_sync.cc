#include "feeds/candle_sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "core/settings.h"
#include "store/candle.h"
#include "store/history_loading.h"
#include "store/sibling_candles.h"

namespace ps {
namespace {

namespace asio = boost::asio;

// Everything of one store-fed instrument up to its refresh: synchronous
// store work, run on the lane in one go. Tells whether candles were copied.
bool copy_new_sibling_candles(CandleStore& own_store, CandleStore& kline_store,
                              std::string_view symbol) {
  const std::optional<std::uint64_t> latest = latest_candle_time(own_store, symbol);
  // Nothing can be newer than the largest time; adding one would wrap to 0
  // and copy the instrument's oldest candles again.
  if (latest == std::numeric_limits<std::uint64_t>::max()) return false;
  // A newest time of 0 gives 1 as well, so a sibling candle at 0 is never copied.
  const std::uint64_t start = latest ? *latest + 1 : 1;

  const std::vector<Candle> candles = settled_sibling_candles(kline_store, symbol, start);
  if (candles.empty()) return false;

  // Dropped on purpose: after a failed write the prune and the refresh still
  // run, and the entry shows what the store then holds.
  (void)write_candles(own_store, symbol, candles);
  prune_candles(own_store, symbol, STORE_FED_KEEP);
  return true;
}

// Phase A: the sibling store's new candles, instrument by instrument.
asio::awaitable<void> copy_store_fed_phase(const SyncStores& stores, HistoryCache& history) {
  auto catch_up = [kline = stores.kline] { catch_up_with_sibling(*kline); };
  co_await stores.lane.run(std::move(catch_up));
  for (std::string_view symbol : STORE_FED_SYMBOLS) {
    co_await copy_store_fed_candles(stores, history, symbol);
  }
}

// Phase B: the exchange's new candles, instrument by instrument.
asio::awaitable<void> sync_exchange_fed_phase(const SyncStores& stores, ExchangeClient& client,
                                              HistoryCache& history) {
  for (std::string_view symbol : EXCHANGE_FED_SYMBOLS) {
    co_await sync_exchange_fed_candles(stores, client, history, symbol);
  }
}

}  // namespace

asio::awaitable<void> copy_store_fed_candles(const SyncStores& stores, HistoryCache& history,
                                             std::string_view symbol) {
  auto copy = [own = stores.own, kline = stores.kline, name = std::string(symbol)] {
    return copy_new_sibling_candles(*own, *kline, name);
  };
  const bool copied = co_await stores.lane.run(std::move(copy));
  if (copied) co_await refresh_history_entry(history, stores.own, stores.lane, symbol);
}

asio::awaitable<void> sync_exchange_fed_candles(const SyncStores& stores, ExchangeClient& client,
                                                HistoryCache& history, std::string_view symbol) {
  const std::string name(symbol);
  auto newest = [own = stores.own, name] { return latest_candle_time(*own, name).value_or(0); };
  const std::uint64_t start = co_await stores.lane.run(std::move(newest));
  const std::uint64_t limit = start == 0 ? EXCHANGE_FIRST_LIMIT : EXCHANGE_NEXT_LIMIT;

  Result<std::vector<Candle>> fetched =
      co_await fetch_exchange_candles(client, symbol, limit, start);
  // Dropped on purpose: the instrument is skipped for this cycle and the next
  // cycle asks again from the same start.
  if (!fetched.ok() || fetched->empty()) co_return;

  auto store = [own = stores.own, name, candles = std::move(fetched).value()] {
    // Dropped on purpose, as in phase A: prune and refresh still run.
    (void)write_candles(*own, name, candles);
    prune_candles(*own, name, EXCHANGE_FED_KEEP);
  };
  co_await stores.lane.run(std::move(store));
  co_await refresh_history_entry(history, stores.own, stores.lane, symbol);
}

asio::awaitable<void> run_candle_sync(CandleStoreHandle own_store, CandleStoreHandle kline_store,
                                      HistoryCacheHandle history, BlockingLane& store_lane,
                                      CandleSyncOptions options) {
  Result<std::shared_ptr<ExchangeClient>> built =
      build_exchange_client(std::move(options.exchange));
  if (!built.ok()) {
    report_fault("Failed building the HTTPS client: " + built.error().text);
    co_return;
  }
  const std::shared_ptr<ExchangeClient> client = std::move(built).value();

  const SyncStores stores{std::move(own_store), std::move(kline_store), store_lane};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    co_await copy_store_fed_phase(stores, *history);
    co_await sync_exchange_fed_phase(stores, *client, *history);
    if (options.after_cycle) co_await options.after_cycle();

    // The pause follows the work, so a slow cycle delays the next one and
    // cycles never pile up.
    pause.expires_after(options.pause);
    auto [error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;  // only cancellation fails a wait: the runtime is stopping
  }
}

}  // namespace ps
