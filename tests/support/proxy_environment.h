// Clears the proxy variables of the environment (HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY, NO_PROXY, their lower-case forms and REQUEST_METHOD) for the
// life of the object and puts back what was there before, so that tests of
// the exchange client do not depend on the machine's proxy settings.
//
// The environment is the process's: use one at a time, from the test's
// thread, while no other thread reads the environment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ps::test {

class ProxyEnvironment {
 public:
  ProxyEnvironment();
  ~ProxyEnvironment();
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

  // Sets one of the variables until the object goes.
  void set(const std::string& name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ps::test
