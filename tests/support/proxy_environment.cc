/*
 * Saves each proxy variable and REQUEST_METHOD, or its absence, then unsets it; the destructor
 * restores them. set() records nothing, so only those names are put back.
 */
#include "support/proxy_environment.h"

#include <cstdlib>

namespace ps::test {

ProxyEnvironment::ProxyEnvironment() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    const char* value = std::getenv(name);
    // nullopt marks an absent variable, which the destructor unsets rather than setting empty.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    unsetenv(name);
  }
}

ProxyEnvironment::~ProxyEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void ProxyEnvironment::set(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace ps::test
