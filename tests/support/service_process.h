// The whole service as a child process (the service harness), on a
// directory of its own: a sibling store, a ring file, optionally a daily
// reference file, and the own store it creates. For fault, load and soak
// tests that kill the service, limit its descriptors or watch its output.
//
// One test thread drives a ServiceProcess.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process_runner.h"

namespace ps::test {

struct ServiceProcessOptions {
  std::string root;                     // directory of the stores and files
  std::string entry_code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_0";
  std::string exchange_base_url = "http://127.0.0.1:9";
  std::chrono::milliseconds sync_pause{std::chrono::minutes(5)};
  std::vector<ResourceLimit> limits;    // e.g. {RLIMIT_NOFILE, 256}
};

class ServiceProcess {
 public:
  // Prepares what is missing under `root` (an empty sibling store, a zeroed
  // ring file) and starts the service. Throws std::runtime_error when it
  // does not listen within `timeout`.
  explicit ServiceProcess(ServiceProcessOptions options,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~ServiceProcess();

  std::uint16_t port() const { return port_; }
  ChildProcess& child() { return *child_; }
  pid_t pid() const { return child_->pid(); }
  // "/?code=<entry code>": the target of an admitted client.
  std::string admitted_target() const { return "/?code=" + options_.entry_code; }

  // Resident memory of the service in KiB (VmRSS), or none once it ended.
  std::optional<long> resident_kib() const;
  // CPU seconds (user + system) the service has used so far.
  double cpu_seconds() const;
  // Descriptors the service holds open now.
  int open_descriptors() const;
  // Bytes the service has taken in by read calls so far (its "rchar"):
  // shows, for one, how far the tick reader got through the ring file.
  std::uint64_t bytes_read() const;

 private:
  ServiceProcessOptions options_;
  std::optional<ChildProcess> child_;
  std::uint16_t port_ = 0;
};

// Creates an empty RocksDB store at `path` when none is there.
void ensure_sibling_store(const std::string& path);

}  // namespace ps::test
