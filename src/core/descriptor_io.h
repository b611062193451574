// Blocking file I/O carried through to the end: a whole file read, a whole
// buffer written, each going on after EINTR and short transfers. For the
// few places that read a file or write to a standard stream once, outside
// the asynchronous runtime. Any thread may call them; they block it.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace ps {

// Appends the file at `path` to `text`, read from its start to its end, or
// until more than `limit` bytes have been read (so a caller can tell a file
// beyond the limit). Gives 0, or the errno of the failed open or read.
[[nodiscard]] int read_whole_file(const std::string& path, std::string& text,
                                  std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all of `data` to `fd` with write(2). Gives 0, or the errno of the
// failed write (EIO when a write makes no progress).
[[nodiscard]] int write_fully(int fd, std::string_view data);

}  // namespace ps
