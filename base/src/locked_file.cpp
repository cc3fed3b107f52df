#include "base/src/locked_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace base::file {

namespace {

std::mutex registry_mutex;

// Never destroyed: a lock may be let go of during static destruction.
std::vector<int>& registry() {
  static auto* fds = new std::vector<int>();
  return *fds;
}

void before_fork() { registry_mutex.lock(); }

void after_fork_in_parent() { registry_mutex.unlock(); }

// Only the forking thread runs here: no allocation, only system calls.
void after_fork_in_child() {
  int stand_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (stand_in < 0) stand_in = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (stand_in >= 0) {
    // The owners still close their numbers later: each keeps a descriptor,
    // now of the stand-in, rather than a number free for reuse.
    for (int fd : registry()) ::dup3(stand_in, fd, O_CLOEXEC);
    ::close(stand_in);
  }
  registry_mutex.unlock();
}

void add(int fd) {
  static const bool watched =
      ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  (void)watched;
  const std::lock_guard<std::mutex> lock(registry_mutex);
  registry().push_back(fd);
}

void remove(int fd) {
  const std::lock_guard<std::mutex> lock(registry_mutex);
  std::vector<int>& fds = registry();
  if (const auto found = std::find(fds.begin(), fds.end(), fd); found != fds.end()) {
    fds.erase(found);
  }
}

}  // namespace

LockedFile::LockedFile(FileDescriptor fd) : fd_(fd.release()) {
  if (fd_ >= 0) add(fd_);
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void LockedFile::reset() {
  if (fd_ < 0) return;
  remove(fd_);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace base::file
