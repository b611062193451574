/*
 * Tests map_tick_ring and the TickRing it returns, with a RingWriter writing the same file through
 * its own calls. A file is mapped whole once it holds at least TICK_RING_MIN_BYTES, and a missing
 * or shorter file gives an error instead of a ring. After mapping, current_file_length follows
 * truncation and regrowth while mapped_length stays fixed. read_write_count reads the counter
 * through the file, so a file cut short gives no count where a load from the mapping would fault.
 */
#include "feeds/tick_ring.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/os_error.h"
#include "core/settings.h"
#include "support/ring_writer.h"
#include "support/temp_dir.h"

namespace ps {
namespace {

TEST(TickRingTest, MapsAFileOfTheFullLength) {
  test::TempDir dir;
  test::RingWriter writer(dir.file("live_ticks.mmap"));
  writer.write_tick("EURUSD", 42, 1.5, 1.75);

  auto ring = map_tick_ring(writer.path());
  ASSERT_TRUE(ring.ok()) << ring.error().text;
  EXPECT_EQ(ring.value()->mapped_length(), TICK_RING_MIN_BYTES);
  EXPECT_EQ(ring.value()->current_file_length(), TICK_RING_MIN_BYTES);
  // The mapping is shared: the counter and the slot are seen as written.
  std::uint64_t count = 0;
  // The write counter is the eight bytes from offset 8, so one write_tick reads back as 1.
  std::memcpy(&count, ring.value()->base() + 8, sizeof count);
  EXPECT_EQ(count, 1u);
  // The first slot starts right after the header, and its eight-byte symbol field is padded with
  // NULs.
  EXPECT_EQ(std::memcmp(ring.value()->base() + TICK_RING_HEADER_BYTES, "EURUSD\0\0", 8), 0);
}

TEST(TickRingTest, ALongerFileIsMappedWhole) {
  test::TempDir dir;
  const std::string path = dir.file("long.mmap");
  test::RingWriter::create_file(path, TICK_RING_MIN_BYTES + 4096);
  auto ring = map_tick_ring(path);
  ASSERT_TRUE(ring.ok()) << ring.error().text;
  EXPECT_EQ(ring.value()->mapped_length(), TICK_RING_MIN_BYTES + 4096);
}

TEST(TickRingTest, AMissingFileGivesTheSystemError) {
  test::TempDir dir;
  auto ring = map_tick_ring(dir.file("absent.mmap"));
  ASSERT_FALSE(ring.ok());
  EXPECT_EQ(ring.error().text, os_error_debug_form(ENOENT));
}

TEST(TickRingTest, AShortFileIsRefusedWithBothLengths) {
  test::TempDir dir;
  // Empty, small and one-byte-short files are all refused, and the message quotes the file's
  // length and the 3200064 bytes needed.
  for (std::size_t length : {std::size_t{0}, std::size_t{64}, TICK_RING_MIN_BYTES - 1}) {
    SCOPED_TRACE(length);
    const std::string path = dir.file("short.mmap");
    test::RingWriter::create_file(path, length);
    auto ring = map_tick_ring(path);
    ASSERT_FALSE(ring.ok());
    EXPECT_EQ(ring.error().text, "live tick file is " + std::to_string(length) +
                                     " bytes long, at least 3200064 bytes are needed");
  }
}

TEST(TickRingTest, CurrentLengthFollowsTheFile) {
  test::TempDir dir;
  test::RingWriter writer(dir.file("live_ticks.mmap"));
  auto ring = map_tick_ring(writer.path());
  ASSERT_TRUE(ring.ok());
  // The mapping keeps its length after truncation; only the file's current length drops to 100.
  writer.truncate(100);
  EXPECT_EQ(ring.value()->current_file_length(), 100u);
  EXPECT_EQ(ring.value()->mapped_length(), TICK_RING_MIN_BYTES);
  writer.regrow();
  EXPECT_EQ(ring.value()->current_file_length(), TICK_RING_MIN_BYTES);
}

// The counter is read through the file: a file too short to hold it gives
// none, where a load from the mapping would fault.
TEST(TickRingTest, WriteCountIsReadThroughTheFile) {
  test::TempDir dir;
  test::RingWriter writer(dir.file("live_ticks.mmap"));
  auto ring = map_tick_ring(writer.path());
  ASSERT_TRUE(ring.ok());
  const TickRing& reader = *ring.value();
  EXPECT_EQ(reader.read_write_count(), 0u);
  for (int i = 0; i < 3; ++i) writer.write_tick("EURUSD", 42, 1.5, 1.75);
  EXPECT_EQ(reader.read_write_count(), 3u);
  // The counter fills bytes 8 to 15, so 16 bytes still hold it and 15 cut it off.
  writer.truncate(16);  // the counter's last byte is the file's last
  EXPECT_EQ(reader.read_write_count(), 3u);
  writer.truncate(15);
  EXPECT_EQ(reader.read_write_count(), std::nullopt);
  writer.truncate(0);
  EXPECT_EQ(reader.read_write_count(), std::nullopt);
  // Regrowing fills the file with zeros, so the count reads 0, not the old 3.
  writer.regrow();  // the regrown file reads as zeros
  EXPECT_EQ(reader.read_write_count(), 0u);
}

}  // namespace
}  // namespace ps
