// Fan-out load tool: runs the whole service in a child process on temporary
// files, connects N receive-only WebSocket clients to it over loopback
// (epoll, many sockets per thread, server frames parsed here), feeds the
// ring file with ticks whose time field holds their write time (steady
// clock, ns), and reports what the clients saw and what the server spent.
//
//   fanout_load [--clients=1000] [--mode=burst|sparse] [--rate=1000]
//               [--seconds=10] [--threads=4] [--server-cpus=0-3]
//               [--client-cpus=4-7] [--dump=ticks.txt]
//
// sparse: one tick per poll pause (50 ms); burst: --rate ticks a second,
// written every millisecond. Bounded in time; stops by itself.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/service_settings.h"
#include "core/settings.h"
#include "service/start_service.h"
#include "support/candle_store_builder.h"
#include "support/ring_writer.h"
#include "support/server_frame_header.h"
#include "support/service_files.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
// The code the child's service is given through read_entry_code, and the code every client sends
// in its handshake query.
constexpr char kCode[] = "FANOUT_LOAD_ACCESS_CODE_0001";  // 28 characters
// Counts clients from the start of connect until their second opening message, so that each thread
// opens at most this many connections at once.
constexpr int kHandshakesInFlight = 32;                   // per client thread

struct Options {
  int clients = 1000;
  bool sparse = false;
  int rate = 1000;
  int seconds = 10;
  int threads = 4;
  std::string server_cpus = "0-3";
  std::string client_cpus = "4-7";
  std::string dump;  // file for one line per tick: write time, first and last receipt, count
};

// Each argument must begin with a known "--key="; `value` returns the text after that prefix. atoi
// yields 0 for text that is not a number, so the clamps turn "--rate=x" into 1. Any mode other
// than "sparse" means burst. An unknown argument exits with status 2.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* key) -> const char* {
      const std::size_t n = std::strlen(key);
      return arg.compare(0, n, key) == 0 ? arg.c_str() + n : nullptr;
    };
    if (auto v = value("--clients=")) o.clients = std::max(1, std::atoi(v));
    else if (auto v = value("--mode=")) o.sparse = std::string(v) == "sparse";
    else if (auto v = value("--rate=")) o.rate = std::clamp(std::atoi(v), 1, 100000);
    else if (auto v = value("--seconds=")) o.seconds = std::clamp(std::atoi(v), 1, 120);
    else if (auto v = value("--threads=")) o.threads = std::clamp(std::atoi(v), 1, 64);
    else if (auto v = value("--server-cpus=")) o.server_cpus = v;
    else if (auto v = value("--client-cpus=")) o.client_cpus = v;
    else if (auto v = value("--dump=")) o.dump = v;
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      std::exit(2);
    }
  }
  return o;
}

// Steady-clock nanoseconds. The tick writer and the client threads both call this in this process,
// so a receipt stamp minus a tick's time field gives the latency.
std::uint64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// With a single number, sscanf returns 1 and `last` becomes `first`, so "3" pins to CPU 3 only.
// Pid 0 means the calling thread; threads started later inherit its mask. A failed call is
// reported and the run continues.
void pin_to(const std::string& cpus) {  // "a-b" or "a"
  cpu_set_t set;
  CPU_ZERO(&set);
  int first = 0, last = 0;
  if (std::sscanf(cpus.c_str(), "%d-%d", &first, &last) < 2) last = first;
  for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// User and system CPU seconds; subtracting an earlier sample gives the usage over an interval.
struct CpuSeconds {
  double user = 0, system = 0;
  double total() const { return user + system; }
  CpuSeconds operator-(const CpuSeconds& earlier) const {
    return {user - earlier.user, system - earlier.system};
  }
};

// Reads utime and stime (fields 14 and 15 of /proc/<pid>/stat), which are counted in clock ticks.
// Parsing starts two characters after the last ')', because the command name may itself contain
// spaces or parentheses. The loop then skips fields 3 to 13.
CpuSeconds process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {user / tick, system / tick};
}

