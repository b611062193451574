// A failed invariant ends the fuzz run with its name, like a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace ps::fuzz {

inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace ps::fuzz
