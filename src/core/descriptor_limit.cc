/*
 * Raises the soft RLIMIT_NOFILE to the hard limit and returns the limit then in force.
 */
#include "core/descriptor_limit.h"

namespace ps {

rlim_t raise_descriptor_limit() {
  rlimit limit{};
  // A 0 result means the limit could not even be read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return before;  // the old limit stands
  }
  return limit.rlim_cur;
}

}  // namespace ps