// CPU time of this whole process, which covers the client threads and the tick writer.
double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reads the VmRSS line, which is given in kB. Returns 0 when the file or the line is missing, for
// example after the process is gone.
double process_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  }
  return 0;
}

// --- the service, in a child process ---------------------------------------

void prepare_files(const ps::test::TempDir& dir) {
  {
    // Writes 100 candles per instrument, 300 s apart. For example, instrument 2, candle 10 closes
    // at 1.0 + 0.74 + 0.0013 = 1.7413.
    ps::test::CandleStoreBuilder own(dir.file("own_db"));
    // Closes with as many digits as real prices have, so the "history"
    // message has its real size.
    for (std::size_t i = 0; i < ps::INSTRUMENT_TABLE.size(); ++i) {
      for (int k = 0; k < 100; ++k) {
        const double close = 1.0 + 0.37 * static_cast<double>(i) + 0.00013 * k;
        own.put(ps::INSTRUMENT_TABLE[i], ps::test::make_candle(1700000000 + 300 * k, close));
      }
    }
    own.close();
  }
  // Creates an empty kline store, so the service finds one at startup.
  ps::test::CandleStoreBuilder(dir.file("kline_db")).close();
  // Gives every instrument a daily reference price of 50.0, as one JSON object with
  // comma-separated entries.
  std::ofstream refs(dir.file("daily_refs.json"));
  refs << "{";
  for (std::size_t i = 0; i < ps::INSTRUMENT_TABLE.size(); ++i) {
    refs << (i ? "," : "") << '"' << ps::INSTRUMENT_TABLE[i] << "\":50.0";
  }
  refs << "}";
}

// Forks a child that builds the files, starts the service and writes the bound port into a pipe.
// The parent blocks in read until the port arrives or the child exits. A port of 0 tells the
// caller no service is listening.
pid_t start_server(const ps::test::TempDir& dir, const Options& options, std::uint16_t& port) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the tool
    pin_to(options.server_cpus);
    // The service's standard output goes to /dev/null, so only the tool's report reaches the
    // terminal; standard error is left as it is.
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    // RocksDB starts threads of its own: only the child may use it.
    prepare_files(dir);
    ps::ServiceSettings s = ps::test::service_settings_under(dir.path().string());
    s.exchange_base_url = "http://127.0.0.1:1";  // refused at once: no candles fetched
    // A one-hour pause means only the first sync cycle runs during the measurement.
    s.sync_pause = std::chrono::hours(1);
    s.read_entry_code = []() -> ps::Result<std::string> { return std::string(kCode); };
    // Hands the bound port to the parent. A short write ends the child with status 3, and the
    // parent then reads end of file.
    s.on_listening = [fd = pipe_fds[1]](std::uint16_t bound) {
      if (write(fd, &bound, sizeof bound) != sizeof bound) _exit(3);
    };
    ps::Result<void> result = ps::start_service(std::move(s));
    // _exit leaves the child without running the exit handlers and static destructors it copied
    // from the parent.
    _exit(result.ok() ? 0 : 1);
  }
  // The parent closes its write end, so read sees end of file if the child dies before writing the
  // port.
  close(pipe_fds[1]);
  if (read(pipe_fds[0], &port, sizeof port) != sizeof port) port = 0;  // it ended first
  close(pipe_fds[0]);
  return pid;
}

// --- receive-only clients ---------------------------------------------------

struct Client {
  int fd = -1;
  // A client moves from kIdle to kConnecting in start, to kHandshake once the request is sent, and
  // to kOpen when the 101 status line arrives. Any failure sets kClosed.
  enum State { kIdle, kConnecting, kHandshake, kOpen, kClosed } state = kIdle;
  // Received bytes not yet consumed as handshake or frames.
  std::string in;
  int opening_messages = 0;  // "history" and "snapshot" seen
  // Payload size of the first opening message.
  std::size_t history_bytes = 0;
};

