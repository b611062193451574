#include "core/reference_map.h"

namespace ps {

std::optional<double> ReferenceMap::find(std::string_view symbol) const {
  // Tick and instrument symbols fit the string's inline buffer: no allocation.
  auto found = prices_.find(std::string(symbol));
  if (found == prices_.end()) return std::nullopt;
  return found->second;
}

}  // namespace ps
