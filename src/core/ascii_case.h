// Comparisons that ignore ASCII case, and only ASCII case: protocol words
// (header names, "websocket", URL schemes, "inf") are matched this way,
// whatever the locale. Pure functions; any thread may call them.
#pragma once

#include <string_view>

namespace ps {

// True when `a` and `b` are equal once A-Z are taken as a-z.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// True when `text` begins with `prefix`, compared as above.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

}  // namespace ps
