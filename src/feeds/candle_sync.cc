#include "feeds/candle_sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <limits>
#include <memory>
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

// Phase A: the sibling store's new candles, instrument by instrument.
asio::awaitable<void> copy_store_fed_phase(CandleStore& own_store, CandleStore& kline_store,
                                           HistoryCache& history) {
  catch_up_with_sibling(kline_store);
  for (std::string_view symbol : STORE_FED_SYMBOLS) {
    co_await copy_store_fed_candles(own_store, kline_store, history, symbol);
  }
}

// Phase B: the exchange's new candles, instrument by instrument.
asio::awaitable<void> sync_exchange_fed_phase(CandleStore& own_store, ExchangeClient& client,
                                              HistoryCache& history) {
  for (std::string_view symbol : EXCHANGE_FED_SYMBOLS) {
    co_await sync_exchange_fed_candles(own_store, client, history, symbol);
  }
}

}  // namespace

asio::awaitable<void> copy_store_fed_candles(CandleStore& own_store, CandleStore& kline_store,
                                             HistoryCache& history, std::string_view symbol) {
  const std::optional<std::uint64_t> latest = latest_candle_time(own_store, symbol);
  // Nothing can be newer than the largest time; adding one would wrap to 0
  // and copy the instrument's oldest candles again.
  if (latest == std::numeric_limits<std::uint64_t>::max()) co_return;
  // A newest time of 0 gives 1 as well, so a sibling candle at 0 is never copied.
  const std::uint64_t start = latest ? *latest + 1 : 1;

  const std::vector<Candle> candles = settled_sibling_candles(kline_store, symbol, start);
  if (candles.empty()) co_return;

  // Dropped on purpose: after a failed write the prune and the refresh still
  // run, and the entry shows what the store then holds.
  (void)write_candles(own_store, symbol, candles);
  prune_candles(own_store, symbol, STORE_FED_KEEP);
  co_await refresh_history_entry(history, own_store, symbol);
}

asio::awaitable<void> sync_exchange_fed_candles(CandleStore& own_store, ExchangeClient& client,
                                                HistoryCache& history, std::string_view symbol) {
  const std::uint64_t start = latest_candle_time(own_store, symbol).value_or(0);
  const std::uint64_t limit = start == 0 ? EXCHANGE_FIRST_LIMIT : EXCHANGE_NEXT_LIMIT;

  Result<std::vector<Candle>> fetched =
      co_await fetch_exchange_candles(client, symbol, limit, start);
  // Dropped on purpose: the instrument is skipped for this cycle and the next
  // cycle asks again from the same start.
  if (!fetched.ok() || fetched->empty()) co_return;

  // Dropped on purpose, as in phase A: prune and refresh still run.
  (void)write_candles(own_store, symbol, fetched.value());
  prune_candles(own_store, symbol, EXCHANGE_FED_KEEP);
  co_await refresh_history_entry(history, own_store, symbol);
}

asio::awaitable<void> run_candle_sync(CandleStoreHandle own_store, CandleStoreHandle kline_store,
                                      HistoryCacheHandle history, CandleSyncOptions options) {
  Result<std::shared_ptr<ExchangeClient>> built =
      build_exchange_client(std::move(options.exchange));
  if (!built.ok()) {
    report_fault("Failed building the HTTPS client: " + built.error().text);
    co_return;
  }
  const std::shared_ptr<ExchangeClient> client = std::move(built).value();

  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    co_await copy_store_fed_phase(*own_store, *kline_store, *history);
    co_await sync_exchange_fed_phase(*own_store, *client, *history);
    if (options.after_cycle) co_await options.after_cycle();

    // The pause follows the work, so a slow cycle delays the next one and
    // cycles never pile up.
    pause.expires_after(options.pause);
    auto [error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;  // only cancellation fails a wait: the runtime is stopping
  }
}

}  // namespace ps
