/*
 * Wraps POSIX file calls so that failures come back as error numbers, interrupted reads and writes
 * are retried, and opened files stay off the standard streams. The step functions first pass
 * through consult, which counts the step against one process-wide fault plan and may return an
 * error before the system call is made. Larger operations are built from these steps, so one call
 * can count several: opening a regular file takes an open step and a stat step. FaultInjector
 * installs and clears the shared plan under a mutex. Directory listing and tree removal call the
 * system directly, outside the plan.
 */
#include "base/src/file_io.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/src/pool.h"
#include "base/src/utf8.h"

namespace base::file {

namespace fs = std::filesystem;

namespace {

struct FaultState {
  std::mutex mutex;
  bool installed = false;
  FaultPlan plan;
  std::uint64_t counted = 0;
  bool fired = false;
  std::optional<Step> failed_step;
};

FaultState& fault_state() {
  static FaultState state;
  return state;
}

// Fast path: no lock is taken while no injector is installed.
std::atomic<bool> g_injecting{false};

struct Verdict {
  int error = 0;
  bool torn_write = false;
};

// Filters come before the count, so a step they turn away uses up no index. With only = kRead and
// nth = 2, the third read gets index 2 and is hit, however many opens lie between; sticky also
// hits index 3 and up. Only open_file passes a path, which keeps directory opens out of an
// only_opening count.
Verdict consult(Step step, const fs::path* opening = nullptr) {
  if (!g_injecting.load(std::memory_order_acquire)) return {};
  FaultState& state = fault_state();
  std::unique_lock lock(state.mutex);
  if (!state.installed) return {};
  if (state.plan.only && *state.plan.only != step) return {};
  // The only_opening callback runs with the mutex held, so it must not take a file step itself.
  if (state.plan.only_opening && (opening == nullptr || !state.plan.only_opening(*opening))) {
    return {};
  }
  const std::uint64_t index = state.counted++;
  const bool hit = index == state.plan.nth || (state.plan.sticky && index > state.plan.nth);
  if (!hit) return {};
  if (!state.fired) state.failed_step = step;
  state.fired = true;
  if (state.plan.before_nth) {
    // Run unlocked: its own file steps consult the plan.
    const std::function<void()> before = state.plan.before_nth;
    lock.unlock();
    before();
    return {};
  }
  return {state.plan.error, state.plan.torn_write && step == Step::kWrite};
}

int errno_or_eio() { return errno != 0 ? errno : EIO; }

int write_raw(int fd, const char* data, std::size_t left) {
  // A write may accept only part of the bytes: with 10 left and 4 written, the next round sends
  // the remaining 6 from data + 4.
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_or_eio();
    }
    // No byte taken and no error: going on could loop forever, so it counts as EIO.
    if (written == 0) return EIO;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return 0;
}

int pwrite_raw(int fd, const char* data, std::size_t left, std::uint64_t offset) {
  while (left > 0) {
    const ssize_t written = ::pwrite(fd, data, left, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_or_eio();
    }
    if (written == 0) return EIO;
    data += written;
    // pwrite does not move the descriptor's own offset, so without this step a second round would
    // overwrite the bytes of the first.
    offset += static_cast<std::uint64_t>(written);
    left -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

std::string_view step_name(Step step) {
  switch (step) {
    case Step::kOpen: return "open";
    case Step::kRead: return "read";
    case Step::kWrite: return "write";
    case Step::kFsync: return "fsync";
    case Step::kFsyncDir: return "fsync_dir";
    case Step::kRename: return "rename";
    case Step::kUnlink: return "unlink";
    case Step::kTruncate: return "truncate";
    case Step::kMkdir: return "mkdir";
    case Step::kStat: return "stat";
    case Step::kLink: return "link";
  }
  return "unknown";
}

std::string errno_text(int error_number) {
  if (error_number == kNotRegularFile) return "not a regular file";
  return std::error_code(error_number, std::generic_category()).message() + " (os error " +
         std::to_string(error_number) + ")";
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) {
    // A close failure cannot be acted on here; data that had to be durable
    // was fsynced and checked before.
    ::close(fd_);
    // A later reset or the destructor then closes nothing; the kernel may already have given the
    // number to another file.
    fd_ = -1;
  }
}

int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // The duplicate takes the lowest free number from 3 up, or is -1 on failure. errno is saved for
  // that failure, because the close and the /dev/null opens below may overwrite it.
  const int saved = errno;
  ::close(fd);
  occupy_standard_streams();
  errno = saved;
  return moved;
}

void occupy_standard_streams() {
  // open takes the lowest free number, so going upward fills each gap in turn: with 0 and 2
  // closed, the first open lands on 0 and the next on 2. A stream that is already open is passed
  // over.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: these stand as the streams a child inherits.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return;
    if (null_fd > STDERR_FILENO) {
      // Another thread filled the gap meanwhile.
      ::close(null_fd);
      return;
    }
  }
}

