// The demo in its test configuration (the stand-ins and the demo's own build
// of price_socket, on ports of this build tree) as a child process leading a
// process group of its own, as a terminal would run it; and what a client of
// its service sees. For the demo's tests.
//
// One test thread drives a DemoProcess; the destructor kills the whole group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process_runner.h"

namespace ps::test {

class DemoProcess {
 public:
  // Starts the demo and waits until it prints where to watch. Throws
  // std::runtime_error when it does not within `timeout`.
  explicit DemoProcess(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~DemoProcess();

  ChildProcess& child() { return child_; }
  pid_t group() const { return child_.pid(); }
  std::uint16_t port() const { return port_; }
  // "/?code=<the run's access code>", as printed.
  const std::string& target() const { return target_; }
  // The watch page's URL, as printed.
  const std::string& watch_url() const { return watch_url_; }

 private:
  ChildProcess child_;
  std::uint16_t port_ = 0;
  std::string target_;
  std::string watch_url_;
};

// Symbol to closes, from one "history" message.
using HistoryCloses = std::map<std::string, std::vector<double>>;

// The "history" of a fresh client, or none when it could not connect.
std::optional<HistoryCloses> client_history(std::uint16_t port, const std::string& target);

// Fresh clients, one after another, until one's history holds at least
// `closes` closes for each of the 29 instruments; gives the last history
// seen (complete or not) when `timeout` passes first.
HistoryCloses wait_for_full_history(std::uint16_t port, const std::string& target,
                                    std::size_t closes, std::chrono::milliseconds timeout);

// Whether every instrument of the table holds at least `closes` closes.
bool full_history(const HistoryCloses& history, std::size_t closes);

// True once no process of group `group` is left, within `timeout`.
bool group_gone(pid_t group, std::chrono::milliseconds timeout);

}  // namespace ps::test
