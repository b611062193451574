#include "feeds/tick_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"
#include "core/settings.h"

namespace ps {

TickRing::TickRing(const void* base, std::size_t length, int fd)
    : base_(static_cast<const unsigned char*>(base)), length_(length), fd_(fd) {}

TickRing::~TickRing() {
  ::munmap(const_cast<unsigned char*>(base_), length_);
  ::close(fd_);
}

std::size_t TickRing::current_file_length() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || info.st_size < 0) return 0;
  return static_cast<std::size_t>(info.st_size);
}

bool TickRing::read_slots(std::uint64_t first, std::uint64_t count, unsigned char* out) const {
  const std::size_t length = count * TICK_SLOT_BYTES;
  const auto start = static_cast<off_t>(TICK_RING_HEADER_BYTES + first * TICK_SLOT_BYTES);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd_, out + done, length - done, start + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the end of a shortened file
    done += static_cast<std::size_t>(got);
  }
  return true;
}

Result<TickRingHandle> map_tick_ring(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os_error_debug_form(errno)};

  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return Error{os_error_debug_form(error)};
  }
  const auto length = static_cast<std::size_t>(info.st_size < 0 ? 0 : info.st_size);
  // A shorter file cannot hold the header and every slot; reading a slot
  // past its end would fault, so such a file is refused at start-up.
  if (length < TICK_RING_MIN_BYTES) {
    ::close(fd);
    return Error{"live tick file is " + std::to_string(length) + " bytes long, at least " +
                 std::to_string(TICK_RING_MIN_BYTES) + " bytes are needed"};
  }

  void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int error = errno;
    ::close(fd);
    return Error{os_error_debug_form(error)};
  }
  // The descriptor stays open so that every poll can measure the file.
  return TickRingHandle(std::make_shared<const TickRing>(base, length, fd));
}

}  // namespace ps
