/*
 * Reads SOAK on each call; unset, empty and "0" all mean no.
 */
#include "support/soak.h"

#include <cstdlib>
#include <string_view>

namespace ps::test {

bool soak_requested() {
  const char* value = std::getenv("SOAK");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace ps::test
