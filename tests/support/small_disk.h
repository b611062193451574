// A small tmpfs mounted on a directory for one test, so that a test can run
// the service out of disk space for real and give it room again. Mounting
// needs the right to mount (root, say): where it is not permitted the disk
// stays unmounted, `error()` says why, and the test skips itself.
//
// One test thread drives a SmallDisk. The destructor always unmounts: at
// once when nothing on it is open any more, lazily when something still is.
// (A test process that crashes leaves the mount behind, as it leaves its
// temporary directory.)
#pragma once

#include <cstdint>
#include <string>

namespace ps::test {

class SmallDisk {
 public:
  // Creates `path` when missing and mounts a tmpfs of `bytes` on it.
  SmallDisk(std::string path, std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount failed; empty when it did not.
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  // Remounts with room for `bytes` in all; what the disk holds stays.
  // False when the remount fails.
  bool resize(std::uint64_t bytes);
  // Bytes that a write may still take.
  std::uint64_t free_bytes() const;

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace ps::test