int open_file(const fs::path& path, int flags, FileDescriptor& out, mode_t mode) {
  if (Verdict v = consult(Step::kOpen, &path); v.error != 0) return v.error;
  const int fd = above_standard_streams(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (fd < 0) return errno_or_eio();
  out = FileDescriptor(fd);
  return 0;
}

int open_regular_file(const fs::path& path, int flags, FileDescriptor& out, mode_t mode) {
  FileDescriptor fd;
  // O_NONBLOCK keeps the open from waiting on a named pipe, and O_NOFOLLOW refuses a link in the
  // last component. The type is then checked on the open descriptor, so the answer concerns the
  // file that was opened even if the path is renamed meanwhile.
  if (int err = open_file(path, flags | O_NOFOLLOW | O_NONBLOCK, fd, mode); err != 0) {
    // A symbolic link, or a pipe with no reader or a device with no driver.
    return err == ELOOP || err == ENXIO ? kNotRegularFile : err;
  }
  struct stat st {};
  if (int err = stat_fd(fd.get(), st); err != 0) return err;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  // The flag was needed only for the open; it is taken off again unless the caller had asked for
  // it.
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0) return errno_or_eio();
  }
  out = std::move(fd);
  return 0;
}

int create_fresh_file(const fs::path& path, FileDescriptor& out, mode_t mode) {
  // O_EXCL never opens an existing entry, links included. Another process
  // may put one back between the unlink and the create: a few rounds.
  for (int round = 0;; ++round) {
    const int err = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, out, mode);
    // Rounds 0 to 8 make up to nine opens with at most eight unlinks between them; after that
    // EEXIST goes to the caller.
    if (err != EEXIST || round == 8) return err;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
    if (int removed = remove_file(path); removed != 0 && removed != ENOENT) return removed;
  }
}

int open_directory(const fs::path& path, FileDescriptor& out) {
  if (Verdict v = consult(Step::kOpen); v.error != 0) return v.error;
  const int fd =
      above_standard_streams(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return errno_or_eio();
  out = FileDescriptor(fd);
  return 0;
}

int read_some(int fd, char* buffer, std::size_t capacity, std::size_t& got) {
  got = 0;
  if (Verdict v = consult(Step::kRead); v.error != 0) return v.error;
  while (true) {
    const ssize_t n = ::read(fd, buffer, capacity);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_or_eio();
    }
    got = static_cast<std::size_t>(n);
    return 0;
  }
}

