// The change of a price against the day's reference, in percent rounded to
// two decimals. Used for every live tick (against the bid) and every
// snapshot entry (against the last close). Pure; callable from any thread.
#pragma once

#include <optional>

namespace ps {

// ((price - reference) / reference) * 100 * 100, rounded half away from zero
// (sign kept: a small fall gives -0.0), then / 100. 0 when the reference is
// missing, not greater than zero, or NaN.
double percent_change(double price, std::optional<double> reference);

}  // namespace ps
