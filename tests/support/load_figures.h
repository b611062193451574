// Small measuring tools for load and soak tests against the service
// process: percentiles of latencies, the kernel's send queues of the
// service's connections, and CPU pinning of a process's threads.
//
// Plain functions; call them from any one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ps::test {

struct Percentiles {
  std::size_t count = 0;
  double p50 = 0, p99 = 0, max = 0;  // milliseconds
};

// Of `values` in microseconds.
Percentiles percentiles(std::vector<std::uint64_t> values);
// "p50 1.00 ms, p99 2.00 ms, max 3.00 ms (N receipts)".
std::string describe(const Percentiles& p);

// Bytes queued for sending on each established IPv4 socket whose local
// port is `port` (the service's side of its connections), from the
// kernel's table.
std::vector<std::uint64_t> send_queues(std::uint16_t port);

// Pins every thread of process `pid` to CPUs [first, last); with pid 0,
// the calling thread (and so the threads it starts later) only.
void pin_to_cpus(pid_t pid, unsigned first, unsigned last);

}  // namespace ps::test
