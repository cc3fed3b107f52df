#include "base/src/locked_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace base::file {

namespace {

// Held across every fork, so that no fork falls between an open or close
// and the registry's record of it. A thread may take it again while it
// holds it (a test's fault hook inside an open takes another lock): only its
// outermost hold locks. Not a recursive mutex: the child's thread, which has
// another id, could not unlock one.
std::mutex registry_mutex;
thread_local int held_here = 0;
thread_local bool held_for_fork = false;

class RegistryLock {
 public:
  RegistryLock() {
    if (held_here++ == 0) registry_mutex.lock();
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  ~RegistryLock() {
    if (--held_here == 0) registry_mutex.unlock();
  }
};

// Never destroyed: a lock may be let go of during static destruction.
std::vector<int>& registry() {
  static auto* fds = new std::vector<int>();
  return *fds;
}

// What a child's copies are pointed at, opened ahead: a child at its
// descriptor limit could open nothing at the fork. -1 if it could not be.
int stand_in = -1;

void before_fork() {
  if (held_here > 0) return;  // forked from inside an open: already held
  registry_mutex.lock();
  held_for_fork = true;
}

void after_fork_in_parent() {
  if (!held_for_fork) return;
  held_for_fork = false;
  registry_mutex.unlock();
}

// Only the forking thread runs here: no allocation, only system calls.
void after_fork_in_child() {
  // The owners still close their numbers later: each keeps a descriptor,
  // now of the stand-in, rather than a number free for reuse.
  if (stand_in >= 0) {
    for (int fd : registry()) ::dup3(stand_in, fd, O_CLOEXEC);
  }
  after_fork_in_parent();
}

// Runs under registry_mutex.
void watch_forks() {
  static const bool watched = [] {
    stand_in = above_standard_streams(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (stand_in < 0) {
      stand_in = above_standard_streams(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  }();
  (void)watched;
}

}  // namespace

int LockedFile::open(const std::filesystem::path& path, int flags, LockedFile& out) {
  out.reset();
  const RegistryLock lock;
  watch_forks();
  FileDescriptor opened;
  if (const int err = open_regular_file(path, flags, opened); err != 0) return err;
  registry().push_back(opened.get());
  out.fd_ = opened.release();
  return 0;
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
  const RegistryLock lock;
  std::vector<int>& fds = registry();
  if (const auto found = std::find(fds.begin(), fds.end(), fd_); found != fds.end()) {
    fds.erase(found);
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace base::file
