#include "core/fault.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/descriptor_io.h"

namespace ps {

void report_fault(std::string_view report) {
  std::string line(report);
  line += '\n';
  (void)write_fully(STDERR_FILENO, line);  // nowhere left to report a failure to
}

void end_with_fault(std::string_view report) {
  report_fault(report);
  std::_Exit(kFaultExitStatus);
}

}  // namespace ps
