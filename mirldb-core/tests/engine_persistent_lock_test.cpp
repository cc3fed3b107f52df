#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "base/src/interrupt.h"
#include "mirldb-core/src/engine/persistent_lock.h"

namespace mirldb::engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path fresh_dir(const std::string& name) {
  fs::path dir =
      fs::temp_directory_path() / ("mirldb-lock-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A child process that takes the lock, reports it through a pipe, holds it
// for `hold_ms` and exits.
class LockHolder {
 public:
  LockHolder(const fs::path& path, bool shared, int hold_ms) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto lock = PersistentLock::acquire_lock(path, shared, "held", 5.0);
      char status = lock.has_value() ? 'y' : 'n';
      if (::write(fds[1], &status, 1) != 1) ::_exit(2);
      ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
      ::_exit(lock.has_value() ? 0 : 1);
    }
    ::close(fds[1]);
    char status = 0;
    if (::read(fds[0], &status, 1) != 1) status = 0;
    ::close(fds[0]);
    locked_ = status == 'y';
  }
  ~LockHolder() { wait(); }
  bool locked() const { return locked_; }
  int wait() {
    if (pid_ <= 0) return exit_code_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
  int exit_code_ = -1;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(EnginePersistentLock, HeldLockFailsAtTheDeadlineAcrossProcesses) {
  const fs::path dir = fresh_dir("deadline");
  const fs::path path = dir / ".mirldb.lock";
  LockHolder holder(path, /*shared=*/false, /*hold_ms=*/700);
  ASSERT_TRUE(holder.locked());

  const auto start = Clock::now();
  auto lock = PersistentLock::acquire_lock(path, false, kWriterLockTimeoutMessage, 0.2);
  const double waited = seconds_since(start);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), CoreError::invalid_argument("another writer holds the mirldb lock"));
  // Only the lower bound is a property of the lock; how late the failure
  // comes depends on the machine's load.
  EXPECT_GE(waited, 0.2);

  // A time-out of zero still makes one attempt, then fails at once.
  auto once = PersistentLock::acquire_lock(path, true, kSharedLockTimeoutMessage, 0.0);
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error().message, "an exclusive writer holds the mirldb lock");

  // A deadline beyond the holder's exit gets the lock once it is released.
  auto later = PersistentLock::acquire_lock(path, false, kWriterLockTimeoutMessage, 5.0);
  EXPECT_TRUE(later.has_value());
  EXPECT_EQ(holder.wait(), 0);
  fs::remove_all(dir);
}

TEST(EnginePersistentLock, SharedHoldersCoexistAndExcludeWriters) {
  const fs::path dir = fresh_dir("shared");
  const fs::path path = dir / ".mirldb.lock";
  LockHolder reader(path, /*shared=*/true, /*hold_ms=*/600);
  ASSERT_TRUE(reader.locked());
  auto second_reader = PersistentLock::acquire_lock(path, true, kSharedLockTimeoutMessage, 0.0);
  EXPECT_TRUE(second_reader.has_value());
  auto writer = PersistentLock::acquire_lock(path, false, kWriterLockTimeoutMessage, 0.05);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().message, "another writer holds the mirldb lock");
  second_reader = base::fail(CoreError::internal("released"));
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_TRUE(
      PersistentLock::acquire_lock(path, false, kWriterLockTimeoutMessage, 0.0).has_value());
  fs::remove_all(dir);
}

TEST(EnginePersistentLock, ReleasedWhenDestroyedAndCreatesTheFile) {
  const fs::path dir = fresh_dir("release");
  const fs::path path = dir / kCheckpointLockFile;
  {
    auto lock = PersistentLock::acquire_lock(path, false, kCheckpointLockTimeoutMessage, 0.0);
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(fs::is_regular_file(path));
    // Another descriptor in this process is refused as well: flock locks
    // belong to the open file, not the process.
    auto again = PersistentLock::acquire_lock(path, false, kCheckpointLockTimeoutMessage, 0.0);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "another process holds the mirldb checkpointer lease");
  }
  EXPECT_TRUE(PersistentLock::acquire_lock(path, false, kCheckpointLockTimeoutMessage, 0.0));
  fs::remove_all(dir);
}

