#include "core/percent_change.h"

#include <cmath>

namespace ps {

double percent_change(double price, std::optional<double> reference) {
  double x = 0.0;
  // NaN fails the comparison like a missing or non-positive reference.
  if (reference.has_value() && *reference > 0.0) {
    x = (price - *reference) / *reference;
    // Two multiplications, not one by 10000: they can round differently,
    // and that decides which way some halves go.
    x = x * 100.0;
    x = x * 100.0;
  }
  // std::round rounds halves away from zero, keeps the sign (so -0.1 gives
  // -0.0) and passes infinities and NaN through.
  return std::round(x) / 100.0;
}

}  // namespace ps
