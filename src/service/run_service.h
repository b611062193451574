// The start-up task: prints the start-up line, takes the access code,
// creates the shared state, starts the candle synchronisation task and the
// live tick reader, binds the listener and becomes the accept loop.
//
// Runs on the main thread's context; spawned tasks go to `workers`: the
// candle sync and the tick reader to the first, each connection to one in
// turn. The candle sync's store calls go to `store_lane`. Prints nothing but
// the start-up line: its error is shown by the caller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/blocking_lane.h"
#include "core/result.h"
#include "core/service_settings.h"
#include "service/listener.h"

namespace ps {

// Gives the first start-up error, or the accept loop's end. Nothing is
// retried; what was created before a failed step is released on return,
// while tasks already spawned run on until the worker context stops.
// REQUIRES: `workers` is not empty.
boost::asio::awaitable<Result<void>> run_service(ServiceSettings settings, Workers workers,
                                                 BlockingLane& store_lane);

}  // namespace ps