TEST(EnginePersistentLock, UnopenableLockFileIsRefusedWithoutRetry) {
  const fs::path missing = fresh_dir("missing") / "no-such-dir" / ".mirldb.lock";
  // With an hour's deadline, a retry would hang this test instead of failing it
  // on a clock that a loaded machine can break.
  auto lock = PersistentLock::acquire_lock(missing, false, kWriterLockTimeoutMessage, 3600.0);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().code, CoreErrorCode::InvalidArgument);
  EXPECT_EQ(lock.error().message,
            "could not acquire writer lock " + missing.string() + ": No such file or directory");
  fs::remove_all(missing.parent_path().parent_path());
}

class ScopedEnv {
 public:
  explicit ScopedEnv(const char* value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    if (value) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "MIRLDB_PERSIST_LOCK_TIMEOUT";
  std::optional<std::string> old_;
};

// The directory writer lock takes its deadline from the environment.
TEST(EnginePersistentLock, DirectoryWriterLockWaitsForTheEnvironmentDeadline) {
  const fs::path dir = fresh_dir("dirlock");
  LockHolder holder(dir / ".mirldb.lock", /*shared=*/false, /*hold_ms=*/800);
  ASSERT_TRUE(holder.locked());
  {
    ScopedEnv env(" 0.15 ");
    const auto start = Clock::now();
    auto lock = acquire_dir_writer_lock(dir);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), CoreError::invalid_argument("another writer holds the mirldb lock"));
    EXPECT_GE(seconds_since(start), 0.15);
  }
  EXPECT_EQ(holder.wait(), 0);
  ScopedEnv env("0");
  EXPECT_TRUE(acquire_dir_writer_lock(dir).has_value());
  // No directory is created for the lock.
  EXPECT_FALSE(acquire_dir_writer_lock(dir / "missing").has_value());
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

TEST(EnginePersistentLock, TimeoutFromTheEnvironment) {
  struct Case {
    const char* value;
    double seconds;
  };
  constexpr double kNever = std::numeric_limits<double>::infinity();
  const Case kCases[] = {
      {nullptr, 30.0}, {"0", 0.0},     {" 2.5\t", 2.5}, {"1e-1", 0.1}, {"+3", 3.0},
      {"abc", 30.0},   {"-1", 30.0},   {"nan", 30.0},   {"", 30.0},    {"0x10", 30.0},
      {"1.5s", 30.0},  {"-0", 0.0},    {"2e9", 2e9},
      // Past the double's range: as strtod rounds, towards zero or to no
      // deadline at all.
      {"inf", kNever}, {"1e400", kNever}, {"1e-400", 0.0}, {"-1e-400", 0.0}, {"-1e400", 30.0},
  };
  for (const Case& c : kCases) {
    ScopedEnv env(c.value);
    EXPECT_DOUBLE_EQ(lock_timeout_seconds(), c.seconds) << (c.value ? c.value : "(unset)");
  }
}

// A time-out too long for a deadline waits without one, until the lock is
// let go.
TEST(PersistentLockTest, AWaitWithoutDeadlineEndsWhenTheHolderLetsGo) {
  for (const double seconds : {std::numeric_limits<double>::infinity(), 1e12}) {
    const fs::path dir = fresh_dir("no-deadline");
    LockHolder holder(dir / "lock", /*shared=*/false, 300);
    ASSERT_TRUE(holder.locked());
    auto lock = PersistentLock::acquire_lock(dir / "lock", /*shared=*/false, "held", seconds);
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(holder.wait(), 0);
    fs::remove_all(dir);
  }
}

// The program's interrupt (its user's Ctrl-C) ends a wait between two
// attempts, long before its deadline.
TEST(PersistentLockTest, AnInterruptEndsTheWaitBetweenAttempts) {
  const fs::path dir = fresh_dir("interrupt");
  LockHolder holder(dir / "lock", /*shared=*/false, 300);
  ASSERT_TRUE(holder.locked());
  static std::atomic<int> asked{0};
  base::interrupt::install([] { return ++asked == 3; });
  auto lock = PersistentLock::acquire_lock(dir / "lock", false, "held", 600.0);
  base::interrupt::install(nullptr);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), CoreError::invalid_argument("interrupted while waiting for the lock " +
                                                      (dir / "lock").string()));
  EXPECT_EQ(asked.load(), 3);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirldb::engine
