// The file layer every stored format goes through: an owned descriptor and
// one function per file step (open, read, write, fsync, rename, unlink,
// truncate, mkdir, stat), each returning 0 or the errno of its failure.
//
// Errors are plain errno values so that every library can use this layer and
// wrap the number in its own error type.
//
// Fault seam: each step first asks the process-wide fault plan whether it
// must fail; a test installs a `FaultInjector` to make the Nth step, or the
// Nth step of one kind, fail with a chosen errno (a write may first land
// half of its bytes, as a torn append would). Counting every step of a commit
// with a plan that never fires, then failing each index in turn, drives a
// commit through every failure point.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace base::file {

enum class Step : std::uint8_t {
  kOpen,
  kRead,
  kWrite,
  kFsync,
  kFsyncDir,
  kRename,
  kUnlink,
  kTruncate,
  kMkdir,
  kStat,
  kLink,
};

// "open", "read", "write", "fsync", "fsync_dir", "rename", "unlink",
// "truncate", "mkdir", "stat".
std::string_view step_name(Step step);

// The system's text for an errno value: "<strerror> (os error <n>)".
std::string errno_text(int error_number);

// Owns one open file descriptor and closes it when dropped. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

inline constexpr int kReadOnly = O_RDONLY | O_CLOEXEC;
inline constexpr int kReadWrite = O_RDWR | O_CLOEXEC;
inline constexpr int kWriteCreateTruncate = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
inline constexpr int kAppendCreate = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

// A descriptor that landed on 0, 1 or 2 (in a host that closed its standard
// streams) moved above them, the original closed and the streams occupied:
// a diagnostic written to "stderr" must never land in a store's file. Others
// pass unchanged; -1 with errno set when the move fails.
int above_standard_streams(int fd);
// Opens /dev/null on whichever of 0, 1 and 2 is closed, as a daemon's
// streams are, so that no descriptor opened later by anyone (a socket of the
// HTTP client, a copy) lands there.
void occupy_standard_streams();

// Opens `path` with open(2) `flags` (O_CLOEXEC is added), never on 0, 1 or 2;
// `out` owns the descriptor on success.
int open_file(const std::filesystem::path& path, int flags, FileDescriptor& out,
              mode_t mode = 0666);
// What open_regular_file returns for a path that names a named pipe, a
// device, a socket or a symbolic link: such a file could hold an open or a
// read forever, never end, or lie somewhere else. Outside the errno range;
// errno_text names it.
inline constexpr int kNotRegularFile = 1 << 16;

// As open_file, for files a program keeps for itself (a store's files):
// only a regular file, never through a symbolic link in the last component,
// and never waiting on a named pipe. A directory gives EISDIR.
int open_regular_file(const std::filesystem::path& path, int flags, FileDescriptor& out,
                      mode_t mode = 0666);
// Creates `path` as a new, empty regular file open for writing (a temporary
// file that a rename will publish). Whatever already stands under the name
// (a file an interrupted write left, a symbolic or hard link to a file
// elsewhere, a named pipe) is unlinked first, so that the write can never
// reach another file through it. A directory under the name gives EISDIR.
int create_fresh_file(const std::filesystem::path& path, FileDescriptor& out, mode_t mode = 0666);
// Opens a directory read-only (for fsync or to read its entries).
int open_directory(const std::filesystem::path& path, FileDescriptor& out);

// One read(2) of up to `capacity` bytes at the current offset, retried on
// EINTR; `got` is 0 at the end of the file.
int read_some(int fd, char* buffer, std::size_t capacity, std::size_t& got);
// Reads up to `length` bytes at `offset`, stopping early only at the end of
// the file (`got` < `length`).
int pread_full(int fd, char* buffer, std::size_t length, std::uint64_t offset, std::size_t& got);
// Reads the whole regular file into memory (open_regular_file).
int read_whole_file(const std::filesystem::path& path, std::string& out);

// A file's bytes, in memory that was not filled before the read.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};
// As read_whole_file, through the same steps of the fault seam; a large file
// is read in pieces side by side on the worker pool, so that the page faults
// of its fresh buffer are taken side by side too.
int read_whole_file_parallel(const std::filesystem::path& path, FileBytes& out);

// Takes a file's bytes in the file's order while a read in pieces is still
// going (a digest that must see every byte in turn).
class InOrderSink {
 public:
  virtual ~InOrderSink() = default;
  virtual void take(std::string_view bytes) = 0;
  // The bytes taken so far no longer stand: the file changed while read.
  virtual void restart() = 0;
};
// As read_whole_file_parallel, with each piece handed to `in_order` (when
// given) on one task as soon as it and every piece before it are read, and
// `once_read` called with all the bytes as soon as they are read, beside
// what `in_order` still has to take. On 0, `in_order` took exactly
// `out.view()` since its last restart and `once_read` saw the same bytes;
// on an error neither is to be trusted and `once_read` may not have run.
int read_whole_file_parallel(const std::filesystem::path& path, FileBytes& out,
                             InOrderSink* in_order,
                             const std::function<void(std::string_view)>& once_read);

