#include "server/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "server/client_session.h"
#include "server/forward_ticks.h"
#include "server/frame.h"
#include "server/handshake.h"
#include "server/messages.h"
#include "server/session_reader.h"
#include "server/session_writer.h"

namespace ps {

namespace asio = boost::asio;

namespace {

std::string history_frame(const HistoryMap& entries) {
  return text_frame(history_envelope_to_json(entries));
}

std::string snapshot_frame(const HistoryMap& entries, const ReferenceMap& references) {
  return text_frame(snapshot_envelope_to_json(snapshot_of(entries, references)));
}

// A failed or timed-out opening write ends the session: the writer's first
// failure is final, so such a session could never deliver a tick, and a
// client that never reads must not keep its socket for ever.
asio::awaitable<void> send_opening_frame(ClientSession& session, const std::string& frame) {
  const boost::system::error_code failed = co_await session.writer.write_frame(frame);
  if (failed) session.ended = true;
}

// The lock is released inside shared_copy(), before anything is sent. The
// frame is the same for every session that copied the same state, so it is
// written once and shared.
asio::awaitable<void> send_history(ClientSession& session) {
  session.history_copy = co_await session.history->shared_copy();
  const std::shared_ptr<const std::string> frame = session.history_copy->text(history_frame);
  co_await send_opening_frame(session, *frame);
}

// Takes the reference hold, kept until the exit path. The frame is the same
// for every session that copied the same state (the reference prices never
// change while the service runs), so it is written once and shared.
asio::awaitable<std::shared_ptr<const std::string>> build_snapshot(ClientSession& session) {
  session.reference_hold = co_await session.references->lock().read();
  co_return session.history_copy->referenced_text(session.references, snapshot_frame);
}

asio::awaitable<void> send_snapshot(ClientSession& session,
                                    std::shared_ptr<const std::string> frame) {
  co_await send_opening_frame(session, *frame);
}

// Emitted by the reader when the client ends the session. The session's
// task is spawned without a cancellation slot, so this does what a
// cancellation would: it marks the session ended, wakes a tick wait, stops
// the writer and cancels a write in flight. A lock wait, which cannot be
// woken, is followed by a look at the mark.
struct EndSession {
  // Spelled out: clang 14 cannot build an aggregate from parentheses.
  explicit EndSession(ClientSession* ended_session) : session(ended_session) {}

  ClientSession* session;

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    session->ended = true;
    session->feed.end();
    session->writer.stop();
    boost::system::error_code ignored;  // nothing to cancel is no failure here
    session->connection.cancel(ignored);
  }
};

// A failed option leaves a connection that works, only without the probes
// or the bound: nothing to act on.
void set_socket_options(asio::ip::tcp::socket& socket, std::chrono::milliseconds send_timeout) {
  const int fd = socket.native_handle();
  const int on = 1;
  const int idle = static_cast<int>(KEEPALIVE_IDLE.count());
  const int interval = static_cast<int>(KEEPALIVE_INTERVAL.count());
  const int probes = KEEPALIVE_PROBES;
  // The send deadline sees only writes the kernel refuses, and for a peer
  // that never reads the kernel takes megabytes first: this bounds what it
  // holds unacknowledged, or behind a closed window, by the same time.
  const auto bound_ms = static_cast<unsigned>(send_timeout.count());
  static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on));
  static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle));
  static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval));
  static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes));
  static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &bound_ms, sizeof bound_ms));
}

// Releases what the session holds, in this order.
void exit_session(ClientSession& session) {
  session.feed.release();
  session.reference_hold.release();
  session.history_copy.reset();
  boost::system::error_code ignored;  // closing a socket reports nothing we act on
  session.connection.close(ignored);
  session.writer.release_buffers();
  session.history.reset();
  session.references.reset();
  TickSender released(std::move(session.bus));
}

}  // namespace

asio::awaitable<void> serve_connection_with_send_timeout(
    asio::ip::tcp::socket socket, HistoryCacheHandle history, ReferenceMapHandle references,
    TickSender bus, std::shared_ptr<const std::string> entry_code,
    std::chrono::milliseconds send_timeout) {
  if (!co_await upgrade_connection(socket, *entry_code)) {
    // The connection is closed already; only the handles are left to go.
    history.reset();
    references.reset();
    TickSender released(std::move(bus));
    co_return;
  }
  set_socket_options(socket, send_timeout);
  // On the heap rather than in this frame, which a waiting handshake holds.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto session =
      std::make_unique<ClientSession>(executor, std::move(socket), std::move(history),
                                      std::move(references), std::move(bus), send_timeout);
  // The phases run in this task, in order, until the session must end; the
  // reader's handlers share the task's executor, and the reader is stopped
  // before the session goes.
  session->end.slot().emplace<EndSession>(session.get());
  session->reader.start(session->executor);
  try {
    co_await send_history(*session);
    if (!session->ended) {
      std::shared_ptr<const std::string> snapshot = co_await build_snapshot(*session);
      if (!session->ended) co_await send_snapshot(*session, std::move(snapshot));
    }
    if (!session->ended) co_await forward_ticks(*session);
  } catch (const std::exception&) {
    // Nothing here throws by design (an allocation might): the session ends
    // as after any failed send, and its reader must still be stopped.
  }
  co_await session->reader.stop();
  session->end.slot().clear();
  exit_session(*session);
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, HistoryCacheHandle history,
                                       ReferenceMapHandle references, TickSender bus,
                                       std::shared_ptr<const std::string> entry_code) {
  return serve_connection_with_send_timeout(std::move(socket), std::move(history),
                                            std::move(references), std::move(bus),
                                            std::move(entry_code), TICK_SEND_TIMEOUT);
}

}  // namespace ps
