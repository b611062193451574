// Handshake dribble load tool: runs the whole service in a child process on
// temporary files, and has N clients send it the same large, valid upgrade
// request head twice over: first dribbled in many small sends, paced so that
// each arrives in a read of its own, then each head in one send (which the
// service takes in reads of up to 4,096 bytes). For each it reports the
// service's CPU seconds (user + system, from /proc/PID/stat) and how many
// clients were admitted.
//
//   handshake_dribble_load [--clients=100] [--reads=470] [--read-bytes=132]
//                          [--pause-ms=8] [--shape=value|lines]
//
// value: the head is padded by one long header value; lines: by as many
// header lines as it may have. Bounded in time; stops by itself.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/http_request.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/upgrade_request.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int clients = 100;
  int reads = 470;
  int read_bytes = 132;
  int pause_ms = 8;
  bool lines = false;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* key) -> const char* {
      const std::size_t n = std::strlen(key);
      return arg.compare(0, n, key) == 0 ? arg.c_str() + n : nullptr;
    };
    if (auto v = value("--clients="))
      o.clients = std::clamp(std::atoi(v), 1, 1000);
    else if (auto v = value("--reads="))
      o.reads = std::clamp(std::atoi(v), 1, 512);
    else if (auto v = value("--read-bytes="))
      o.read_bytes = std::clamp(std::atoi(v), 128, 4096);
    else if (auto v = value("--pause-ms="))
      o.pause_ms = std::clamp(std::atoi(v), 1, 20);
    else if (auto v = value("--shape="))
      o.lines = std::string(v) == "lines";
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  return o;
}

// A valid upgrade request of exactly `size` bytes with the code `code`.
std::string request_head(std::size_t size, bool lines, const std::string& target) {
  using ps::test::kUpgradeHeaders;
  std::string headers = kUpgradeHeaders;
  if (lines) {
    // Equal lines up to the most a request may carry, the rest in the last.
    const std::size_t pads = ps::REQUEST_MAX_HEADERS - 5;
    const std::size_t bare = ps::test::upgrade_request(target).size();
    const std::size_t per_line = (size - bare) / pads;
    for (std::size_t i = 0; i < pads; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "X-P%03zu: ", i);
      headers += name + std::string(per_line - std::strlen(name) - 2, 'p') + "\r\n";
    }
  } else {
    headers += "X-Pad: \r\n";
  }
  std::string head = ps::test::upgrade_request(target, headers);
  const std::size_t last_value = head.size() - 4;  // before the last line's CR LF
  head.insert(last_value, size - head.size(), 'p');
  return head;
}

int connect_client(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval wait{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the answer's first line; true when it admits the client.
bool admitted(int fd) {
  std::string got;
  char buffer[512];
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0;
}

struct Figures {
  double cpu = 0;
  double wall = 0;
  int admitted = 0;
};

// Every client sends `head` in sends of `piece` bytes, one round of sends
// every `pause`, all clients in each round; a piece of the whole head sends
// it at once.
Figures run_phase(ps::test::ServiceProcess& service, const Options& o, const std::string& head,
                  std::size_t piece) {
  std::vector<int> fds;
  for (int i = 0; i < o.clients; ++i) fds.push_back(connect_client(service.port()));
  Figures figures;
  const double cpu_before = service.cpu_seconds();
  const auto start = Clock::now();
  auto next_round = start;
  for (std::size_t at = 0; at < head.size(); at += piece) {
    std::this_thread::sleep_until(next_round);
    next_round += std::chrono::milliseconds(o.pause_ms);
    const std::size_t size = std::min(piece, head.size() - at);
    for (int& fd : fds) {
      if (fd >= 0 && !send_all(fd, head.data() + at, size)) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0 && admitted(fd)) ++figures.admitted;
  }
  figures.wall = std::chrono::duration<double>(Clock::now() - start).count();
  figures.cpu = service.cpu_seconds() - cpu_before;
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  ps::test::TempDir dir;
  ps::test::ServiceProcessOptions service_options;
  service_options.root = dir.path().string();
  ps::test::ServiceProcess service(service_options);
  // The first sync cycle (a refused exchange, an empty sibling store) ends
  // within this.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::size_t size =
      static_cast<std::size_t>(o.reads) * static_cast<std::size_t>(o.read_bytes);
  const std::string head = request_head(size, o.lines, service.admitted_target());
  std::printf("%d clients, a head of %zu bytes padded by %s\n", o.clients, head.size(),
              o.lines ? "header lines" : "one header value");
  const Figures dribbled = run_phase(service, o, head, static_cast<std::size_t>(o.read_bytes));
  const Figures whole = run_phase(service, o, head, head.size());
  std::printf(
      "dribbled, %d sends of %d bytes %d ms apart: service CPU %.3f s (%.2f s wall), "
      "%d of %d admitted\n",
      o.reads, o.read_bytes, o.pause_ms, dribbled.cpu, dribbled.wall, dribbled.admitted, o.clients);
  std::printf("whole, one send each: service CPU %.3f s (%.2f s wall), %d of %d admitted\n",
              whole.cpu, whole.wall, whole.admitted, o.clients);
  return dribbled.admitted == o.clients && whole.admitted == o.clients ? 0 : 1;
}
