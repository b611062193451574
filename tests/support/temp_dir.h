// A fresh directory under the system's temporary directory, removed with
// everything in it when the fixture goes.
#pragma once

#include <filesystem>
#include <string>

namespace ps::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a string.
  std::string file(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace ps::test
