// The state of one connection task, from the end of its opening handshake to
// its exit path: the connection, the three handles it was spawned with, and
// what it takes from them on the way. Owned by that task alone; its message
// phases and its reader use it on the session's strand.
#pragma once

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

namespace ps {

struct ClientSession {
  ClientSession(boost::asio::ip::tcp::socket socket, HistoryCacheHandle history_handle,
                ReferenceMapHandle reference_handle, TickSender bus_handle,
                std::chrono::milliseconds send_timeout)
      : connection(std::move(socket)),
        history(std::move(history_handle)),
        references(std::move(reference_handle)),
        bus(std::move(bus_handle)),
        writer(connection, send_timeout),
        reader(connection, writer, end) {}

  boost::asio::ip::tcp::socket connection;
  HistoryCacheHandle history;
  ReferenceMapHandle references;
  TickSender bus;  // used only to subscribe

  // The whole map as it was when the session copied it; immutable, so the
  // cache and other sessions share it instead of copying it.
  SharedHistoryMap history_copy;
  AsyncRwLock::ReadGuard reference_hold;  // from the snapshot to the exit path
  TickReceiver subscription;              // empty until forward_ticks
  SessionWriter writer;
  // Emitted by the reader when the client ends the session, which then
  // counts as ended.
  boost::asio::cancellation_signal end;
  bool ended = false;  // also set by a failed opening write
  ClientReader reader;
};

}  // namespace ps
