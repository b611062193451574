// Vanished-peer probe: how long the service takes to find a client whose
// host has gone without a FIN or a RST. Needs root (a network namespace of
// its own); touches nothing outside it. In that namespace it runs the whole
// service in a child process, opens one admitted client on loopback, lets
// its opening messages be acknowledged, and then drops every packet of that
// connection at loopback's ingress (a tc filter that redirects them to a
// veth whose peer is down), so that the sender's stack sees its segments
// leave and never hears back, as across a cut link. It reports when the
// kernel gave the connection up (it leaves /proc/net/tcp) and when the
// session released its socket.
//
//   vanished_peer_probe [--ticks] [--limit-s=200]
//
// Without --ticks no tick is written: only TCP keepalive can find the peer.
// With --ticks a tick is written every 50 ms after the cut, so that sent
// data waits for an acknowledgement. Bounded by --limit-s; stops by itself.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/settings.h"
#include "support/ring_writer.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/upgrade_request.h"

namespace {

using Clock = std::chrono::steady_clock;

bool run(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

// Whether /proc/net/tcp of this namespace lists a socket from `local` to
// `remote` (ports on 127.0.0.1).
bool connection_listed(std::uint16_t local, std::uint16_t remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char wanted_local[16], wanted_remote[16];
  std::snprintf(wanted_local, sizeof wanted_local, "0100007F:%04X", local);
  std::snprintf(wanted_remote, sizeof wanted_remote, "0100007F:%04X", remote);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to;
    fields >> slot >> from >> to;
    if (from == wanted_local && to == wanted_remote) return true;
  }
  return false;
}

// A raw admitted client: sends the upgrade request and reads what the
// service sends first (the answer and the opening messages, all small).
int open_client(std::uint16_t port, const std::string& target, std::uint16_t& local_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return -1;
  const std::string request = ps::test::upgrade_request(target);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return -1;
  }
  char buffer[4096];
  if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return -1;
  sockaddr_in self{};
  socklen_t size = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size);
  local_port = ntohs(self.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  bool ticks = false;
  int limit_s = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ticks") == 0)
      ticks = true;
    else if (std::strncmp(argv[i], "--limit-s=", 10) == 0)
      limit_s = std::clamp(std::atoi(argv[i] + 10), 1, 1200);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot make a network namespace here (%s)\n", std::strerror(errno));
    return 2;
  }
  if (!run("ip link set lo up") ||
      !run("ip link add ps_sink type veth peer name ps_sink_peer && ip link set ps_sink up") ||
      !run("tc qdisc add dev lo clsact")) {
    return 2;
  }

  ps::test::TempDir dir;
  ps::test::ServiceProcessOptions options;
  options.root = dir.path().string();
  ps::test::ServiceProcess service(options);
  ps::test::RingWriter ring(dir.file("live_ticks.mmap"));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the first sync cycle

  std::uint16_t client_port = 0;
  const int client = open_client(service.port(), service.admitted_target(), client_port);
  if (client < 0) {
    std::fprintf(stderr, "the client was not admitted\n");
    return 1;
  }
  // The opening messages are acknowledged well within this.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int connected = service.open_descriptors();
  const auto cut = Clock::now();
  for (const char* side : {"dport", "sport"}) {
    if (!run("tc filter add dev lo ingress protocol ip u32 match ip " + std::string(side) + " " +
             std::to_string(client_port) + " 0xffff action mirred egress redirect dev ps_sink")) {
      return 2;
    }
  }

  double kernel_gave_up = -1, released = -1;
  std::uint64_t written = 0;
  auto next_tick = cut;
  while (released < 0 && Clock::now() - cut < std::chrono::seconds(limit_s)) {
    if (ticks && Clock::now() >= next_tick) {
      ring.write_tick(ps::STORE_FED_SYMBOLS[0], ++written, 1.25, 1.5);
      next_tick += std::chrono::milliseconds(50);
    }
    const double since = std::chrono::duration<double>(Clock::now() - cut).count();
    if (kernel_gave_up < 0 && !connection_listed(service.port(), client_port))
      kernel_gave_up = since;
    if (service.open_descriptors() < connected) released = since;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("%s: ", ticks ? "ticks written every 50 ms after the cut" : "no tick written");
  if (released < 0) {
    std::printf("the session still held its socket %d s after the cut\n", limit_s);
  } else {
    std::printf(
        "the kernel gave the connection up %.1f s after the cut, the session released "
        "its socket %.1f s after it\n",
        kernel_gave_up, released);
  }
  ::close(client);
  return 0;
}
