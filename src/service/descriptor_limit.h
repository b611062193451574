// The process's limit on open descriptors, raised once at start-up so that a
// service started under a small default soft limit (1,024 under systemd) can
// hold as many clients as its hard limit allows. Called from main (and the
// test harness's main) on the main thread, before anything opens a
// descriptor of its own.
#pragma once

namespace ps {

// Raises the soft RLIMIT_NOFILE to the hard one. When that fails, the limit
// stays as it was: no message, no other effect.
void raise_descriptor_limit();

}  // namespace ps
