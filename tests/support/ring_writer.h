// A stand-in for the sibling program that writes the live tick ring file:
// it creates the file, fills slots and then advances the write counter with
// a release store, as the real writer must. It can also set the counter
// back (a writer restart) and shorten and regrow the file.
//
// One thread drives a writer; the reader under test may run on others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ps::test {

class RingWriter {
 public:
  // Creates (or empties) the file at `path` with the layout's full length.
  explicit RingWriter(std::string path);
  ~RingWriter();
  RingWriter(const RingWriter&) = delete;
  RingWriter& operator=(const RingWriter&) = delete;

  const std::string& path() const { return path_; }

  // Writes tick number count() into its slot, then advances the counter.
  void write_tick(std::string_view symbol, std::uint64_t time, double bid, double ask);
  // Writes slot `index` and leaves the counter alone. `symbol` is copied
  // byte for byte (at most 8 bytes, NUL-padded).
  void write_slot(std::uint64_t index, std::string_view symbol, std::uint64_t time, double bid,
                  double ask);
  void set_count(std::uint64_t count);
  std::uint64_t count() const;

  // Shortens the file. Until regrow(), only the counter may be written, and
  // only while `length` still covers it.
  void truncate(std::size_t length);
  // Gives the file its full length again; the regrown part reads as zeros.
  void regrow();

  // A file of `length` zero bytes, for tests of files too short to map.
  static void create_file(const std::string& path, std::size_t length);

 private:
  std::string path_;
  int fd_ = -1;
  unsigned char* base_ = nullptr;
};

}  // namespace ps::test
