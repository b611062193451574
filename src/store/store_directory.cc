#include "store/store_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "core/os_error.h"

namespace ps {
namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent as written in the path: "a/b/" and "a/b" both give "a"; a path
// without a parent gives "".
std::string parent_of(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  p = p.substr(0, slash);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// Returns 0 or the errno of the failure. Tries the directory itself first, so
// that an existing store costs one system call; only a missing parent makes
// it walk up.
int create_all(const std::string& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error != ENOENT) return is_directory(path) ? 0 : error;
  std::string parent = parent_of(path);
  if (parent.empty() || parent == path) return error;
  if (int parent_error = create_all(parent); parent_error != 0) return parent_error;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  error = errno;
  return is_directory(path) ? 0 : error;  // another process may have made it
}

}  // namespace

Result<void> create_store_directory(const std::string& path) {
  if (int error = create_all(path); error != 0) {
    return Error{"Failed to create RocksDB directory: `" + os_error_debug_form(error) + "`."};
  }
  return success();
}

}  // namespace ps
