#include "server/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>

#include "server/client_session.h"
#include "server/handshake.h"

namespace ps {

namespace asio = boost::asio;

namespace {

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

}  // namespace

asio::awaitable<void> serve_connection_with_send_timeout(
    asio::ip::tcp::socket socket, HistoryCacheHandle history, ReferenceMapHandle references,
    TickSender bus, std::shared_ptr<TickFanout> fanout,
    std::shared_ptr<const std::string> entry_code, std::chrono::milliseconds send_timeout) {
  if (!co_await upgrade_connection(socket, *entry_code)) {
    // The connection is closed already; only the handles are left to go.
    history.reset();
    references.reset();
    TickSender released(std::move(bus));
    co_return;
  }
  set_socket_options(socket, send_timeout);
  auto session =
      std::make_shared<ClientSession>(std::move(socket), std::move(history), std::move(references),
                                      std::move(bus), std::move(fanout), send_timeout);
  co_await session->open();
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, HistoryCacheHandle history,
                                       ReferenceMapHandle references, TickSender bus,
                                       std::shared_ptr<TickFanout> fanout,
                                       std::shared_ptr<const std::string> entry_code) {
  return serve_connection_with_send_timeout(std::move(socket), std::move(history),
                                            std::move(references), std::move(bus),
                                            std::move(fanout), std::move(entry_code),
                                            TICK_SEND_TIMEOUT);
}

}  // namespace ps
