// The WebSocket listener and the accept loop, the last step of start-up.
//
// `bind_listener` and `accept_clients` run on the main thread, in the
// start-up task. Each accepted socket goes straight onto one worker's
// context, the workers taken in turn, and gets its own detached connection
// task there (worker_admissions.h), with that worker's fan-out; the loop
// never reads from a client, so a slow one does not hold up the next.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "service/worker_admissions.h"

namespace ps {

// Pause before the next accept after the process or the system ran out of
// descriptors, buffers or memory: the failed connection stays queued, so
// going on at once would only spin.
inline constexpr std::chrono::milliseconds ACCEPT_EXHAUSTION_PAUSE{100};

// A numeric IPv4 "a.b.c.d:port" listener: address reuse on before the bind,
// LISTEN_BACKLOG, non-blocking and close-on-exec, registered with
// `executor`. Errors give the system's error in its debug form.
Result<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                                     std::string_view address);

enum class AcceptFailure {
  kRetry,           // this connection failed; the listener is fine
  kPauseThenRetry,  // out of descriptors, buffers or memory for now
  kEndLoop,         // the listener itself is broken
};

// What an accept error means for the loop. Errors of the new connection
// (aborted, protocol or network errors that accept(2) passes on) and
// resource exhaustion never end the loop, so that no client can end the
// service by using up descriptors.
AcceptFailure classify_accept_error(const boost::system::error_code& error);

// Accepts until an accept fails in a way that `classify_accept_error` calls
// kEndLoop; then closes the listener and gives that failure, which ends
// the process with status 1. Each wake-up accepts every connection queued
// by then (non-blocking accepts until the queue is empty), each under the
// same error rules.
// REQUIRES: `workers` is not empty.
boost::asio::awaitable<Result<void>> accept_clients(boost::asio::ip::tcp::acceptor& listener,
                                                    Workers workers, ConnectionHandles handles);

}  // namespace ps
