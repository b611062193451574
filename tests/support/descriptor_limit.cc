/*
 * Sets the soft RLIMIT_NOFILE to the hard limit with getrlimit and setrlimit, throwing with
 * errno's text when either call fails, and returns the value it set.
 */
#include "support/descriptor_limit.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ps::test {

rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw std::runtime_error(std::string("getrlimit: ") + std::strerror(errno));
  }
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw std::runtime_error(std::string("setrlimit: ") + std::strerror(errno));
  }
  return limit.rlim_cur;
}

}  // namespace ps::test
