#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/src/file_io.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage {
namespace {

namespace fs = std::filesystem;
using base::file::parent_dir_or_dot;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

TEST(WriteBytesAtomic, CreatesDirectoryChainAndReplaces) {
  ScratchDir dir;
  const fs::path target = dir / "a/b/c/file.bin";
  for (bool durable : {false, true}) {
    ASSERT_TRUE(write_bytes_atomic(target, "first", durable));
    EXPECT_EQ(read_file(target), "first");
    ASSERT_TRUE(write_bytes_atomic(target, "second, longer", durable));
    EXPECT_EQ(read_file(target), "second, longer");
    EXPECT_FALSE(fs::exists(dir / "a/b/c/file.bin.tmp"));
  }
}

// What stands under the temporary name is replaced, never written through:
// a leftover of an interrupted write, or a link to a file outside the store.
TEST(WriteBytesAtomic, LeftoverTempFileIsReplaced) {
  for (const std::string_view kind : {"leftover", "symlink", "hard link"}) {
    SCOPED_TRACE(kind);
    ScratchDir dir;
    const fs::path outside = dir / "outside";
    write_file(outside, std::string(1000, 'x'));
    if (kind == "leftover") write_file(dir / "f.tmp", std::string(1000, 'x'));
    if (kind == "symlink") fs::create_symlink(outside, dir / "f.tmp");
    if (kind == "hard link") fs::create_hard_link(outside, dir / "f.tmp");
    ASSERT_TRUE(write_bytes_atomic(dir / "f", "new", false));
    EXPECT_EQ(read_file(dir / "f"), "new");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "f.tmp")));
    EXPECT_EQ(read_file(outside), std::string(1000, 'x'));
  }
}

TEST(WriteBytesAtomic, FailedStepsKeepTheOldTarget) {
  ScratchDir dir;
  // The temporary file cannot be created: its name is taken by a directory.
  write_file(dir / "f", "old");
  fs::create_directory(dir / "f.tmp");
  auto no_temp = write_bytes_atomic(dir / "f", "new", true);
  ASSERT_FALSE(no_temp);
  EXPECT_EQ(no_temp.error().code, CoreErrorCode::CorruptStore);
  EXPECT_EQ(no_temp.error().message.rfind("could not create temp file: ", 0), 0u);
  EXPECT_EQ(read_file(dir / "f"), "old");

  // The rename fails: the target is a non-empty directory. The temporary
  // file stays behind.
  fs::create_directories(dir / "d/child");
  auto no_rename = write_bytes_atomic(dir / "d", "new", false);
  ASSERT_FALSE(no_rename);
  EXPECT_EQ(no_rename.error().message.rfind("could not replace " + (dir / "d").string() + ": ", 0),
            0u)
      << no_rename.error().message;
  EXPECT_EQ(read_file(dir / "d.tmp"), "new");
  EXPECT_TRUE(fs::is_directory(dir / "d/child"));

  // The parent cannot be created: a file stands in its place.
  write_file(dir / "plain", "x");
  auto no_parent = write_bytes_atomic(dir / "plain/f", "new", false);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message.rfind("could not create directory ", 0), 0u);
}

// The write fails midway (the file size limit is hit in a child process):
// the old target is intact and the partial temporary file remains.
TEST(WriteBytesAtomic, FailedWriteKeepsTheOldTarget) {
  ScratchDir dir;
  write_file(dir / "f", "old content");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result = write_bytes_atomic(dir / "f", std::string(100000, 'n'), true);
    const bool ok = !result && result.error().message.rfind("could not write temp file: ", 0) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir / "f"), "old content");
  EXPECT_EQ(fs::file_size(dir / "f.tmp"), 4096u);
}

// A writer killed at an arbitrary moment while it replaces a file over and
// over leaves one whole version, never a mix or a truncated file.
TEST(WriteBytesAtomic, KilledWriterLeavesOldOrNewContent) {
  ScratchDir dir;
  const fs::path target = dir / "f";
  const std::string version_a(300000, 'a');
  const std::string version_b(700000, 'b');
  ASSERT_TRUE(write_bytes_atomic(target, version_a, false));
  std::mt19937 rng(1234);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        // Only fsync every few rounds to keep the loop fast.
        if (!write_bytes_atomic(target, (i % 2) ? version_a : version_b, i % 8 == 0)) ::_exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed before the kill";
    const std::string seen = read_file(target);
    EXPECT_TRUE(seen == version_a || seen == version_b) << "round " << round << " size "
                                                        << seen.size();
  }
}

TEST(FsyncDir, ExistingDirectorySucceedsMissingOneFails) {
  ScratchDir dir;
  EXPECT_TRUE(fsync_dir(dir.path()));
  // Asked to make an entry durable, a directory that cannot be opened is a
  // failure, never a silent success.
  auto missing = fsync_dir(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, CoreErrorCode::CorruptStore);
  EXPECT_EQ(missing.error().message.rfind("could not open directory ", 0), 0u);
  EXPECT_EQ(parent_dir_or_dot("file"), fs::path("."));
  EXPECT_EQ(parent_dir_or_dot("a/file"), fs::path("a"));
}

// Every step of a durable replacement, failed in turn, reports CorruptStore
// and leaves the old content in place.
TEST(WriteBytesAtomic, EveryFailedStepKeepsTheOldTarget) {
  ScratchDir dir;
  const fs::path target = dir / "m/file";
  ASSERT_TRUE(write_bytes_atomic(target, "old", true));
  std::uint64_t steps = 0;
  {
    base::file::FaultInjector counter;
    ASSERT_TRUE(write_bytes_atomic(target, "new", true));
    steps = counter.steps();
  }
  ASSERT_TRUE(write_bytes_atomic(target, "old", true));
  ASSERT_GE(steps, 6u);
  for (std::uint64_t nth = 0; nth < steps; ++nth) {
    std::optional<base::file::Step> step;
    {
      base::file::FaultInjector fault(base::file::FaultPlan(nth, EIO));
      auto result = write_bytes_atomic(target, "new", true);
      ASSERT_FALSE(result) << nth;
      EXPECT_EQ(result.error().code, CoreErrorCode::CorruptStore);
      step = fault.failed_step();
    }
    ASSERT_TRUE(step);
    // Past the rename the new content is in place; only its durability is
    // unknown (the directory's open or fsync failed).
    const bool renamed = nth + 2 >= steps;
    EXPECT_EQ(read_file(target), renamed ? "new" : "old")
        << nth << " " << base::file::step_name(*step);
    ASSERT_TRUE(write_bytes_atomic(target, "old", false));
  }
}

}  // namespace
}  // namespace mirldb::storage
