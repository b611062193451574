#include "core/fault.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace ps {

void report_fault(std::string_view report) {
  std::string line(report);
  line += '\n';
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to report to
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void end_with_fault(std::string_view report) {
  report_fault(report);
  std::_Exit(kFaultExitStatus);
}

}  // namespace ps
