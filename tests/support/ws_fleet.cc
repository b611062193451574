/*
 * Opens many WebSocket connections to a loopback port over raw non-blocking sockets, split evenly
 * across worker threads. Each worker owns an epoll set and a contiguous range of clients, and
 * moves each client from waiting through connecting, handshake and open to ended. Only a bounded
 * number of handshakes are in flight at once. Incoming bytes are parsed into server frames, and
 * each text or binary payload is handed to the options' on_message callback. Per-client counters
 * and flags are atomics so the test thread can poll them while workers run. drain_until_end reads
 * from the calling thread and relies on stop() having joined the workers first.
 */
#include "support/ws_fleet.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/server_frame_header.h"

namespace ps::test {

namespace {

// Handshakes in flight over the whole fleet: well inside the listener's
// backlog, so that no connection waits for a SYN to be sent again.
constexpr int kHandshakesInFlight = 64;
// 64 KiB per recv; one buffer per worker thread, reused for every client it serves.
constexpr std::size_t kReadBytes = 1 << 16;

// The same request for every client of the fleet, built once per worker.
std::string upgrade_request(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

}  // namespace

// Steady-clock nanoseconds, so receive times from different threads can be compared with each
// other.
std::uint64_t WsFleet::now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// One connection's state. Only its owning worker touches fd, state, watched and in while the
// workers run; the atomics are also read and written from the test thread.
struct WsFleet::Client {
  enum class State { kWaiting, kConnecting, kHandshake, kOpen, kEnded };

  int fd = -1;
  State state = State::kWaiting;
  Worker* owner = nullptr;
  bool watched = false;  // in its owner's epoll set
  std::string in;
  std::atomic<std::uint64_t> messages{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> stop_reading{false};
};

class WsFleet::Worker {
 public:
  // Serves clients in the range [first, last); next_ is the first one not yet started.
  Worker(WsFleet& fleet, int index, std::size_t first, std::size_t last)
      : fleet_(fleet),
        index_(index),
        next_(first),
        last_(last),
        request_(upgrade_request(fleet.options_.target)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::runtime_error("epoll_create1");
    // With 4 threads the limit is 64 / 4 = 16 per worker; with 32 threads 64 / 32 = 2 is raised to
    // the floor of 4.
    in_flight_limit_ = std::max(4, kHandshakesInFlight / fleet.options_.threads);
  }
  ~Worker() { ::close(epoll_); }

  void run() {
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(kReadBytes);
    while (!fleet_.stopping_.load(std::memory_order_relaxed)) {
      while (in_flight_ < in_flight_limit_ && next_ < last_) start(next_++);
      // The 10 ms timeout bounds how long a worker takes to notice stopping_ and to start the next
      // clients.
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 10);
      for (int i = 0; i < n; ++i) {
        handle(events[i].data.u64, events[i].events, buffer);
      }
    }
  }

  // Reads what the socket holds now into the client's frames; false once
  // the connection has ended. `thread` is given to the callback.
  bool read_available(std::size_t index, std::vector<char>& buffer, int thread) {
    Client& c = *fleet_.clients_[index];
    for (;;) {
      // Reads until the socket is empty; each chunk is parsed at once, stamped with the time it
      // arrived.
      const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        c.in.append(buffer.data(), static_cast<std::size_t>(got));
        if (!take_frames(index, thread, WsFleet::now_ns())) return false;
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (got < 0 && errno == EINTR) continue;
      // recv returning 0 is an orderly end from the peer; any other error, a reset included, also
      // ends the client.
      end(c);  // end of stream, or a reset
      return false;
    }
  }

  void adopt(std::size_t first, std::size_t last) {
    // Records the owning worker so that drain_until_end can use its reader after the threads have
    // stopped.
    for (std::size_t i = first; i < last; ++i) fleet_.clients_[i]->owner = this;
  }

 private:
  void watch(std::size_t index, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    // The client's index travels in the event, so handle() finds the client without any lookup.
    ev.data.u64 = index;
    epoll_ctl(epoll_, op, fleet_.clients_[index]->fd, &ev);
    fleet_.clients_[index]->watched = true;
  }

  void unwatch(Client& c) {
    if (!c.watched) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.watched = false;
  }

