/*
 * Turns latency samples into millisecond percentiles and a line of text, reads per-connection send
 * queues from the kernel's IPv4 TCP table, and sets CPU affinity for one thread or for each thread
 * of a process. The functions share no state.
 */
#include "support/load_figures.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ps::test {

Percentiles percentiles(std::vector<std::uint64_t> values) {
  Percentiles p;
  p.count = values.size();
  if (values.empty()) return p;
  std::sort(values.begin(), values.end());
  // Nearest rank without interpolation: the index is q times n rounded down and capped at the last
  // element, then microseconds become milliseconds. With 10 values, p50 is values[5] and p99 is
  // values[9].
  auto at = [&](double q) {
    return static_cast<double>(
               values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))]) /
           1e3;
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = static_cast<double>(values.back()) / 1e3;
  return p;
}

std::string describe(const Percentiles& p) {
  // snprintf cuts off any text longer than 127 characters.
  char text[128];
  std::snprintf(text, sizeof text, "p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu receipts)", p.p50,
                p.p99, p.max, p.count);
  return text;
}

std::vector<std::uint64_t> send_queues(std::uint16_t port) {
  std::vector<std::uint64_t> queues;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[16];
  // The local address column ends in a colon and the port as four uppercase hex digits, so port
  // 8080 is matched as the suffix ":1F90".
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queued;
    fields >> slot >> local >> remote >> state >> queued;  // queued: "tx:rx" in hex
    if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
    if (state != "01") continue;  // established
    // Only the transmit half, before the colon, is parsed, as hex.
    queues.push_back(std::stoull(queued.substr(0, queued.find(':')), nullptr, 16));
  }
  return queues;
}

void pin_to_cpus(pid_t pid, unsigned first, unsigned last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The range excludes last, so first >= last leaves the set empty.
  for (unsigned cpu = first; cpu < last; ++cpu) CPU_SET(cpu, &set);
  if (pid == 0) {
    sched_setaffinity(0, sizeof set, &set);
    return;
  }
  std::error_code ignored;  // a thread that ends meanwhile needs no pin
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof set,
                      &set);
  }
}

}  // namespace ps::test
