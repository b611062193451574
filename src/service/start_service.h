// The runtime of the service: one worker per processor the process may run
// on, each a context of its own driven by one thread, on which every spawned
// task runs (a session stays on the worker it was accepted onto), with the
// worker's fan-out of live ticks to its sessions, made with it; and the
// main thread's own context, on which the start-up task and the accept loop
// run.
//
// Called once, from the main thread.
#pragma once

#include "core/result.h"
#include "core/service_settings.h"

namespace ps {

// Builds the runtime, runs `run_service` on the calling thread until it
// completes, then stops the worker contexts, joins their threads and
// destroys the tasks still pending there, before giving run_service's result
// unchanged. The worker contexts' memory itself is kept until the process
// ends, since a task's helper thread may still post into it. When the
// runtime cannot be built, ends the process with a fault ("Failed building
// the Runtime" and the cause).
Result<void> start_service(ServiceSettings settings);

}  // namespace ps
