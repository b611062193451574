// Reading a socket's options in tests that check what the service set.
#pragma once

#include <sys/socket.h>

namespace ps::test {

// The integer option `name` at `level` of `fd`, or -1 when it cannot be read.
inline int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

}  // namespace ps::test
