// Clients that leave while no tick is written, as on a weekend when the
// forex and index instruments do not trade: against the service process,
// each client that goes (closing, resetting, or leaving in the middle of its
// handshake) gives its descriptor back at once, round after round, and a
// service started under a small soft descriptor limit raises it to its hard
// limit and serves as many clients as that allows.
//
// The test command runs 3 rounds of 200 clients; SOAK=1 runs 20 rounds of
// 2,000 and prints the descriptor count and resident memory after each.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/descriptor_limit.h"
#include "support/http_server.h"
#include "support/service_process.h"
#include "support/soak.h"
#include "support/temp_dir.h"
#include "support/upgrade_request.h"
#include "support/ws_client.h"
#include "support/ws_fleet.h"

namespace ps::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 100;
// What the service may take to let go of every departed client's socket.
constexpr auto kReleaseBound = 1s;

// Waits until the service holds at most `count` descriptors.
bool descriptors_back_to(const ServiceProcess& service, int count, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (service.open_descriptors() > count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool descriptors_reach(const ServiceProcess& service, int count, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (service.open_descriptors() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the service's descriptors are, for a failure's message.
std::string descriptor_links(pid_t pid) {
  std::string out;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    out += " " + std::filesystem::read_symlink(it->path(), link_ec).filename().string();
  }
  return out;
}

// A loopback connection that sends part of an upgrade request and stays.
int connect_with_partial_request(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
      ::send(fd, request.data(), request.size() / 2, MSG_NOSIGNAL) <= 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void drop(int fd, bool reset) {
  if (reset) {
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  ::close(fd);
}

class DepartedClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raise_descriptor_limit();  // this process holds every client's socket
    ServiceProcessOptions options;
    options.root = dir_.path().string();
    options.exchange_base_url = exchange_.base_url();
    service_ = std::make_unique<ServiceProcess>(options);
    // The first sync cycle opens descriptors that it keeps (the exchange
    // client's connection and its own): counts are taken once it has asked
    // for every exchange-fed instrument.
    const auto cycle_deadline = Clock::now() + 60s;
    while (exchange_.requests().size() < EXCHANGE_FED_SYMBOLS.size()) {
      ASSERT_LT(Clock::now(), cycle_deadline) << "the first sync cycle did not reach the exchange";
      std::this_thread::sleep_for(20ms);
    }
    // One client first, so that what start-up opens for a while is closed.
    WsClient first;
    ASSERT_TRUE(first.connect(service_->port(), service_->admitted_target()));
    ASSERT_TRUE(first.next_message() && first.next_message());
    const int with_client = service_->open_descriptors();
    first.drop_connection(false);
    ASSERT_TRUE(descriptors_back_to(*service_, with_client - 1, 5s));
    // Idle is a count that has held for a second.
    idle_descriptors_ = service_->open_descriptors();
    for (auto held_since = Clock::now(); Clock::now() - held_since < 1s;) {
      std::this_thread::sleep_for(50ms);
      const int now = service_->open_descriptors();
      if (now != idle_descriptors_) held_since = Clock::now();
      idle_descriptors_ = now;
    }
    idle_links_ = descriptor_links(service_->pid());
  }

  TempDir dir_;
  HttpServer exchange_{[](const RecordedRequest&) { return ScriptedReply::ok("[]"); }};
  std::unique_ptr<ServiceProcess> service_;
  int idle_descriptors_ = 0;
  std::string idle_links_;
};

struct DepartureCase {
  const char* name;
  bool mid_handshake;  // leaves before the handshake is complete
  bool reset;          // a RST (SO_LINGER 0) instead of a FIN
};

void PrintTo(const DepartureCase& c, std::ostream* out) { *out << c.name; }

class DepartureTableTest : public DepartedClientsTest,
                           public ::testing::WithParamInterface<DepartureCase> {};

TEST_P(DepartureTableTest, EveryDescriptorIsBackWithinASecondWithNoTickWritten) {
  const DepartureCase& c = GetParam();
  const std::string target = service_->admitted_target();
  std::vector<std::unique_ptr<WsClient>> clients;
  std::vector<int> partial;
  for (int i = 0; i < kClients; ++i) {
    if (c.mid_handshake) {
      partial.push_back(connect_with_partial_request(service_->port(), upgrade_request(target)));
      ASSERT_GE(partial.back(), 0) << "client " << i;
      continue;
    }
    clients.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(clients.back()->connect(service_->port(), target)) << "client " << i;
    ASSERT_TRUE(clients.back()->next_message() && clients.back()->next_message());
  }
  // Every connection is the service's before any client goes.
  ASSERT_TRUE(descriptors_reach(*service_, idle_descriptors_ + kClients, 20s));
  for (auto& client : clients) client->drop_connection(c.reset);
  for (int fd : partial) drop(fd, c.reset);
  const auto gone = Clock::now();
  EXPECT_TRUE(descriptors_back_to(*service_, idle_descriptors_, kReleaseBound))
      << service_->open_descriptors() << " open, " << idle_descriptors_
      << " before the clients:" << descriptor_links(service_->pid()) << "; idle:" << idle_links_;
  std::cout << c.name << ": " << kClients << " clients released in "
            << std::chrono::duration<double, std::milli>(Clock::now() - gone).count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Departures, DepartureTableTest,
                         ::testing::Values(DepartureCase{"CloseAfterOpening", false, false},
                                           DepartureCase{"ResetAfterOpening", false, true},
                                           DepartureCase{"CloseMidHandshake", true, false},
                                           DepartureCase{"ResetMidHandshake", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rounds of clients that connect, read both opening messages and leave:
// the service's descriptors and memory stay flat.
TEST_F(DepartedClientsTest, RoundsOfClientsLeaveNothingBehind) {
  const int rounds = soak_requested() ? 20 : 3;
  const std::size_t per_round = soak_requested() ? 2000 : 200;
  std::cout << "rounds of " << per_round << " clients, no tick written; idle: " << idle_descriptors_
            << " descriptors, " << service_->resident_kib().value_or(-1) << " KiB resident\n";
  for (int round = 1; round <= rounds; ++round) {
    {
      FleetOptions options;
      options.port = service_->port();
      options.target = service_->admitted_target();
      options.clients.resize(per_round);
      options.on_message = [](std::size_t, int, std::string_view, std::uint64_t) {};
      WsFleet fleet(options);
      ASSERT_TRUE(fleet.wait_for_messages(2, 120s)) << "round " << round;
      fleet.stop();
      for (std::size_t i = 0; i < fleet.size(); ++i) fleet.close(i);
    }
    EXPECT_TRUE(descriptors_back_to(*service_, idle_descriptors_, 5s)) << "round " << round;
    std::cout << "  round " << round << ": " << service_->open_descriptors() << " descriptors, "
              << service_->resident_kib().value_or(-1) << " KiB resident\n";
  }
}

// The limits line of /proc/PID/limits for open files: soft, then hard.
std::string open_files_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

TEST(DescriptorLimitTest, ServiceRaisesItsSoftLimitToTheHardOneAndServesThatMany) {
  constexpr unsigned long kHard = 4096;
  constexpr std::size_t kAtOnce = 1000;
  raise_descriptor_limit();
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < kHard) GTEST_SKIP() << "this process's hard limit is below " << kHard;
  TempDir dir;
  ServiceProcessOptions options;
  options.root = dir.path().string();
  options.limits.push_back({RLIMIT_NOFILE, kHard, 256});
  ServiceProcess service(options);
  EXPECT_EQ(open_files_limits(service.pid()), "4096 4096");

  FleetOptions fleet_options;
  fleet_options.port = service.port();
  fleet_options.target = service.admitted_target();
  fleet_options.clients.resize(kAtOnce);
  fleet_options.on_message = [](std::size_t, int, std::string_view, std::uint64_t) {};
  WsFleet fleet(fleet_options);
  EXPECT_TRUE(fleet.wait_for_messages(2, 120s));
  EXPECT_EQ(fleet.ended_count(), 0u);
  EXPECT_GE(service.open_descriptors(), static_cast<int>(kAtOnce));
}

}  // namespace
}  // namespace ps::test
