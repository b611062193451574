/*
 * Blocking whole-file reads and whole-buffer writes on raw descriptors. Both loop past EINTR and
 * short transfers, and report failure as an errno value rather than throwing.
 */
#include "core/descriptor_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ps {

int read_whole_file(const std::string& path, std::string& text, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    // The size is only a hint, and it is capped at `limit`. When fstat fails or reports zero (as
    // pipes and proc files do), the reservation is skipped and reading proceeds anyway.
    text.reserve(text.size() + std::min(static_cast<std::size_t>(info.st_size), limit));
  }
  char buffer[16384];
  int error = 0;
  std::size_t read_so_far = 0;
  // Because the test is `<=`, one more read still runs once exactly `limit` bytes are in. The text
  // can then exceed the limit by up to one 16384-byte buffer, which is how the caller notices an
  // oversized file.
  while (read_so_far <= limit) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      read_so_far += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  ::close(fd);
  return error;
}

int write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;  // write(2) makes no progress: give up
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace ps