// One ThreadStats per client thread, merged in main only after every thread has joined, so the
// threads never share it.
struct ThreadStats {
  // `dropped` counts clients lost after they were ready; `failed` counts those lost before.
  std::uint64_t ready = 0, failed = 0, dropped = 0, ticks = 0, history_bytes = 0;
  std::vector<std::uint64_t> latency_ns;
  // tick time -> first and last receipt, and how many clients got it
  struct Seen {
    std::uint64_t first, last, count;
  };
  std::unordered_map<std::uint64_t, Seen> seen;
};

// The port is set before any client thread starts. main flips `measuring` and `stop`, and every
// thread adds to `ready`.
struct Shared {
  std::uint16_t port = 0;
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ready{0};
};

class ClientThread {
 public:
  // clients_ holds `count` default Clients, and each client's index serves as its epoll data.
  ClientThread(Shared& shared, int count, std::size_t expected_ticks)
      : shared_(shared), clients_(count) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    // Reserved now: growing it while ticks arrive would stall this thread.
    stats_.latency_ns.reserve(std::min<std::size_t>(expected_ticks * count, 64u << 20));
    stats_.seen.reserve(expected_ticks);
  }
  ~ClientThread() {
    for (auto& c : clients_) if (c.fd >= 0) close(c.fd);
    close(epoll_);
  }
  ThreadStats& stats() { return stats_; }

  // Each pass first tops up connections to the handshake limit. It then waits at most 10 ms, so
  // `stop` is seen within about that long. One receipt stamp serves every event of the batch.
  void run() {
    std::vector<epoll_event> events(1024);
    std::vector<char> buffer(1 << 16);
    while (!shared_.stop.load(std::memory_order_relaxed)) {
      while (in_flight_ < kHandshakesInFlight && next_ < clients_.size()) start(next_++);
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 10);
      const std::uint64_t received_at = now_ns();
      for (int i = 0; i < n; ++i) handle(clients_[events[i].data.u32], events[i].events, buffer,
                                         received_at);
    }
  }

 private:
  // On a non-blocking socket connect normally answers EINPROGRESS. Registering for both read and
  // write wakes the thread when the connect completes or fails.
  void start(std::size_t index) {
    Client& c = clients_[index];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(shared_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd < 0 || (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                     errno != EINPROGRESS)) {
      // A client that never reached kConnecting counts as failed without touching in_flight_.
      fail(c);
      return;
    }
    c.state = Client::kConnecting;
    ++in_flight_;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(index);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  // in_flight_ drops only for states still holding a handshake slot. A client that saw both
  // opening messages already gave its slot back in message, and its loss counts as dropped. The
  // swap frees the buffer's memory.
  void fail(Client& c) {
    if (c.state == Client::kConnecting || c.state == Client::kHandshake) --in_flight_;
    if (c.state == Client::kOpen && c.opening_messages == 2) ++stats_.dropped;
    else ++stats_.failed;
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.state = Client::kClosed;
    std::string().swap(c.in);
  }

  void handle(Client& c, std::uint32_t events, std::vector<char>& buffer,
              std::uint64_t received_at) {
    // The connect has finished; SO_ERROR tells success from failure. EPOLLERR is routed here too,
    // so the error gets read.
    if (c.state == Client::kConnecting && (events & (EPOLLOUT | EPOLLERR))) {
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      // A function-local static, built once and shared by every client of every thread.
      static const std::string request = std::string("GET /?code=") + kCode +
                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                         "Connection: Upgrade\r\nSec-WebSocket-Key: "
                                         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      if (error != 0 || send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request.size())) {
        fail(c);
        return;
      }
      c.state = Client::kHandshake;
      epoll_event ev{};
      ev.events = EPOLLIN;
      // Recovers the client's index from its position in clients_.
      ev.data.u32 = static_cast<std::uint32_t>(&c - clients_.data());
      // Switches to read-only, so the now-writable socket stops waking epoll.
      epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
      return;
    }
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    // Reads until the socket would block. A read that fills all 64 KiB means more may be waiting,
    // so it loops. A shorter read stops here, and level-triggered epoll reports anything left on
    // the next wait.
    for (;;) {
      const ssize_t got = recv(c.fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        c.in.append(buffer.data(), static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) == buffer.size()) continue;
        break;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      fail(c);  // end of stream or an error: the server dropped us
      return;
    }
    // Waits for the complete response header and accepts only status 101. Bytes past the header
    // stay in `in`, since frames can arrive in the same read.
    if (c.state == Client::kHandshake) {
      const std::size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (c.in.compare(0, 12, "HTTP/1.1 101") != 0) {
        fail(c);
        return;
      }
      c.in.erase(0, end + 4);
      c.state = Client::kOpen;
    }
    parse_frames(c, received_at);
  }

  // Consumes every complete frame in the buffer. A partial header or payload stays for the next
  // read, and the consumed bytes are erased in one step at the end.
  void parse_frames(Client& c, std::uint64_t received_at) {
    std::size_t at = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
    while (const auto frame = ps::test::read_server_frame_header(p + at, c.in.size() - at)) {
      const std::size_t header = frame->header_bytes;
      const std::uint64_t size = frame->payload_bytes;
      if (c.in.size() - at < header + size) break;
      message(c, std::string_view(c.in.data() + at + header, size), received_at);
      at += header + size;
    }
    c.in.erase(0, at);
  }

  // The first two messages are the opening ones: the first one's size is recorded, and the second
  // makes the client ready and frees its handshake slot.
  void message(Client& c, std::string_view payload, std::uint64_t received_at) {
    if (c.opening_messages < 2) {
      if (c.opening_messages++ == 0) stats_.history_bytes = payload.size();
      if (c.opening_messages == 2) {
        ++stats_.ready;
        --in_flight_;
        shared_.ready.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    // Ticks that arrive before measurement starts are not counted.
    if (!shared_.measuring.load(std::memory_order_relaxed)) return;
    // Reads the decimal digits after "t": as the tick's write time. For example, "t":123456,...
    // yields 123456.
    const std::size_t key = payload.find("\"t\":");
    if (key == std::string_view::npos) return;
    std::uint64_t t = 0;
    for (std::size_t i = key + 4; i < payload.size() && payload[i] >= '0' && payload[i] <= '9'; ++i)
      t = t * 10 + static_cast<std::uint64_t>(payload[i] - '0');
    ++stats_.ticks;
    // A stamp that is not later than the write time counts as a latency of 0.
    stats_.latency_ns.push_back(received_at > t ? received_at - t : 0);
    // Per tick time, keeps the earliest and latest receipt among this thread's clients and how
    // many clients got it.
    auto [it, fresh] = stats_.seen.try_emplace(t, ThreadStats::Seen{received_at, received_at, 0});
    it->second.first = std::min(it->second.first, received_at);
    it->second.last = std::max(it->second.last, received_at);
    ++it->second.count;
  }

  Shared& shared_;
  std::vector<Client> clients_;
  int epoll_ = -1;
  std::size_t next_ = 0;
  int in_flight_ = 0;
  ThreadStats stats_;
};

// The index is floor(q·n), capped at n−1; for n = 200 and q = 0.99 that is 198. nth_element
// reorders `values` in place. The result is in milliseconds.
double percentile(std::vector<std::uint64_t>& values, double q) {
  if (values.empty()) return 0;
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return static_cast<double>(values[index]) / 1e6;  // ms
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // Raises the soft descriptor limit to the hard one. The run needs one socket per client plus 256
  // spare descriptors.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(options.clients) + 256) {
    std::fprintf(stderr, "descriptor limit %lu is too low for %d clients\n",
                 static_cast<unsigned long>(files.rlim_cur), options.clients);
    return 2;
  }

  ps::test::TempDir dir;
  // Created before the fork, so the ring file is in place when the service starts.
  ps::test::RingWriter ring(dir.file("live_ticks.mmap"));
  Shared shared;
  const pid_t server = start_server(dir, options, shared.port);
  if (server <= 0 || shared.port == 0) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  // Pinned only after the fork, so the child keeps the server CPUs and the client threads inherit
  // the client CPUs.
  pin_to(options.client_cpus);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // first sync cycle
  const double rss_before = process_rss_kib(server);

  std::vector<std::unique_ptr<ClientThread>> workers;
  std::vector<std::thread> threads;
  for (int i = 0; i < options.threads; ++i) {
    // Spreads the clients over the threads, with the first clients % threads threads taking one
    // extra. For example, 10 clients over 4 threads gives 3, 3, 2 and 2.
    const int count = options.clients / options.threads + (i < options.clients % options.threads);
    // Ticks one thread expects, plus 10 %. In sparse mode that is one per poll pause. In burst
    // mode, for example, 10 s at rate 1000 gives 11000.
    const std::size_t expected_ticks =
        static_cast<std::size_t>(options.seconds) *
        (options.sparse ? 1000u / ps::TICK_POLL_MS : static_cast<std::size_t>(options.rate)) * 11 / 10;
    workers.push_back(std::make_unique<ClientThread>(shared, count, expected_ticks));
  }
  const auto connect_start = Clock::now();
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  // A connection whose handshake the listener's queue dropped comes back
  // only after the system's one-second retry: the 99 % mark leaves those out.
  double seconds_to_99 = 0;
  // Waits up to 60 s for every client, and notes when 99 % are ready; for 1000 clients that is
  // 990.
  while (shared.ready.load() < static_cast<std::uint64_t>(options.clients) &&
         Clock::now() - connect_start < std::chrono::seconds(60)) {
    if (seconds_to_99 == 0 && shared.ready.load() * 100 >= 99u * options.clients) {
      seconds_to_99 = std::chrono::duration<double>(Clock::now() - connect_start).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double connect_seconds = std::chrono::duration<double>(Clock::now() - connect_start).count();
  // Fixed here: a tick's span is measured only if exactly this many clients received it.
  const std::uint64_t ready = shared.ready.load();
  // Lets the server settle before the idle RSS is sampled.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double rss_idle = process_rss_kib(server);

  // Ticks: their time field carries the write time, for the latency.
  shared.measuring = true;
  const CpuSeconds cpu_before = process_cpu_seconds(server);
  const double own_cpu_before = own_cpu_seconds();
  const auto tick_start = Clock::now();
  const auto tick_end = tick_start + std::chrono::seconds(options.seconds);
  // Integer division: rates below 1000 still write one tick per millisecond, and rate 2500 writes
  // 2 per millisecond, 2000 a second.
  const int per_ms = std::max(1, options.rate / 1000);
  std::uint64_t written = 0;
  // sleep_until keeps an absolute schedule, so one late pass does not shift the ones after it.
  for (auto next = tick_start; next < tick_end;) {
    const int count = options.sparse ? 1 : per_ms;
    for (int i = 0; i < count; ++i, ++written) {
      // A slot holds 8 symbol bytes; the table's first symbols all fit.
      const auto symbol = ps::INSTRUMENT_TABLE[written % 18];
      // The third value cycles through 50.00 to 50.99.
      ring.write_tick(symbol, now_ns(), 50.0 + (written % 100) * 0.01, 50.5);
    }
    next += options.sparse ? std::chrono::milliseconds(ps::TICK_POLL_MS) : std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the last ticks arrive
  const double tick_seconds = std::chrono::duration<double>(Clock::now() - tick_start).count();
  // Server CPU over the tick phase, including the 500 ms tail.
  const CpuSeconds server_cpu = process_cpu_seconds(server) - cpu_before;
  const double cpu_used = server_cpu.total();
  const double own_cpu_used = own_cpu_seconds() - own_cpu_before;
  // The client threads leave their loop within one 10 ms wait and are joined before their stats
  // are read.
  shared.stop = true;
  for (auto& t : threads) t.join();
  // Kills the child and reaps it, so no zombie is left.
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);

  ThreadStats total;
  std::unordered_map<std::uint64_t, ThreadStats::Seen> seen;
  for (auto& w : workers) {
    ThreadStats& s = w->stats();
    total.failed += s.failed;
    total.dropped += s.dropped;
    total.ticks += s.ticks;
    // Keeps the largest history size any thread saw.
    total.history_bytes = std::max(total.history_bytes, s.history_bytes);
    total.latency_ns.insert(total.latency_ns.end(), s.latency_ns.begin(), s.latency_ns.end());
    for (auto& [t, v] : s.seen) {
      // Merges the per-thread records of each tick time into one record across all clients.
      auto [it, fresh] = seen.try_emplace(t, v);
      if (fresh) continue;
      it->second.first = std::min(it->second.first, v.first);
      it->second.last = std::max(it->second.last, v.last);
      it->second.count += v.count;
    }
  }
  std::vector<std::uint64_t> spans;
  for (auto& [t, v] : seen) {
    // Only ticks that every ready client received get a span; a tick that any client missed is
    // left out.
    if (v.count == ready) spans.push_back(v.last - v.first);
  }
  // Writes the records sorted by write time.
  if (!options.dump.empty()) {
    std::vector<std::pair<std::uint64_t, ThreadStats::Seen>> ordered(seen.begin(), seen.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::ofstream out(options.dump);
    for (auto& [t, v] : ordered) out << t << ' ' << v.first << ' ' << v.last << ' ' << v.count << '\n';
  }

  std::printf("server cpus %s, clients cpus %s, %d client threads\n", options.server_cpus.c_str(),
              options.client_cpus.c_str(), options.threads);
  // If the loop never noted the 99 % mark, for example because every client was ready on its first
  // check, the whole connect time is used instead.
  if (seconds_to_99 == 0) seconds_to_99 = connect_seconds;
  std::printf("connect: %llu of %d clients ready in %.3f s, 99 %% in %.3f s (%.0f handshakes/s, "
              "each with a history of %llu bytes and a snapshot), %llu failed\n",
              static_cast<unsigned long long>(ready), options.clients, connect_seconds,
              seconds_to_99, 0.99 * options.clients / seconds_to_99,
              static_cast<unsigned long long>(total.history_bytes),
              static_cast<unsigned long long>(total.failed));
  std::printf("idle: server RSS %.0f KiB before, %.0f KiB with clients: %.2f KiB per client\n",
              rss_before, rss_idle, (rss_idle - rss_before) / static_cast<double>(ready ? ready : 1));
  std::printf("ticks (%s): %llu written, %llu delivered in %.2f s: %.0f messages/s\n",
              options.sparse ? "sparse, one per poll" : "burst", static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(total.ticks), tick_seconds,
              static_cast<double>(total.ticks) / tick_seconds);
  std::printf("server CPU: %.2f s, %.3f s per million delivered (%.0f messages per CPU second)\n",
              cpu_used, cpu_used / (static_cast<double>(total.ticks) / 1e6),
              static_cast<double>(total.ticks) / std::max(cpu_used, 1e-9));
  // On loopback the kernel time includes the clients' receive path, which
  // runs in the sending thread.
  std::printf("server CPU split: user %.2f s, system %.2f s\n", server_cpu.user,
              server_cpu.system);
  // With no latencies recorded, the maximum is reported as 0.
  const double max_latency = total.latency_ns.empty()
      ? 0 : static_cast<double>(*std::max_element(total.latency_ns.begin(), total.latency_ns.end())) / 1e6;
  std::printf("load tool CPU (clients and writer): %.2f s\n", own_cpu_used);
  std::printf("ring write to receipt: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              percentile(total.latency_ns, 0.50), percentile(total.latency_ns, 0.99), max_latency);
  // With no tick received by every client, the maximum span is reported as 0.
  const double max_span = spans.empty()
      ? 0 : static_cast<double>(*std::max_element(spans.begin(), spans.end())) / 1e6;
  std::printf("fan-out span over %zu ticks seen by every client: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              spans.size(), percentile(spans, 0.50), percentile(spans, 0.99), max_span);
  // Clients that closed after being ready.
  std::printf("lag disconnects: %llu\n", static_cast<unsigned long long>(total.dropped));
  return 0;
}
