// The demo's own build of price_socket, run as a child of the demo process:
// the access code in its environment, and nothing else there (no proxy
// variable of the user's shell can send the loopback exchange elsewhere).
// Its standard streams are the demo's, so its start-up line shows.
//
// Demo tooling only. One thread drives a ServiceChild. REQUIRES: the caller
// blocks the signals it waits for; the child gets the default handling back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ps::demo {

class ServiceChild {
 public:
  // Starts `executable` in `directory`. Throws std::runtime_error when it
  // cannot be started.
  ServiceChild(const std::string& executable, const std::string& directory,
               const std::string& entry_code);
  // Stops the service if it still runs.
  ~ServiceChild();
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;

  // The wait status once the service has ended (it is reaped then).
  std::optional<int> ended();
  // SIGTERM, then waits until it has ended.
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool accepts_connections(std::uint16_t port);

// "exited with status N" or "was killed by signal N".
std::string describe_wait_status(int status);

}  // namespace ps::demo
