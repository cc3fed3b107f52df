// A descriptor that holds (or is about to take) an flock. An flock belongs
// to the open file description, which fork() shares with the child: a child
// keeping the parent's copy would hold the parent's lock for as long as it
// lived, even after the parent let go, and would itself wait on the lock it
// holds. In a child, every such descriptor is pointed at /dev/null at the
// fork, so the lock stays with the parent alone.
#pragma once

#include <filesystem>

#include "base/src/file_io.h"

namespace base::file {

class LockedFile {
 public:
  // Opens `path` as open_regular_file does, marked for forks from the
  // start: a fork between an open and its marking would leave the child an
  // unmarked copy of the file the parent is about to lock. Returns 0 or an
  // errno value.
  static int open(const std::filesystem::path& path, int flags, LockedFile& out);

  LockedFile() = default;
  LockedFile(LockedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor, which lets go of its lock.
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace base::file
