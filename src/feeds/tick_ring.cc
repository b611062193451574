#include "feeds/tick_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/little_endian.h"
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

namespace {

constexpr off_t kWriteCountOffset = 8;
// Reads of the counter before a poll gives up on it (see read_write_count).
constexpr int kCounterReads = 8;

// Fills `out` with `length` bytes of the file from `offset` on. False on an
// error or at the end of the file: a file that the writer shortened.
bool read_exactly(int fd, unsigned char* out, std::size_t length, off_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, out + done, length - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// The writer may shorten the file at any moment, also right after the
// reader has measured it. A load from the mapping would then touch a page
// past the end of the file and end the process with SIGBUS; a read through
// the descriptor just comes up short.
//
// Ordering: the writer stores a slot's bytes, then the counter, with a
// release store. pread copies the counter out of the same page-cache page
// that the writer's mapping stores into. The acquire fence after the copy
// keeps every later read of this thread, the batch's slot copies among
// them, from being satisfied before it: every slot that the copied counter
// counts is then seen whole, as after an acquire load of the counter.
//
// The kernel's copy is not promised to be one 8-byte load (it may move the
// bytes one by one), so a copy that races the writer's store could mix the
// old and the new value, and a mixed counter can be larger than any the
// writer stored. A value is taken only when two reads in a row agree: a
// mixed copy would have to be followed by a second one that came out alike.
std::optional<std::uint64_t> TickRing::read_write_count() const {
  std::uint64_t previous = 0;
  for (int read = 0; read < kCounterReads; ++read) {
    unsigned char bytes[8];
    if (!read_exactly(fd_, bytes, sizeof bytes, kWriteCountOffset)) return std::nullopt;
    const std::uint64_t value = load_le64(bytes);
    if (read > 0 && value == previous) {
      std::atomic_thread_fence(std::memory_order_acquire);
      return value;
    }
    previous = value;
  }
  return std::nullopt;  // the writer kept moving it: the next poll tries again
}

bool TickRing::read_slots(std::uint64_t first, std::uint64_t count, unsigned char* out) const {
  const auto start = static_cast<off_t>(TICK_RING_HEADER_BYTES + first * TICK_SLOT_BYTES);
  return read_exactly(fd_, out, count * TICK_SLOT_BYTES, start);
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
  // The descriptor stays open: every poll measures the file and reads the
  // counter and the slots through it.
  return TickRingHandle(std::make_shared<const TickRing>(base, length, fd));
}

}  // namespace ps
