// A view of the sibling program's candles of one instrument, for the candle
// synchronisation task. The sibling store is opened as a secondary instance
// (open_kline_store), which only sees the sibling's writes as of its last
// catch-up; this is where catching up and reading are put together.
//
// Synchronous, like every store call; called by one task at a time on one
// handle (a catch-up must not run concurrently with itself).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/candle.h"
#include "store/candle_store.h"

namespace ps {

// Brings the view up to the sibling's latest state. Dropped on purpose when
// it fails: the last view stays readable and is read as it is.
void catch_up_with_sibling(CandleStore& kline_store);

// The sibling's candles of `symbol` with open times from `start` on, oldest
// first, at most STORE_COPY_LIMIT; records of any length but a candle's are
// skipped and do not count. An iterator error ends the read like the end of
// the store: what was read before it is kept.
//
// A catch-up is not atomic, so one view can lack records that the sibling
// flushed while it was taken and still hold later ones. Such a run is
// never given: the candles come back only once a later catch-up shows the
// same keys up to the run's last one, or, when views keep differing, only
// the leading part on which the last two agree. So a copy that starts
// after the newest candle it took never skips one for good.
std::vector<Candle> settled_sibling_candles(CandleStore& kline_store, std::string_view symbol,
                                            std::uint64_t start);

}  // namespace ps
