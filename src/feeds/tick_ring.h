// The read-only, shared mapping of the live tick ring file, written by a
// sibling process: a 64-byte header whose u64 at offset 8 counts the ticks
// ever written, then TICK_RING_CAPACITY slots of 32 bytes (symbol[8], time
// u64, bid f64, ask f64), all little-endian.
//
// Mapped once at start-up; shared by the start-up task and the tick reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace ps {

class TickRing {
 public:
  TickRing(const void* base, std::size_t length, int fd);
  ~TickRing();
  TickRing(const TickRing&) = delete;
  TickRing& operator=(const TickRing&) = delete;

  const unsigned char* base() const { return base_; }
  std::size_t mapped_length() const { return length_; }
  // The file's current length; the writer may shorten it after start-up.
  // Gives 0 when it cannot be read.
  std::size_t current_file_length() const;
  // The write counter, read from the file like the slots, and with acquire
  // ordering: the slots it counts are seen whole by later read_slots calls.
  // None when the file is too short to hold it (the writer shortened it), or
  // when the counter kept changing under every read (the next poll retries).
  std::optional<std::uint64_t> read_write_count() const;
  // Copies `count` whole slots from slot `first` on into `out` (32 bytes
  // each). They are read from the file, not the mapping: a file that the
  // writer shortens meanwhile then gives a short read, where a mapped page
  // past its end would fault. False unless every slot was read.
  // REQUIRES: first + count <= TICK_RING_CAPACITY.
  bool read_slots(std::uint64_t first, std::uint64_t count, unsigned char* out) const;

 private:
  const unsigned char* base_;
  std::size_t length_;
  int fd_;  // kept so that the file can be measured and read
};

using TickRingHandle = std::shared_ptr<const TickRing>;

// Opens and maps the file. Fails with the system's error, or when the file
// is shorter than TICK_RING_MIN_BYTES (the text gives both lengths).
Result<TickRingHandle> map_tick_ring(const std::string& path);

}  // namespace ps
