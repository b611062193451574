// The public root certificates built into the service (PEM), generated from
// the system's bundle when the executable is built. The running service
// never reads the system's certificate store.
#pragma once

#include <string_view>

namespace ps {

extern const std::string_view kBuiltInCaBundle;

}  // namespace ps