  void start(std::size_t index) {
    Client& c = *fleet_.clients_[index];
    const FleetClientSetup& setup = fleet_.options_.clients[index];
    // Non-blocking, so connect and recv never hold up the other clients of the worker.
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      end(c);
      return;
    }
    if (setup.receive_buffer_bytes > 0) {
      setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &setup.receive_buffer_bytes,
                 sizeof setup.receive_buffer_bytes);
    }
    // Set before connect so that the segment size applies from the SYN onward.
    if (setup.max_segment_bytes > 0) {
      setsockopt(c.fd, IPPROTO_TCP, TCP_MAXSEG, &setup.max_segment_bytes,
                 sizeof setup.max_segment_bytes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(fleet_.options_.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      end(c);
      return;
    }
    c.state = Client::State::kConnecting;
    ++in_flight_;
    // Writable means connected or failed; EPOLLIN is also watched so that a failure reported only
    // as readable is not missed.
    watch(index, EPOLLOUT | EPOLLIN, EPOLL_CTL_ADD);
  }

  void end(Client& c) {
    if (c.state == Client::State::kConnecting || c.state == Client::State::kHandshake) {
      // Only connecting and handshaking clients hold a handshake slot, so only they give one back.
      --in_flight_;
    }
    if (c.fd >= 0) {
      unwatch(c);
      ::close(c.fd);
      c.fd = -1;
    }
    c.state = Client::State::kEnded;
    // Swapping with an empty string releases the input buffer's memory, not just its contents.
    std::string().swap(c.in);
    // Release pairs with the acquire loads in ended(), ended_count() and wait_for_messages().
    c.ended.store(true, std::memory_order_release);
  }

  void handle(std::size_t index, std::uint32_t events, std::vector<char>& buffer) {
    Client& c = *fleet_.clients_[index];
    // A late event for a client that has already ended is ignored.
    if (c.state == Client::State::kEnded) return;
    if (c.stop_reading.load(std::memory_order_relaxed) && c.state == Client::State::kOpen) {
      // Leaves the epoll set without ending: data from then on piles up in the kernel buffers and
      // the server sees the client stop reading.
      unwatch(c);  // stalled: its socket fills up from now on
      return;
    }
    if (c.state == Client::State::kConnecting) {
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int error = 0;
      socklen_t length = sizeof error;
      // SO_ERROR tells whether the non-blocking connect succeeded.
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      // The request must go out in a single send; a short write counts as a failure.
      if (error != 0 || ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request_.size())) {
        end(c);
        return;
      }
      c.state = Client::State::kHandshake;
      // From the handshake on, only readability matters.
      watch(index, EPOLLIN, EPOLL_CTL_MOD);
      return;
    }
    read_available(index, buffer, index_);
  }

  // Takes the handshake answer and every whole frame off the client's
  // input; false when the connection has ended.
  bool take_frames(std::size_t index, int thread, std::uint64_t received_at) {
    Client& c = *fleet_.clients_[index];
    if (c.state == Client::State::kHandshake) {
      const std::size_t end_of_answer = c.in.find("\r\n\r\n");
      // Until the blank line arrives the answer is incomplete and the bytes wait in the buffer.
      if (end_of_answer == std::string::npos) return true;
      // Only a 101 status line admits the client; any other answer ends it.
      if (c.in.compare(0, 12, "HTTP/1.1 101") != 0) {
        end(c);
        return false;
      }
      // Bytes after the answer may already be frames, so parsing continues in the same call.
      c.in.erase(0, end_of_answer + 4);
      c.state = Client::State::kOpen;
      --in_flight_;
    }
    std::size_t at = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
    bool open = true;
    while (open && c.in.size() - at >= 2) {
      // The mask bit lives in the high bit of the second byte; a masked server frame ends the
      // client.
      if (p[at + 1] & 0x80) {  // a server never masks its frames
        end(c);
        return false;
      }
      const auto frame = read_server_frame_header(p + at, c.in.size() - at);
      // When the header cannot be read from the bytes at hand, parsing stops until more arrive.
      if (!frame) break;
      const std::size_t header = frame->header_bytes;
      const std::uint64_t size = frame->payload_bytes;
      // Likewise for a payload that has only partly arrived; its bytes stay for the next read.
      if (c.in.size() - at < header + size) break;
      const unsigned opcode = p[at] & 0x0F;
      // Opcodes 0x1 and 0x2 are text and binary, 0x8 is Close; any other opcode, Ping and
      // continuation included, is skipped without reply.
      if (opcode == 0x8) {
        open = false;  // the server's Close
      } else if (opcode == 0x1 || opcode == 0x2) {
        c.messages.fetch_add(1, std::memory_order_relaxed);
        // The payload view points into the client's buffer and stays valid only during the
        // callback, since the buffer is erased afterwards.
        fleet_.options_.on_message(index, thread, std::string_view(c.in.data() + at + header, size),
                                   received_at);
      }
      at += header + size;
    }
    // After the server's Close, any bytes that follow are dropped together with the client.
    if (!open) {
      end(c);
      return false;
    }
    // One erase per read, of everything the loop consumed.
    c.in.erase(0, at);
    return true;
  }

