// Many receive-only WebSocket clients on loopback, for load and fault tests
// against the running service: each connects to 127.0.0.1, opens the
// WebSocket with one target and hands every message the server sends (its
// unmasked frames are parsed here) to a callback, with the time it was
// read. The clients are spread over a few threads, each with an epoll set
// of its own, so a thousand of them cost little. A client can be told to
// stop reading: its socket stays open and its buffers fill, as with a
// consumer that has stalled. Once the fleet has stopped, a client can be
// drained to see whether the server has ended its connection.
//
// The callback runs on the fleet's threads (one client always on the same
// thread) and, from drain_until_end, on the caller's. Every other call comes
// from the thread that owns the fleet.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ps::test {

struct FleetClientSetup {
  // SO_RCVBUF before connecting, when above 0 (the kernel doubles it).
  int receive_buffer_bytes = 0;
  // TCP_MAXSEG before connecting, when above 0: the segment size the client
  // announces. Loopback's own is about 64 KiB, for which the kernel gives
  // the server's socket megabytes of send buffer; 1460 is Ethernet's.
  int max_segment_bytes = 0;
};

// client, fleet thread (or -1 on the draining thread), payload, and the
// steady clock's nanoseconds when the bytes were read.
using FleetMessageHandler = std::function<void(std::size_t, int, std::string_view, std::uint64_t)>;

struct FleetOptions {
  std::uint16_t port = 0;
  std::string target;  // e.g. "/?code=..."
  int threads = 2;
  std::vector<FleetClientSetup> clients;  // one entry per client
  FleetMessageHandler on_message;
};

class WsFleet {
 public:
  // Starts the threads, which connect every client (a few at a time, so
  // the listener's backlog is not overrun) and then read.
  explicit WsFleet(FleetOptions options);
  ~WsFleet();
  WsFleet(const WsFleet&) = delete;
  WsFleet& operator=(const WsFleet&) = delete;

  std::size_t size() const { return clients_.size(); }

  // Waits until every client that has not failed has received `messages`
  // messages; false when `timeout` passes first or a client failed.
  bool wait_for_messages(std::size_t messages, std::chrono::milliseconds timeout) const;
  std::uint64_t messages(std::size_t client) const;
  // The connect or handshake failed, or the server ended the connection.
  bool ended(std::size_t client) const;
  std::size_t ended_count() const;

  // The client reads nothing more while the fleet runs.
  void stop_reading(std::size_t client);

  // Stops and joins the threads; sockets stay open. Idempotent.
  void stop();
  // After stop(): reads `client` until the server's end of stream or a
  // reset (true), or until `timeout` passes (false). What it reads goes to
  // the callback too.
  bool drain_until_end(std::size_t client, std::chrono::milliseconds timeout);
  // After stop(): closes the client's socket.
  void close(std::size_t client);

  // Steady clock, in nanoseconds, as the callback is given it.
  static std::uint64_t now_ns();

 private:
  struct Client;
  class Worker;

  FleetOptions options_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

}  // namespace ps::test
