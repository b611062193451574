// Shared set-up of the black-box tests: the files and directories that the
// test copy of the executable expects under BLACKBOX_ROOT, its environment,
// and small raw-socket helpers. Every test starts from an empty root.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rocksdb/db.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/settings.h"
#include "store/candle.h"
#include "support/process_runner.h"

namespace ps::test {

namespace fs = std::filesystem;

// Where the test copy of the executable listens, and where it asks the
// exchange (see src/CMakeLists.txt).
inline constexpr unsigned short kBlackboxPort = 19001;
inline constexpr unsigned short kBlackboxExchangePort = 19002;
inline constexpr std::string_view kValidCode = "TEST_CODE_0123456789ABCDEFGH";
static_assert(kValidCode.size() == ENTRY_CODE_LENGTH);

// Generous bounds: a sanitizer build on a small machine starts slowly.
inline constexpr std::chrono::seconds kStartTimeout{30};
inline constexpr std::chrono::seconds kExitTimeout{30};

inline fs::path blackbox_root() { return BLACKBOX_ROOT; }
inline fs::path kline_store_dir() { return blackbox_root() / "kline_db"; }
inline fs::path kline_secondary_dir() { return blackbox_root() / "kline_secondary"; }
inline fs::path own_store_dir() { return blackbox_root() / "own_db"; }
inline fs::path tick_ring_file() { return blackbox_root() / "live_ticks.mmap"; }
inline fs::path daily_refs_file() { return blackbox_root() / "daily_refs.json"; }

inline void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A sibling store as its program leaves it: written by a primary, closed.
inline void make_sibling_store() {
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status status = rocksdb::DB::Open(options, kline_store_dir().string(), &raw);
  if (!status.ok()) throw std::runtime_error(status.ToString());
  std::unique_ptr<rocksdb::DB> db(raw);
  Candle candle = Candle::from_fields(1'700'000'000'000, 1.1, 1.2, 1.0, 1.15, 10.0);
  status = db->Put(rocksdb::WriteOptions(), candle_key("EURUSD", candle.time()),
                   rocksdb::Slice(candle.bytes.data(), candle.bytes.size()));
  if (!status.ok()) throw std::runtime_error(status.ToString());
  status = db->Close();
  if (!status.ok()) throw std::runtime_error(status.ToString());
}

// A ring file of `length` zero bytes: no tick written yet.
inline void make_tick_ring(std::size_t length = TICK_RING_MIN_BYTES) {
  fs::path path = tick_ring_file();
  write_file(path, "");
  fs::resize_file(path, length);
}

// Everything the service needs to start, in place.
inline void make_complete_setup() {
  write_file(daily_refs_file(), R"({"EURUSD":1.1,"BTCUSDT":40000})");
  make_sibling_store();
  make_tick_ring();
}

inline std::vector<std::string> service_environment(std::vector<std::string> own = {
                                                        "ENTRY_CODE=" + std::string(kValidCode)}) {
  std::vector<std::string> env =
      inherited_environment({"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"});
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

inline ProcessOptions service_options(
    std::vector<std::string> environment = service_environment()) {
  ProcessOptions options;
  options.executable = BLACKBOX_EXECUTABLE;
  options.environment = std::move(environment);
  return options;
}

// The "Error: ..." line that main writes for a start-up error.
inline std::string error_line(std::string_view diagnostic) {
  return "Error: " + std::string(diagnostic) + "\n";
}

// A connected loopback socket with receive and send time limits, or -1.
inline int connect_loopback(unsigned short port, std::chrono::seconds limit = kStartTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a WebSocket upgrade request for `target` on `fd` and gives the
// answer's head (up to the blank line), or what arrived before the peer
// closed.
inline std::string send_upgrade(int fd, std::string_view target) {
  std::string request = "GET " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return {};
  }
  // One byte at a time, so that nothing after the head is taken.
  std::string answer;
  char byte;
  while (!answer.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) answer += byte;
  return answer.substr(0, answer.find("\r\n\r\n"));
}

// A fresh connection, one upgrade request, closed again.
inline std::string raw_upgrade(unsigned short port, std::string_view target) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string answer = send_upgrade(fd, target);
  ::close(fd);
  return answer;
}

inline bool is_switching(std::string_view answer) { return answer.starts_with("HTTP/1.1 101"); }

// Whether /proc/net/tcp shows a connection in the time-wait state whose
// local port is `port`.
inline bool has_time_wait_on_port(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.ends_with(wanted) && state == "06") return true;
  }
  return false;
}

inline std::string code_target(std::string_view code = kValidCode) {
  return "/?code=" + std::string(code);
}

inline bool is_empty_directory(const fs::path& path) {
  return fs::is_directory(path) && fs::is_empty(path);
}

class BlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(blackbox_root());
    fs::create_directories(blackbox_root());
  }

  // Starts the service and waits until its listener takes connections.
  std::unique_ptr<ChildProcess> start_listening(ProcessOptions options = service_options()) {
    auto child = std::make_unique<ChildProcess>(options);
    bool listening = wait_for_listener(kBlackboxPort, kStartTimeout, child.get());
    EXPECT_TRUE(listening) << "stderr: " << child->stderr_text();
    return child;
  }

  // Runs the service to its end; fails the test when it does not end.
  ExitStatus run_to_exit(ChildProcess& child) {
    std::optional<ExitStatus> status = child.wait_for_exit(kExitTimeout);
    if (!status) {
      ADD_FAILURE() << "the service did not end";
      child.kill();
      return ExitStatus{false, 0};
    }
    return *status;
  }
};

}  // namespace ps::test
