// Raising this process's descriptor limit, for tests that open many
// connections or files, or start a service child that inherits the limit.
//
// Call it from the test's own thread before the descriptors are opened.
#pragma once

#include <sys/resource.h>

namespace ps::test {

// Raises the soft limit on open descriptors to the hard one; gives the new
// soft limit.
rlim_t raise_descriptor_limit();

}  // namespace ps::test
