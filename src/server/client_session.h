// One client session, from the end of its opening handshake to its end: the
// "history" and "snapshot" messages, every live tick after them, and the
// answers to the client's Pings and its Close.
//
// Its life:
// - Owner: shared handles. The connection task holds one while it makes the
//   opening messages. From then on each wait the session has pending holds
//   one: its wait for the client's bytes (or, once a turn's reading budget
//   is spent, its next turn of reading), pending until the end except while
//   an answer waits for room; its wait for room, while the outbox
//   holds a rest; its send deadline. The worker's fan-out knows a live
//   session by a plain pointer, until the end path takes it out.
// - Executor: the worker the socket was accepted onto, which runs one
//   handler at a time. Every call below, and every handler of the session,
//   runs there; the fan-out is that worker's.
// - States: opening (the two messages are written; not subscribed), live
//   (subscribed: each batch of ticks is offered to it), closing (a Close
//   answer is queued: nothing goes in after it), ended.
// - What ends it, always through end(): the client (a Close answered, a
//   protocol violation, the end of its stream, a read error); the outbox (a
//   failed write, or a write still held at the send deadline, 30 s after
//   the first write the socket refused); the bus (more than
//   TICK_BUS_CAPACITY ticks unread, or the bus closed). A worker's shut-down
//   destroys the pending waits, and with the last one the session, whose
//   destructor takes the same path.
// - What end() releases, in this order: the place in the fan-out and the
//   subscription; the read hold on the reference map; the history copy;
//   the connection, closed, so that its waits return; the outbox's and the
//   reader's buffers; the handles to the history cache, the reference map
//   and the bus. The memory goes when the last of its waits has returned.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_rw_lock.h"
#include "core/history_cache.h"
#include "core/reference_map.h"
#include "core/tick_bus.h"
#include "server/client_input.h"
#include "server/session_outbox.h"
#include "server/tick_fanout.h"

namespace ps {

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  // REQUIRES: `connection` is registered with the executor of `fanout`.
  ClientSession(boost::asio::ip::tcp::socket connection, HistoryCacheHandle history,
                ReferenceMapHandle references, TickSender bus, std::shared_ptr<TickFanout> fanout,
                std::chrono::milliseconds send_timeout);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  ~ClientSession();

  // Starts reading the client, copies the history cache and queues the
  // "history" message, takes the reference hold and queues the "snapshot"
  // message. Returns once both are queued, or the session has ended; it
  // goes live once both are written. At most once, on the executor.
  boost::asio::awaitable<void> open();

  // For the fan-out: the batch of ticks numbered `first` on, taken from the
  // bus once for every live session of the worker.
  void offer(const std::vector<PublishedTickPtr>& batch, std::uint64_t first);
  // The one end path. Later calls do nothing.
  void end();

 private:
  friend class TickFanout;  // keeps fanout_place_
  static constexpr std::size_t kNotJoined = std::numeric_limits<std::size_t>::max();

  enum class State { kOpening, kLive, kClosing, kEnded };

  // The live phase, once both opening messages are written: subscribes at
  // once, so only ticks published from now on reach the client, and joins
  // the worker's fan-out, which offers it every batch until end().
  void forward_ticks();
  // Queues a frame and flushes, unless a wait for room will.
  void send(std::shared_ptr<const void> owner, std::string_view bytes);
  void send(std::string frame);
  // The session's flush: the outbox's, and what its result means here. True
  // when the outbox is empty.
  bool flush(std::span<const PublishedTickPtr> fresh = {});
  void wait_for_room();
  void on_room(boost::system::error_code ec);
  void on_deadline(boost::system::error_code ec);
  void stop_deadline();
  // Writes the ticks the session has not had, from its subscription, until
  // it is up to date or its write is held.
  void catch_up();
  void wait_readable();
  void on_readable(boost::system::error_code ec);
  // Reads and answers the client until there is nothing to read, an answer
  // waits for room, or the session ends.
  void read_client();

  boost::asio::ip::tcp::socket connection_;
  HistoryCacheHandle history_;
  ReferenceMapHandle references_;
  TickSender bus_;  // used only to subscribe
  const std::shared_ptr<TickFanout> fanout_;
  const std::chrono::milliseconds send_timeout_;

  State state_ = State::kOpening;
  // The whole map as it was when the session copied it; immutable, so the
  // cache and other sessions share it instead of copying it.
  SharedHistorySnapshot history_copy_;
  AsyncRwLock::ReadGuard reference_hold_;  // from the snapshot to the end
  bool opening_queued_ = false;            // both opening messages are queued
  TickReceiver subscription_;              // while live
  std::size_t fanout_place_ = kNotJoined;

  SessionOutbox outbox_;
  bool waiting_for_room_ = false;
  boost::asio::steady_timer deadline_;  // armed while the outbox holds a rest
  bool deadline_armed_ = false;

  ClientInput input_;
  bool reading_paused_ = false;  // an answer waits for room: reading waits for it
};

}  // namespace ps
