/*
 * Creates a uniquely named directory under the system's temporary directory and removes the whole
 * tree when the object is destroyed.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace ps::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "price_socket_XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in the buffer itself, so the string must be writable; on success
  // it holds the created path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;  // best effort: a test may leave read-only files
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return (path_ / name).string(); }

}  // namespace ps::test
