#include "store/store_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/os_error.h"

namespace ps {
namespace {

// Returns 0 or the errno of the failure. An empty path is left to the open
// that follows, which reports it.
int create_all(const std::string& path) {
  if (path.empty()) return 0;
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (!error) return 0;
  // The library calls a file standing at the path itself "not a directory";
  // mkdir(2), and so the store's text, says it exists.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return EEXIST;
  return error.value();
}

}  // namespace

Result<void> create_store_directory(const std::string& path) {
  if (int error = create_all(path); error != 0) {
    return Error{"Failed to create RocksDB directory: `" + os_error_debug_form(error) + "`."};
  }
  return success();
}

}  // namespace ps
