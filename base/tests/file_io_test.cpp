/*
 * Tests the file calls against real files in a temporary directory: commits with a failure
 * injected at a chosen step, whole-file reads, listing and removal, refusal of anything but
 * regular files, and a lock held across a fork. The calls under test mostly return an error
 * number, 0 for success, and the checks compare that number. A FaultInjector acts on the calls
 * made while it lives, so tests prepare their files before it and often close its scope before
 * reading results back. The TempDir comes first in a test, so it is destroyed after the
 * descriptors and injectors declared below it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/file_io.h"
#include "base/src/locked_file.h"
#include "base/src/pool.h"
#include "base/src/sha256.h"

namespace base::file {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so it needs a mutable buffer; path_ copies the
    // result before the buffer goes away.
    std::string pattern = (fs::temp_directory_path() / "base-file-io-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code form keeps a failed clean-up from throwing out of a destructor, which would
    // end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(std::string_view name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates, writes, syncs and renames a file: the steps of a small commit.
int small_commit(const fs::path& dir) {
  FileDescriptor fd;
  // Every step returns its error at once, so a failure injected at step n stops the commit there
  // and comes back unchanged.
  if (int err = make_directories(dir / "sub"); err != 0) return err;
  if (int err = open_file(dir / "sub/f.tmp", kWriteCreateTruncate, fd); err != 0) return err;
  if (int err = write_all(fd.get(), "payload"); err != 0) return err;
  if (int err = sync_file(fd.get()); err != 0) return err;
  // The close comes before the rename and is not among the seven counted steps.
  fd.reset();
  if (int err = rename_file(dir / "sub/f.tmp", dir / "sub/f"); err != 0) return err;
  // Syncing the file does not make its new name durable; the directory needs its own sync. This
  // call accounts for the last two steps, an open and an fsync.
  return sync_dir(dir / "sub");
}

TEST(FaultInjector, FailsEachStepOfACommitInTurn) {
  TempDir dir;
  std::uint64_t steps = 0;
  {
    // Without a plan the injector fails nothing and only counts.
    FaultInjector counter;
    ASSERT_EQ(small_commit(dir.path()), 0);
    steps = counter.steps();
    EXPECT_FALSE(counter.fired());
  }
  // mkdir, open, write, fsync, rename, open of the directory, fsync_dir.
  ASSERT_EQ(steps, 7u);
  const Step expected[] = {Step::kMkdir,  Step::kOpen, Step::kWrite,   Step::kFsync,
                           Step::kRename, Step::kOpen, Step::kFsyncDir};
  // Step numbers start at 0: with nth = 2 the mkdir and the open pass and the write fails,
  // matching expected[2]. The directory is left from the counting run, yet round 0 still expects a
  // mkdir step, so make_directories must count one even when there is nothing to create.
  for (std::uint64_t nth = 0; nth < steps; ++nth) {
    // A new injector each round starts the count again at 0.
    FaultInjector fault(FaultPlan(nth, ENOSPC));
    EXPECT_EQ(small_commit(dir.path()), ENOSPC) << nth;
    EXPECT_EQ(fault.failed_step(), expected[nth]) << nth;
  }
  // Without an injector the same commit succeeds again.
  EXPECT_EQ(small_commit(dir.path()), 0);
}

TEST(FaultInjector, NamedStepTornWriteAndSticky) {
  TempDir dir;
  FileDescriptor fd;
  // Opened before the injector exists, so this open is not counted. Append mode puts each later
  // write after whatever the torn one left.
  ASSERT_EQ(open_file(dir / "f", kAppendCreate, fd), 0);
  {
    // The second write fails after landing half of its bytes.
    FaultPlan plan(1, EIO);
    // With `only` set, other kinds of step neither fail nor move the count, so number 1 is the
    // second write although a sync stands between the two.
    plan.only = Step::kWrite;
    plan.torn_write = true;
    FaultInjector fault(plan);
    EXPECT_EQ(write_all(fd.get(), "abcd"), 0);
    EXPECT_EQ(sync_file(fd.get()), 0);  // not counted
    EXPECT_EQ(write_all(fd.get(), "efgh"), EIO);
    // The plan is not sticky: having fired once, it lets the next write through.
    EXPECT_EQ(write_all(fd.get(), "ijkl"), 0);
    EXPECT_EQ(fault.steps(), 3u);
  }
  std::string content;
  ASSERT_EQ(read_whole_file(dir / "f", content), 0);
  // "abcd" whole, "ef" from the torn "efgh", then "ijkl".
  EXPECT_EQ(content, "abcdefijkl");

  // No `only` here, so any kind of step counts: sync 0 passes and sync 1 fails. Being sticky, the
  // plan then fails the write and the removal too.
  FaultPlan dead_disk(1, EROFS);
  dead_disk.sticky = true;
  FaultInjector dead(dead_disk);
  EXPECT_EQ(sync_file(fd.get()), 0);
  EXPECT_EQ(sync_file(fd.get()), EROFS);
  EXPECT_EQ(write_all(fd.get(), "x"), EROFS);
  EXPECT_EQ(remove_file(dir / "f"), EROFS);
}

TEST(FileIo, ReadsAndPositionalIo) {
  TempDir dir;
  FileDescriptor fd;
  ASSERT_EQ(open_file(dir / "f", O_RDWR | O_CREAT, fd), 0);
  ASSERT_EQ(write_all(fd.get(), "0123456789"), 0);
  ASSERT_EQ(pwrite_all(fd.get(), "ab", 3), 0);
  char buffer[16];
  std::size_t got = 0;
  // The file now holds "012ab56789". Asking for 16 bytes from offset 2 meets the end after 8,
  // which is success; `got` alone tells how many bytes of the buffer are filled.
  ASSERT_EQ(pread_full(fd.get(), buffer, sizeof buffer, 2, got), 0);
  EXPECT_EQ(std::string(buffer, got), "2ab56789");
  ASSERT_EQ(truncate_file(fd.get(), 4), 0);
  struct stat st {};
  ASSERT_EQ(stat_fd(fd.get(), st), 0);
  EXPECT_EQ(st.st_size, 4);
  std::string content;
  EXPECT_EQ(read_whole_file(dir / "missing", content), ENOENT);
  EXPECT_EQ(remove_file(dir / "missing"), ENOENT);
  EXPECT_EQ(sync_dir(dir / "missing"), ENOENT);
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory (os error 2)");
  // A bare name has an empty parent path, which could not be opened as a directory.
  EXPECT_EQ(parent_dir_or_dot("file"), fs::path("."));
  // The byte FF can never occur in UTF-8, so it becomes the three bytes of U+FFFD.
  EXPECT_EQ(file_name_utf8("a/b\xFF"), "b\xEF\xBF\xBD");
}

FaultPlan first_read_fails() {
  FaultPlan plan;
  plan.nth = 0;
  // Only reads count, so the open that precedes them passes and number 0 is the first read.
  plan.only = Step::kRead;
  plan.error = EIO;
  return plan;
}

// Writes `size` bytes of a pattern that repeats rarely to `path`; returns them.
std::string write_pattern(const fs::path& path, std::size_t size) {
  std::string bytes(size, '\0');
  // The product alone repeats every 256 bytes; the quotient shifts the pattern by one every 4099.
  // Bytes 0 and 8192 would both be 0 by the product, but come out as 0 and 1, so misplaced pieces
  // show up.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 4099);
  FileDescriptor fd;
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
  // string does not allow.
  EXPECT_EQ(open_file(path, kWriteCreateTruncate, fd), 0);
  EXPECT_EQ(write_all(fd.get(), bytes), 0);
  return bytes;
}

TEST(FileIo, ReadWholeFileParallelReadsWhatTheSequentialReadReads) {
  TempDir dir;
  // Sizes around the pieces read side by side.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4} << 20,
                           (std::size_t{9} << 20) + 123}) {
    const std::string bytes = write_pattern(dir / "f", size);
    FileBytes read;
    ASSERT_EQ(read_whole_file_parallel(dir / "f", read), 0);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of bytes.
    EXPECT_TRUE(read.view() == bytes) << size;
  }
  FileBytes missing;
  EXPECT_EQ(read_whole_file_parallel(dir / "missing", missing), ENOENT);

  // The same steps as the sequential read, so that fault plans count alike.
  std::uint64_t sequential_steps = 0;
  {
    FaultInjector counter;
    std::string content;
    ASSERT_EQ(read_whole_file(dir / "f", content), 0);
    sequential_steps = counter.steps();
  }
  {
    FaultInjector counter;
    FileBytes read;
    ASSERT_EQ(read_whole_file_parallel(dir / "f", read), 0);
    // The file is still the largest of the sizes above, so the counts must agree even where the
    // read is split into pieces.
    EXPECT_EQ(counter.steps(), sequential_steps);
  }
  FaultInjector fault(first_read_fails());
  FileBytes read;
  EXPECT_EQ(read_whole_file_parallel(dir / "f", read), EIO);
}

// Collects what a read hands on in order; the first piece it takes may grow
// the file, as a writer appending beside the read would.
struct Collected final : InOrderSink {
  std::string taken;
  int restarts = 0;
  std::function<void()> on_first_take;
  void take(std::string_view bytes) override {
    // The exchange empties the member before calling what it held, so the file grows once, even if
    // a restart leads to another first piece.
    if (on_first_take) std::exchange(on_first_take, nullptr)();
    taken.append(bytes);
  }
  // After a restart the bytes come again from the beginning, so those already taken must go or
  // they would appear twice.
  void restart() override {
    taken.clear();
    ++restarts;
  }
};

// The in-order sink and the continuation see exactly the bytes read, however
// the pieces and the in-order task meet: with one worker or many, and when
// the file grows while it is read (a restart then starts the sink over).
TEST(FileIo, ReadInPiecesHandsOnExactlyTheBytesRead) {
  TempDir dir;
  const std::size_t default_size = base::pool::size();
  for (std::size_t workers : {std::size_t{1}, default_size}) {
    base::pool::set_size(workers);
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, (std::size_t{13} << 20) + 7}) {
      for (bool grows : {false, true}) {
        // Truncates and rewrites the file, which also drops a "tail" left by the round before.
        const std::string bytes = write_pattern(dir / "f", size);
        Collected sink;
        if (grows) {
          sink.on_first_take = [&] {
            // Runs in the middle of the read and appends through a descriptor of its own, so the
            // reader's file offset is not touched.
            FileDescriptor append;
            ASSERT_EQ(open_file(dir / "f", kAppendCreate, append), 0);
            ASSERT_EQ(write_all(append.get(), "tail"), 0);
          };
        }
        std::string once;
        int once_calls = 0;
        FileBytes read;
        ASSERT_EQ(read_whole_file_parallel(dir / "f", read, &sink,
                                           [&](std::string_view all) {
                                             once.assign(all);
                                             ++once_calls;
                                           }),
                  0);
        const std::string label = std::to_string(workers) + " workers, " +
                                  std::to_string(size) + " bytes, grows " + std::to_string(grows);
        EXPECT_EQ(once_calls, 1) << label;
        EXPECT_TRUE(once == read.view()) << label;
        EXPECT_TRUE(sink.taken == read.view()) << label;
        // Grown before the read ended or after it: either whole file stands.
        EXPECT_TRUE(read.view() == bytes || read.view() == bytes + "tail") << label;
        Sha256Stream digest;
        // Reads into the same FileBytes again, so the digest is checked against this second read,
        // which may include a tail the first one missed.
        ASSERT_EQ(read_whole_file_parallel(dir / "f", read, &digest, nullptr), 0);
        EXPECT_EQ(digest.hex(), sha256_bytes_hex(read.view())) << label;
      }
    }
  }
  base::pool::set_size(0);

  // A failed read reports its errno whatever the sink took.
  FaultInjector fault(first_read_fails());
  Collected sink;
  FileBytes read;
  EXPECT_EQ(read_whole_file_parallel(dir / "f", read, &sink, nullptr), EIO);
}

}  // namespace
// A store's own files are regular files inside it: a pipe must not hold the
// open or the read, a device must not be read without end, and a symbolic
// link must not be followed, least of all to create a file somewhere else.
TEST(FileIo, DirectoryEntriesListEachNameOnceAndReportAFailure) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "a") << "x";
  std::ofstream(dir / ".hidden") << "x";
  // A link to nothing is still a name in the directory and must be listed; following it would lose
  // it or report an error.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  std::error_code ec;
  std::vector<fs::path> entries = directory_entries(dir.path(), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<fs::path>{dir / ".hidden", dir / "a", dir / "dangling",
                                            dir / "sub"}));
  EXPECT_TRUE(directory_entries(dir / "sub", ec).empty());
  EXPECT_FALSE(ec);
  // One name does not exist and the other is a regular file. Both give an empty list, as the empty
  // directory does, so only `ec` tells failure from emptiness.
  for (const char* missing : {"absent", "a"}) {
    EXPECT_TRUE(directory_entries(dir / missing, ec).empty());
    EXPECT_TRUE(ec) << missing;
  }
}

TEST(FileIo, ProbeDirectoryTellsAbsentFromOutOfReach) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "file") << "x";
  fs::create_directory_symlink(dir / "sub", dir / "to-sub");
  // A link to itself can never be resolved, which gives ELOOP.
  fs::create_symlink(dir / "loop", dir / "loop");
  const struct {
    const char* name;
    int error;
    bool is_directory;
  } kCases[] = {
      {"sub", 0, true},
      {"to-sub", 0, true},
      {"file", 0, false},
      {"missing", 0, false},
      {"file/below", 0, false},  // ENOTDIR: runs through a file
      {"loop", ELOOP, false},
      {"loop/below", ELOOP, false},
  };
  for (const auto& c : kCases) {
    // Starts as the opposite of the expected answer, so a probe that leaves it unwritten fails the
    // check, in the error cases too.
    bool is_directory = !c.is_directory;
    EXPECT_EQ(probe_directory(dir / c.name, is_directory), c.error) << c.name;
    EXPECT_EQ(is_directory, c.is_directory) << c.name;
  }
}

TEST(FileIo, RemoveTreeRemovesEverythingBelowWithoutFollowingLinks) {
  TempDir dir;
  TempDir outside;
  std::ofstream(outside / "kept") << "x";
  fs::create_directories(dir / "tree/deep/deeper");
  std::ofstream(dir / "tree/deep/deeper/file") << "x";
  std::ofstream(dir / "tree/file") << "x";
  // Were this link followed, "kept" in the other directory would be deleted.
  fs::create_directory_symlink(outside.path(), dir / "tree/link");
  std::error_code ec;
  remove_tree(dir / "tree", ec);
  EXPECT_FALSE(ec) << ec.message();
  // symlink_status looks at the name itself, so a link left behind would count as existing even
  // with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_TRUE(fs::exists(outside / "kept"));
  // A link itself is removed, not what it names; a missing path is no error.
  fs::create_directory_symlink(outside.path(), dir / "link");
  remove_tree(dir / "link", ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(outside / "kept"));
  remove_tree(dir / "absent", ec);
  EXPECT_FALSE(ec);
}

TEST(FileIo, OnlyRegularFilesAreOpenedAsOwnFiles) {
  TempDir dir;
  // Nobody holds the other end of this pipe, so a plain blocking open of it would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  {
    FileDescriptor fd;
    ASSERT_EQ(open_file(dir / "regular", kWriteCreateTruncate, fd), 0);
    ASSERT_EQ(write_all(fd.get(), "bytes"), 0);
  }
  fs::create_directory(dir / "directory");
  fs::create_symlink(dir / "regular", dir / "link");
  fs::create_symlink(dir / "elsewhere", dir / "dangling");
  fs::create_symlink("/dev/zero", dir / "zero");
  // A pipe or a link gives kNotRegularFile whatever the flags, while a directory gives EISDIR.
  const struct {
    const char* name;
    int flags;
    int error;
  } cases[] = {
      {"regular", kReadOnly, 0},
      {"regular", O_RDWR | O_CREAT, 0},
      {"pipe", kReadOnly, kNotRegularFile},
      {"pipe", O_WRONLY, kNotRegularFile},
      {"pipe", kAppendCreate, kNotRegularFile},
      {"directory", kReadOnly, EISDIR},
      {"link", kReadOnly, kNotRegularFile},
      {"dangling", O_RDWR | O_CREAT, kNotRegularFile},
      {"dangling", kWriteCreateTruncate, kNotRegularFile},
      {"zero", kReadOnly, kNotRegularFile},
  };
  for (const auto& c : cases) {
    FileDescriptor fd;
    EXPECT_EQ(open_regular_file(dir / c.name, c.flags, fd), c.error) << c.name;
    EXPECT_EQ(fd.valid(), c.error == 0) << c.name;
    if (c.error == 0) {
      // However the open avoids waiting on a pipe, the descriptor handed back must be an ordinary
      // blocking one.
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << c.name;
    }
  }
  // Opening a dangling link with O_CREAT normally creates its target, so the refusal must come
  // before anything is created.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  std::string text;
  EXPECT_EQ(read_whole_file(dir / "pipe", text), kNotRegularFile);
  EXPECT_EQ(read_whole_file(dir / "zero", text), kNotRegularFile);
  EXPECT_EQ(read_whole_file(dir / "regular", text), 0);
  EXPECT_EQ(text, "bytes");
  FileBytes bytes;
  EXPECT_EQ(read_whole_file_parallel(dir / "link", bytes), kNotRegularFile);
  EXPECT_EQ(errno_text(kNotRegularFile), "not a regular file");
}

// A temporary file is created anew whatever stands under its name: a write
// through a leftover link would land in a file outside the store.
TEST(FileIo, FreshFileNeverWritesThroughWhatStoodUnderItsName) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  // Puts one kind of obstacle at `at`; "nothing" matches no branch and leaves the name free.
  const auto plant = [&](const fs::path& at, std::string_view kind) {
    if (kind == "leftover") {
      std::ofstream(at) << "half a write";
    } else if (kind == "symlink") {
      fs::create_symlink(outside, at);
    } else if (kind == "dangling symlink") {
      fs::create_symlink(dir / "nowhere", at);
    } else if (kind == "hard link") {
      fs::create_hard_link(outside, at);
    } else if (kind == "pipe") {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    }
  };
  for (const std::string_view kind :
       {"nothing", "leftover", "symlink", "dangling symlink", "hard link", "pipe"}) {
    SCOPED_TRACE(kind);
    std::ofstream(outside) << "keep";
    const fs::path temp = dir / "f.tmp";
    plant(temp, kind);
    FileDescriptor fd;
    ASSERT_EQ(create_fresh_file(temp, fd), 0);
    ASSERT_EQ(write_all(fd.get(), "new"), 0);
    fd.reset();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp)));
    // A count of 2 would mean the name still shares its file with `outside`, where truncating in
    // place would have wiped "keep".
    EXPECT_EQ(fs::hard_link_count(temp), 1u);
    std::string text;
    ASSERT_EQ(read_whole_file(temp, text), 0);
    EXPECT_EQ(text, "new");
    ASSERT_EQ(read_whole_file(outside, text), 0);
    EXPECT_EQ(text, "keep");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // Frees the name, since the next round could not create its link or pipe over an existing
    // entry.
    fs::remove(temp);
  }
  fs::create_directory(dir / "d.tmp");
  FileDescriptor fd;
  // A directory under the name is reported and left standing, not cleared away like the other
  // leftovers.
  EXPECT_EQ(create_fresh_file(dir / "d.tmp", fd), EISDIR);
  EXPECT_TRUE(fs::is_directory(dir / "d.tmp"));
}

// A fork's child keeps a descriptor under each LockedFile's number, but not
// the lock file's: the lock stays with the parent alone, held.
TEST(LockedFileTest, AForkedChildKeepsNeitherTheLockNorItsRelease) {
  TempDir dir;
  LockedFile held;
  ASSERT_EQ(LockedFile::open(dir / "lock", O_RDWR | O_CREAT, held), 0);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  struct stat lock_file {};
  ASSERT_EQ(::fstat(held.get(), &lock_file), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status. It leaves by _exit, which skips destructors:
  // TempDir's would delete the directory the parent is still using.
  if (child == 0) {
    struct stat kept {};
    // The number must still be open in the child but refer to another file, which the differing
    // inode shows.
    const bool other_file = ::fstat(held.get(), &kept) == 0 && kept.st_ino != lock_file.st_ino;
    FileDescriptor again;
    // flock locks belong to an open file description, so a fresh open conflicts with the parent's
    // lock instead of sharing it.
    const bool still_locked = open_file(dir / "lock", O_RDWR, again) == 0 &&
                              ::flock(again.get(), LOCK_EX | LOCK_NB) != 0 &&
                              errno == EWOULDBLOCK;
    // Releasing in the child must not unlock the file for the parent, which checks this after the
    // child has exited.
    held.reset();
    ::_exit(other_file && still_locked ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  FileDescriptor other;
  ASSERT_EQ(open_file(dir / "lock", O_RDWR, other), 0);
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  // Once the parent lets go, the same attempt succeeds, so the earlier refusal came from this
  // lock.
  held.reset();
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

}  // namespace base::file