namespace {

// pread until `length` bytes or the end of the file; no fault step.
int pread_until(int fd, char* buffer, std::size_t length, std::uint64_t offset,
                std::size_t& got) {
  got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, buffer + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_or_eio();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

int pread_full(int fd, char* buffer, std::size_t length, std::uint64_t offset, std::size_t& got) {
  got = 0;
  if (Verdict v = consult(Step::kRead); v.error != 0) return v.error;
  return pread_until(fd, buffer, length, offset, got);
}

int read_whole_file(const fs::path& path, std::string& out) {
  FileDescriptor fd;
  if (int err = open_regular_file(path, kReadOnly, fd); err != 0) return err;
  out.clear();
  struct stat st {};
  // The size is only a hint for the reservation: a failed fstat is passed over, and the loop below
  // reads until the end of the file whatever the size was.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  if (Verdict v = consult(Step::kRead); v.error != 0) return v.error;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_or_eio();
    }
    if (got == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

int read_whole_file_parallel(const fs::path& path, FileBytes& out) {
  return read_whole_file_parallel(path, out, nullptr, nullptr);
}

// The buffer is sized from fstat, read in claimed pieces, and accepted only if every piece came
// back whole and a probe past them finds the end of the file. Otherwise, unless a piece failed
// with an error, the last part reads on or starts over serially. in_order and once_read may run at
// the same time on different tasks, so they must not share unguarded state.
int read_whole_file_parallel(const fs::path& path, FileBytes& out, InOrderSink* in_order,
                             const std::function<void(std::string_view)>& once_read) {
  FileDescriptor fd;
  if (int err = open_regular_file(path, kReadOnly, fd); err != 0) return err;
  struct stat st {};
  const std::size_t expected =
      ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (Verdict v = consult(Step::kRead); v.error != 0) return v.error;
  // Reads [offset, offset + length) or up to the end of the file; the one
  // fault step above stands for the whole read.
  auto read_at = [&](char* into, std::size_t length, std::size_t offset, std::size_t& got) {
    return pread_until(fd.get(), into, length, offset, got);
  };
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  // Rounded up: 10 MiB gives three pieces of 4, 4 and 2 MiB, and an empty file gives none.
  const std::size_t pieces = (expected + kPiece - 1) / kPiece;
  out.data.reset(new char[expected]);
  out.size = expected;
  std::vector<int> errors(pieces, 0);
  // Whoever claims a piece first reads it: the readers side by side, or the
  // in-order task when it gets there before them.
  enum : std::uint8_t { kUnread, kReading, kWhole, kShort };
  std::unique_ptr<std::atomic<std::uint8_t>[]> state(new std::atomic<std::uint8_t>[pieces]);
  for (std::size_t i = 0; i < pieces; ++i) state[i].store(kUnread, std::memory_order_relaxed);
  auto piece_view = [&](std::size_t i) {
    const std::size_t offset = i * kPiece;
    return std::string_view(out.data.get() + offset, std::min(kPiece, expected - offset));
  };
  auto read_piece = [&](std::size_t i) {
    std::uint8_t unread = kUnread;
    // The exchange lets one task win each piece. A loser returns at once, though the bytes may not
    // be there yet, which is why take_in_order waits afterwards.
    if (!state[i].compare_exchange_strong(unread, kReading)) return;
    const std::size_t offset = i * kPiece;
    const std::size_t length = std::min(kPiece, expected - offset);
    std::size_t got = 0;
    errors[i] = read_at(out.data.get() + offset, length, offset, got);
    // Stored after the bytes and errors[i] are written, so a task that loads kWhole may read the
    // piece. kShort covers a failed read as well as an early end of the file.
    state[i].store(errors[i] == 0 && got == length ? kWhole : kShort);
    state[i].notify_all();
  };
  // Set when every piece read whole and nothing followed them: the bytes
  // stand as read.
  bool as_read = false;
  auto read_all = [&] {
    pool::parallel_for(pieces, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) read_piece(i);
    });
    for (std::size_t i = 0; i < pieces; ++i) {
      if (state[i].load() != kWhole) return;
    }
    std::size_t got = 0;
    char probe = 0;
    // With 10 MiB expected, a byte found at offset 10 MiB means the file grew, and the serial read
    // below fetches the rest. A failed probe goes there too, and that read reports the error if it
    // lasts.
    if (read_at(&probe, 1, expected, got) != 0 || got != 0) return;
    as_read = true;
    if (once_read) once_read(out.view());
  };
  auto take_in_order = [&] {
    for (std::size_t i = 0; i < pieces; ++i) {
      // Reading an unclaimed piece here means the loop waits only for pieces that a task is
      // already reading, so it finishes even if the two tasks run one after the other.
      read_piece(i);
      std::uint8_t now = state[i].load();
      while (now == kReading) {
        state[i].wait(kReading);
        now = state[i].load();
      }
      if (now != kWhole) return;  // the ending below decides
      in_order->take(piece_view(i));
    }
  };
  if (in_order != nullptr) {
    pool::side_by_side({read_all, take_in_order});
  } else {
    read_all();
  }
  if (as_read) return 0;
  for (int err : errors) {
    if (err != 0) return err;
  }
  // A file that changed size while it was read is read again to its end, as
  // read_whole_file would have.
  std::size_t from = expected;
  std::string rest;
  for (std::size_t i = 0; i < pieces; ++i) {
    // With all pieces whole, only bytes past the expected size can be missing, and just those are
    // read. One short piece voids them all, and the file is read again from 0.
    if (state[i].load() != kWhole) from = 0;
  }
  char buffer[65536];
  while (true) {
    std::size_t got = 0;
    if (int err = read_at(buffer, sizeof buffer, from + rest.size(), got); err != 0) return err;
    if (got == 0) break;
    rest.append(buffer, got);
  }
  if (from != expected || !rest.empty()) {
    std::unique_ptr<char[]> whole(new char[from + rest.size()]);
    std::copy_n(out.data.get(), from, whole.get());
    std::copy_n(rest.data(), rest.size(), whole.get() + from);
    out.data = std::move(whole);
    out.size = from + rest.size();
  }
  // The sink may have taken some or all of the pieces from the first pass, so it must drop them
  // before it gets the final bytes.
  if (in_order != nullptr) {
    in_order->restart();
    in_order->take(out.view());
  }
  if (once_read) once_read(out.view());
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  // A torn write puts down half the bytes, rounded down: 3 of 7. The planned error is returned
  // even when that part lands.
  if (Verdict v = consult(Step::kWrite); v.error != 0) {
    if (v.torn_write) {
      // Best effort: the fault is what the caller sees either way.
      (void)write_raw(fd, bytes.data(), bytes.size() / 2);
    }
    return v.error;
  }
  return write_raw(fd, bytes.data(), bytes.size());
}

int pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  if (Verdict v = consult(Step::kWrite); v.error != 0) {
    if (v.torn_write) {
      // Best effort: the fault is what the caller sees either way.
      (void)pwrite_raw(fd, bytes.data(), bytes.size() / 2, offset);
    }
    return v.error;
  }
  return pwrite_raw(fd, bytes.data(), bytes.size(), offset);
}

