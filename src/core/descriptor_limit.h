// The process's limit on open descriptors, raised so that a service started
// under a small default soft limit (1,024 under systemd) can hold as many
// clients as its hard limit allows. Called on the main thread before
// anything opens a descriptor of its own: by main, by the test harness's
// main, and by tests that open many connections or files or start a
// service child that inherits the limit.
#pragma once

#include <sys/resource.h>

namespace ps {

// Raises the soft RLIMIT_NOFILE to the hard one and gives the soft limit in
// force afterwards. When raising fails, the limit stays as it was: no
// message, no other effect.
rlim_t raise_descriptor_limit();

}  // namespace ps