  WsFleet& fleet_;
  const int index_;
  std::size_t next_;
  const std::size_t last_;
  const std::string request_;
  int epoll_ = -1;
  int in_flight_ = 0;
  int in_flight_limit_ = 0;
};

WsFleet::WsFleet(FleetOptions options) : options_(std::move(options)) {
  // The thread count is clamped to at least 1 before any division by it.
  const int threads = std::max(1, options_.threads);
  options_.threads = threads;
  for (std::size_t i = 0; i < options_.clients.size(); ++i) {
    // Clients sit behind unique_ptr because their atomics cannot be moved, and workers keep
    // indices into a vector that must not change later.
    clients_.push_back(std::make_unique<Client>());
  }
  const std::size_t total = clients_.size();
  std::size_t first = 0;
  for (int t = 0; t < threads; ++t) {
    // Ten clients over three threads split 4, 3, 3: each of the first total % threads workers
    // takes one extra.
    const std::size_t count = total / threads + (static_cast<std::size_t>(t) < total % threads);
    workers_.push_back(std::make_unique<Worker>(*this, t, first, first + count));
    workers_.back()->adopt(first, first + count);
    first += count;
  }
  // Threads start only after every worker and client exists, since each worker reads clients_ and
  // fleet options.
  for (auto& worker : workers_) threads_.emplace_back([w = worker.get()] { w->run(); });
}

WsFleet::~WsFleet() {
  stop();
  for (auto& c : clients_) {
    // Sockets still open after the workers have stopped are closed here.
    if (c->fd >= 0) ::close(c->fd);
  }
}

bool WsFleet::wait_for_messages(std::size_t messages, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool all = true;
    for (const auto& c : clients_) {
      // A single ended client makes the wait fail at once, without waiting for the deadline.
      if (c->ended.load(std::memory_order_acquire)) return false;
      // With messages = 3 and counts 3, 3, 2, the wait goes on; it succeeds once every client has
      // at least 3.
      if (c->messages.load(std::memory_order_relaxed) < messages) all = false;
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::uint64_t WsFleet::messages(std::size_t client) const {
  return clients_[client]->messages.load(std::memory_order_relaxed);
}

bool WsFleet::ended(std::size_t client) const {
  return clients_[client]->ended.load(std::memory_order_acquire);
}

std::size_t WsFleet::ended_count() const {
  return static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(),
                    [](const auto& c) { return c->ended.load(std::memory_order_acquire); }));
}

void WsFleet::stop_reading(std::size_t client) {
  // Takes effect at that client's next epoll event, and only while it is open.
  clients_[client]->stop_reading.store(true, std::memory_order_relaxed);
}

void WsFleet::stop() {
  stopping_.store(true);
  // Each worker sees stopping_ within its next epoll wait of at most 10 ms and returns, so join
  // does not hang.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool WsFleet::drain_until_end(std::size_t client, std::chrono::milliseconds timeout) {
  Client& c = *clients_[client];
  if (c.state == Client::State::kEnded) return true;
  // A client that never got a socket has nothing to drain.
  if (c.fd < 0) return false;
  Worker& worker = *c.owner;  // stopped: its thread touches nothing now
  std::vector<char> buffer(kReadBytes);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Passes -1 as the thread to on_message; read_available returns false once the connection has
    // ended.
    if (!worker.read_available(client, buffer, -1)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Sleeps until more data arrives or the remaining time runs out, then reads again.
    pollfd wait{c.fd, POLLIN, 0};
    ::poll(&wait, 1, static_cast<int>(left.count()));
  }
}

void WsFleet::close(std::size_t client) {
  Client& c = *clients_[client];
  // Unlike end(), this leaves the worker's epoll set and handshake slots alone.
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  // The ended flag is set only once; a client that already ended keeps its state.
  if (c.state != Client::State::kEnded) {
    c.state = Client::State::kEnded;
    c.ended.store(true, std::memory_order_release);
  }
}

}  // namespace ps::test