int sync_file(int fd) {
  if (Verdict v = consult(Step::kFsync); v.error != 0) return v.error;
  // A failure is not retried: after a failed fsync, Linux may report success the next time for
  // data that never reached the disk.
  return ::fsync(fd) == 0 ? 0 : errno_or_eio();
}

int sync_directory(int dir_fd) {
  if (Verdict v = consult(Step::kFsyncDir); v.error != 0) return v.error;
  return ::fsync(dir_fd) == 0 ? 0 : errno_or_eio();
}

int sync_dir(const fs::path& dir) {
  FileDescriptor fd;
  if (int err = open_directory(dir, fd); err != 0) return err;
  return sync_directory(fd.get());
}

int rename_file(const fs::path& from, const fs::path& to) {
  if (Verdict v = consult(Step::kRename); v.error != 0) return v.error;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno_or_eio();
}

int link_file(const fs::path& from, const fs::path& to) {
  if (Verdict v = consult(Step::kLink); v.error != 0) return v.error;
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno_or_eio();
}

int remove_file(const fs::path& path) {
  if (Verdict v = consult(Step::kUnlink); v.error != 0) return v.error;
  return ::unlink(path.c_str()) == 0 ? 0 : errno_or_eio();
}

int truncate_file(int fd, std::uint64_t length) {
  if (Verdict v = consult(Step::kTruncate); v.error != 0) return v.error;
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return errno_or_eio();
  }
  return 0;
}

int make_directories(const fs::path& dir) {
  if (Verdict v = consult(Step::kMkdir); v.error != 0) return v.error;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec ? (ec.value() != 0 ? ec.value() : EIO) : 0;
}

