/*
 * Runs the start-up steps in a fixed order and returns each failure at once. The access code is
 * read and checked before any store or file is opened. The history cache is filled from the own
 * store before the candle sync that shares it starts. The tick ring is mapped before the listener
 * is bound, so no client is accepted before its shared state exists. The first worker gets both
 * background tasks, while the accept loop stays on this task's own context.
 */
#include "service/run_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <utility>

#include "core/history_cache.h"
#include "core/reference_map.h"
#include "core/settings.h"
#include "core/tick_bus.h"
#include "feeds/candle_sync.h"
#include "feeds/tick_reader.h"
#include "feeds/tick_ring.h"
#include "server/frame.h"
#include "server/messages.h"
#include "service/entry_code.h"
#include "service/listener.h"
#include "service/standard_streams.h"
#include "store/candle_store.h"
#include "store/history_loading.h"

namespace ps {
namespace asio = boost::asio;

namespace {

// A missing reader is its own error, and a read or check failure is passed on unchanged. The
// accepted code is held once behind a shared pointer that each connection's handles copy.
Result<std::shared_ptr<const std::string>> take_entry_code(const ServiceSettings& settings) {
  if (!settings.read_entry_code) return Error{"ENTRY_CODE is not set"};
  Result<std::string> code = settings.read_entry_code();
  if (!code) return code.error();
  if (Result<void> checked = check_entry_code(code.value()); !checked) return checked.error();
  return std::make_shared<const std::string>(std::move(code).value());
}

struct Stores {
  CandleStoreHandle kline;
  CandleStoreHandle own;
};

// The kline store is opened first. If it fails, the own store is not tried; if the own store
// fails, the kline handle already opened is released on return.
Result<Stores> open_stores(const ServiceSettings& settings) {
  Result<CandleStoreHandle> kline =
      open_kline_store(settings.kline_store_path, settings.kline_secondary_path);
  if (!kline) return kline.error();
  Result<CandleStoreHandle> own = open_own_store(settings.own_store_path);
  if (!own) return own.error();
  return Stores{std::move(kline).value(), std::move(own).value()};
}

// Only the exchange address, the CA bundle and the pause are taken from the settings. The task is
// detached, so whatever it returns is dropped.
void spawn_candle_sync(const asio::any_io_executor& worker, BlockingLane& store_lane,
                       const Stores& stores, const HistoryCacheHandle& history,
                       const ServiceSettings& settings) {
  CandleSyncOptions options;
  options.exchange.base_url = settings.exchange_base_url;
  options.exchange.ca_bundle_pem = settings.ca_bundle_pem;
  options.pause = settings.sync_pause;
  asio::co_spawn(worker,
                 run_candle_sync(stores.own, stores.kline, history, store_lane, std::move(options)),
                 asio::detached);
}

TickBusHandles make_service_tick_bus() {
  // Each tick's frame is written once, here, and shared by every session.
  return make_tick_bus(TICK_BUS_CAPACITY,
                       [](const Tick& tick) { return text_frame(tick_to_json(tick)); });
}

}  // namespace

asio::awaitable<Result<void>> run_service(ServiceSettings settings, Workers workers,
                                          BlockingLane& store_lane) {
  write_startup_line();
  Result<std::shared_ptr<const std::string>> entry_code = take_entry_code(settings);
  if (!entry_code) co_return entry_code.error();

  auto references = std::make_shared<ReferenceMap>(load_reference_map(settings.daily_refs_path));
  auto history = std::make_shared<HistoryCache>();
  Result<Stores> stores = open_stores(settings);
  if (!stores) co_return stores.error();
  // Awaited on this context. The sync task, which gets the same cache, is spawned only after the
  // preload has ended, so it never sees a half-filled cache.
  co_await preload_history_cache(*history, *stores->own);
  spawn_candle_sync(workers.front().executor, store_lane, stores.value(), history, settings);

  Result<TickRingHandle> ring = map_tick_ring(settings.tick_ring_path);
  if (!ring) co_return ring.error();
  // The start-up task keeps a sender and an unread receiver until the loop
  // ends, so that no send is refused and no receiver is told of a close.
  TickBusHandles bus = make_service_tick_bus();
  asio::co_spawn(workers.front().executor, run_tick_reader(ring.value(), references, bus.sender),
                 asio::detached);

  Result<asio::ip::tcp::acceptor> listener =
      bind_listener(co_await asio::this_coro::executor, settings.listen_address);
  if (!listener) co_return listener.error();
  if (settings.on_listening) {
    boost::system::error_code ignored;  // a bound socket always has its name
    // Gets the port actually bound, which differs from the address's port only when the address
    // asked for port 0.
    settings.on_listening(listener->local_endpoint(ignored).port());
  }
  co_return co_await accept_clients(
      listener.value(), std::move(workers),
      ConnectionHandles{history, references, bus.sender, std::move(entry_code).value()});
}

}  // namespace ps
