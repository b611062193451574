// The state of one connection task, from the end of its opening handshake to
// its exit path: the connection, the three handles it was spawned with, and
// what it takes from them on the way. Owned by that task alone. Every
// handler of it (the task's phases, the reader, the writer's timers, the
// live tick feed and the fan-out that offers it ticks) runs on `executor`,
// the one the task was spawned on, which runs one handler at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <utility>

#include "core/async_rw_lock.h"
#include "core/history_cache.h"
#include "core/reference_map.h"
#include "core/tick_bus.h"
#include "server/session_reader.h"
#include "server/session_writer.h"
#include "server/tick_feed.h"

namespace ps {

struct ClientSession {
  ClientSession(boost::asio::any_io_executor session_executor, boost::asio::ip::tcp::socket socket,
                HistoryCacheHandle history_handle, ReferenceMapHandle reference_handle,
                TickSender bus_handle, std::chrono::milliseconds send_timeout)
      : executor(std::move(session_executor)),
        connection(std::move(socket)),
        history(std::move(history_handle)),
        references(std::move(reference_handle)),
        bus(std::move(bus_handle)),
        writer(connection, executor, send_timeout),
        feed(writer, executor),
        reader(connection, writer, end) {}

  boost::asio::any_io_executor executor;
  boost::asio::ip::tcp::socket connection;
  HistoryCacheHandle history;
  ReferenceMapHandle references;
  TickSender bus;  // used only to subscribe

  // The whole map as it was when the session copied it; immutable, so the
  // cache and other sessions share it instead of copying it.
  SharedHistoryMap history_copy;
  AsyncRwLock::ReadGuard reference_hold;  // from the snapshot to the exit path
  SessionWriter writer;
  TickFeed feed;  // subscribed in forward_ticks
  // Emitted by the reader when the client ends the session, which then
  // counts as ended.
  boost::asio::cancellation_signal end;
  bool ended = false;  // also set by a failed opening write
  ClientReader reader;
};

}  // namespace ps
