#include "service/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "core/os_error.h"
#include "core/settings.h"
#include "service/accept_priority.h"

namespace ps {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::optional<tcp::endpoint> parse_ipv4_endpoint(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  std::string_view digits = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, parse_error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || parse_error != std::errc() || end != digits.data() + digits.size() ||
      port > 65535) {
    return std::nullopt;
  }
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

Error os_error(int error_number) { return Error{os_error_debug_form(error_number)}; }

Error accept_error(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) return os_error(error.value());
  return Error{error.message()};
}

// The raw socket calls, so that the socket is non-blocking and
// close-on-exec from its creation on.
Result<int> listening_socket(const tcp::endpoint& endpoint) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return os_error(errno);
  int reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd, LISTEN_BACKLOG) != 0) {
    int error = errno;
    ::close(fd);
    return os_error(error);
  }
  return fd;
}

}  // namespace

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                    std::string_view address) {
  std::optional<tcp::endpoint> endpoint = parse_ipv4_endpoint(address);
  if (!endpoint) {
    return Error{"invalid listen address " + debug_quoted(address) +
                 ": not a numeric IPv4 address and port"};
  }
  Result<int> fd = listening_socket(*endpoint);
  if (!fd) return fd.error();
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  listener.assign(tcp::v4(), fd.value(), ec);
  if (ec) {
    ::close(fd.value());
    return accept_error(ec);
  }
  return listener;
}

AcceptFailure classify_accept_error(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return AcceptFailure::kEndLoop;
  switch (error.value()) {
    case EAGAIN:  // no connection pending after all: wait for the next one
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptFailure::kRetry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kPauseThenRetry;
    default:
      return AcceptFailure::kEndLoop;
  }
}

namespace {

// One connection from the queue, non-blocking and close-on-exec from the
// accept itself (no fcntl after it), registered with `worker`. Nothing,
// and `error` set, when the queue is empty (would_block) or the accept
// failed; a socket that cannot be registered is closed and gives the
// registration's error. No socket object is made for a failed accept.
// REQUIRES: the listener's descriptor is non-blocking, as bind_listener
// makes it.
std::optional<tcp::socket> accept_onto(tcp::acceptor& listener, const asio::any_io_executor& worker,
                                       boost::system::error_code& error) {
  const int fd =
      ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    error.assign(errno, boost::system::system_category());
    return std::nullopt;
  }
  tcp::socket socket(worker);
  socket.assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return std::nullopt;
  }
  return socket;
}

}  // namespace

asio::awaitable<Result<void>> accept_clients(tcp::acceptor& listener, Workers workers,
                                             ConnectionHandles handles) {
  // Real-time while the loop runs, where the process may: see accept_priority.h.
  const AcceptPriority priority;
  std::vector<std::shared_ptr<WorkerAdmissions>> admissions;
  admissions.reserve(workers.size());
  for (Worker& worker : workers) {
    admissions.push_back(std::make_shared<WorkerAdmissions>(std::move(worker), handles));
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // The workers are taken in turn, so that each gets its share of sessions.
  std::size_t turn = 0;
  for (;;) {
    // Every connection queued by now, without a wait for each: with a
    // backlog of 128, a connect storm overflows a queue that is emptied one
    // wake-up at a time, and each overflow costs its client a SYN retry.
    boost::system::error_code error;
    do {
      WorkerAdmissions& next = *admissions[turn];
      std::optional<tcp::socket> socket = accept_onto(listener, next.worker().executor, error);
      if (socket) {
        next.push(std::move(*socket));
        turn = (turn + 1) % admissions.size();
      }
    } while (!error || (error != asio::error::would_block &&
                        classify_accept_error(error) == AcceptFailure::kRetry));
    if (error == asio::error::would_block) {
      // The queue is empty: rest until the listener is readable. Only here,
      // so that after a pause the connection left queued is tried at once
      // (its readiness was reported while nothing waited for it).
      std::tie(error) = co_await listener.async_wait(tcp::acceptor::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
      if (!error) continue;
    }
    switch (classify_accept_error(error)) {
      case AcceptFailure::kRetry:
        continue;
      case AcceptFailure::kPauseThenRetry:
        pause.expires_after(ACCEPT_EXHAUSTION_PAUSE);
        (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      case AcceptFailure::kEndLoop: {
        boost::system::error_code ignored;  // the loop's own error is what counts
        listener.close(ignored);
        co_return accept_error(error);
      }
    }
  }
}

}  // namespace ps
