// Counts every heap allocation of a benchmark process, to show what one
// delivery costs. Linking allocation_count.cc replaces the global operator
// new and delete of the whole executable.
#pragma once

#include <cstdint>

namespace ps::bench {

// Allocations made by operator new since the process started.
std::uint64_t allocations_so_far();

}  // namespace ps::bench
