// Unrecoverable faults. On the main thread a fault ends the process with
// status 101; inside a spawned task it ends that task alone, after its report.
#pragma once

#include <string_view>

namespace ps {

inline constexpr int kFaultExitStatus = 101;

// Writes the report and a line feed to standard error, unbuffered.
void report_fault(std::string_view report);

// Reports the fault and ends the process with status 101.
[[noreturn]] void end_with_fault(std::string_view report);

}  // namespace ps