int make_directories(const fs::path& dir, bool flush_new) {
  std::vector<fs::path> missing;
  if (flush_new) {
    // A trailing slash leaves an empty last component; "a/b/" becomes "a/b", so that the same
    // directory is not listed twice.
    fs::path at = dir.has_filename() ? dir : dir.parent_path();
    struct stat st {};
    while (!at.empty()) {
      const int err = stat_path(at, st);
      // A file in the way is for the creation below to report.
      if (err == 0 || err == ENOTDIR) break;
      if (err != ENOENT) return err;
      missing.push_back(at);
      if (at == at.parent_path()) break;
      at = at.parent_path();
    }
  }
  if (int err = make_directories(dir); err != 0) return err;
  // From the top down: each flush makes the entry of the level below durable.
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    // For /a/b/c with only /a present, missing holds /a/b/c and then /a/b, so /a is flushed first
    // for the entry b, then /a/b for c.
    if (int err = sync_dir(parent_dir_or_dot(*made)); err != 0) return err;
  }
  return 0;
}

int stat_path(const fs::path& path, struct stat& out) {
  if (Verdict v = consult(Step::kStat); v.error != 0) return v.error;
  return ::stat(path.c_str(), &out) == 0 ? 0 : errno_or_eio();
}

int lstat_path(const fs::path& path, struct stat& out) {
  if (Verdict v = consult(Step::kStat); v.error != 0) return v.error;
  return ::lstat(path.c_str(), &out) == 0 ? 0 : errno_or_eio();
}

int probe_directory(const fs::path& path, bool& is_directory) {
  is_directory = false;
  struct stat st {};
  if (int err = stat_path(path, st); err != 0) {
    return err == ENOENT || err == ENOTDIR ? 0 : err;
  }
  is_directory = S_ISDIR(st.st_mode);
  return 0;
}

int stat_fd(int fd, struct stat& out) {
  if (Verdict v = consult(Step::kStat); v.error != 0) return v.error;
  return ::fstat(fd, &out) == 0 ? 0 : errno_or_eio();
}

fs::path parent_dir_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string file_name_utf8(const fs::path& path) { return utf8_lossy(path.filename().native()); }

FaultInjector::FaultInjector(FaultPlan plan) {
  FaultState& state = fault_state();
  std::lock_guard lock(state.mutex);
  state.installed = true;
  state.plan = plan;
  state.counted = 0;
  state.fired = false;
  state.failed_step.reset();
  // Set once the plan is complete; the release pairs with the acquire in consult. A step that sees
  // the flag early still waits for the mutex.
  g_injecting.store(true, std::memory_order_release);
}

FaultInjector::~FaultInjector() {
  FaultState& state = fault_state();
  std::lock_guard lock(state.mutex);
  state.installed = false;
  g_injecting.store(false, std::memory_order_release);
}

std::uint64_t FaultInjector::steps() const {
  FaultState& state = fault_state();
  std::lock_guard lock(state.mutex);
  return state.counted;
}

bool FaultInjector::fired() const {
  FaultState& state = fault_state();
  std::lock_guard lock(state.mutex);
  return state.fired;
}

std::optional<Step> FaultInjector::failed_step() const {
  FaultState& state = fault_state();
  std::lock_guard lock(state.mutex);
  return state.failed_step;
}

std::vector<std::filesystem::path> directory_entries(const std::filesystem::path& dir,
                                                     std::error_code& ec) {
  ec.clear();
  std::vector<std::filesystem::path> entries;
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (stream == nullptr) {
    ec.assign(errno, std::generic_category());
    return entries;
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because building a path may have changed it.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back(dir / name);
  }
  if (errno != 0) {
    ec.assign(errno, std::generic_category());
    entries.clear();
  }
  return entries;
}

void remove_tree(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) ec.assign(errno, std::generic_category());
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code listed;
    // The names are all collected and the stream closed before the first removal, so deleting does
    // not disturb a listing, and deep trees do not pile up open streams.
    for (const std::filesystem::path& entry : directory_entries(path, listed)) {
      std::error_code removed;
      remove_tree(entry, removed);
      if (removed && !ec) ec = removed;
    }
    if (listed && !ec) ec = listed;
    // When an entry could not be removed, rmdir fails as well; keeping the first code reports that
    // cause rather than a directory that is not empty.
    if (::rmdir(path.c_str()) != 0 && !ec) ec.assign(errno, std::generic_category());
    return;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && !ec) {
    ec.assign(errno, std::generic_category());
  }
}

}  // namespace base::file