// Writes all bytes at the descriptor's offset, repeating writes interrupted
// by a signal (EIO when a write accepted no byte).
int write_all(int fd, std::string_view bytes);
// Writes all bytes at `offset` without moving the descriptor's offset.
int pwrite_all(int fd, std::string_view bytes, std::uint64_t offset);

int sync_file(int fd);
// fsync of an open directory: makes its entries durable.
int sync_directory(int dir_fd);
// open_directory then sync_directory.
int sync_dir(const std::filesystem::path& dir);

int rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// link(2): a second name for `from`; file systems may refuse (EXDEV, EPERM).
int link_file(const std::filesystem::path& from, const std::filesystem::path& to);
// unlink(2); a missing file is ENOENT, left to the caller to judge.
int remove_file(const std::filesystem::path& path);
int truncate_file(int fd, std::uint64_t length);
// Creates the directory and its missing parents; an existing directory is
// fine. (Not named create_directories: argument-dependent lookup would make
// unqualified calls with a path ambiguous with std::filesystem's.)
int make_directories(const std::filesystem::path& dir);
// As above; with `flush_new` the parent of every directory it made is flushed
// too, so that a file flushed later under them cannot lose its path to a
// power cut.
int make_directories(const std::filesystem::path& dir, bool flush_new);
// stat(2) / lstat(2) / fstat(2).
int stat_path(const std::filesystem::path& path, struct stat& out);
int lstat_path(const std::filesystem::path& path, struct stat& out);
int stat_fd(int fd, struct stat& out);
// Whether `path` names a directory, links followed. A path that does not
// exist, or runs through a file, is simply not one. Any other failure to
// look (a parent without search permission, a link loop, a name too long)
// is returned: a store out of reach must not pass for an absent one.
int probe_directory(const std::filesystem::path& path, bool& is_directory);

// The directory to fsync after changing an entry of `path`: its parent, or "."
// when it has none.
std::filesystem::path parent_dir_or_dot(const std::filesystem::path& path);

// Final path component as UTF-8 (lossy), empty when the path has none.
std::string file_name_utf8(const std::filesystem::path& path);

// What an installed `FaultInjector` fails.
struct FaultPlan {
  FaultPlan() = default;
  FaultPlan(std::uint64_t nth_step, int error_number) : nth(nth_step), error(error_number) {}
  // Fails nothing: `run` runs just before the nth file open.
  static FaultPlan run_before_open(std::uint64_t nth_open, std::function<void()> run) {
    FaultPlan plan;
    plan.nth = nth_open;
    plan.only = Step::kOpen;
    plan.before_nth = std::move(run);
    return plan;
  }

  // Index (from 0) of the step to fail among the steps counted since the
  // injector was installed; counting only steps of kind `only` when set.
  std::uint64_t nth = UINT64_MAX;
  std::optional<Step> only;
  int error = EIO;
  // A failing write first writes the first half of its bytes.
  bool torn_write = false;
  // Every counted step from the nth on fails, as on a dead disk.
  bool sticky = false;
  // When set, the nth step does not fail: this runs just before it (on the
  // thread taking the step), for tests that change the files under a
  // running commit. Its own steps are counted too.
  std::function<void()> before_nth;
  // When set, only the opens of the paths it accepts are counted (no other
  // step is): for a test that acts just before one kind of file is read.
  std::function<bool(const std::filesystem::path&)> only_opening;
};

// Installs `plan` for the whole process for its lifetime; at most one
// injector exists at a time. Meant for tests; steps on other threads count too.
class FaultInjector {
 public:
  explicit FaultInjector(FaultPlan plan = {});
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  // Steps counted so far (all kinds, or only those of `plan.only`).
  std::uint64_t steps() const;
  // True once a step was failed.
  bool fired() const;
  // The step that was failed first, when one was.
  std::optional<Step> failed_step() const;
};

// The entries of `dir` (not "." and ".."), each as `dir / name`, in the order
// the system lists them. The standard directory iterator's error-code form
// ends the process when an allocation inside it fails; here that allocation
// throws std::bad_alloc as any other does. On a failure `ec` holds its errno
// and no entry is returned.
std::vector<std::filesystem::path> directory_entries(const std::filesystem::path& dir,
                                                     std::error_code& ec);

// Removes `path` and, when it is a directory, everything below it, without
// following symbolic links; the first failure is left in `ec` and the rest is
// still tried. (The standard form ends the process when an allocation fails.)
void remove_tree(const std::filesystem::path& path, std::error_code& ec);

}  // namespace base::file
