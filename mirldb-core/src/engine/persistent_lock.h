// Advisory whole-file locks (flock) on the lock files of a store directory.
// Processes sharing a store coordinate only through them:
//
//   .mirldb.lock             exclusive: a writer engine, each checkpoint fold,
//                            cloud pull/sync/restore; shared: each appender
//   .mirldb.checkpoint.lock  exclusive: the one checkpointer of a store
//   .mirldb.intent.lock      exclusive: any exclusive taker waiting for
//                            .mirldb.lock; shared: an appender on its way
//                            to .mirldb.lock
//   .mirldb.sync.lock        exclusive: a cloud restore, from before it
//                            moves a commit pointer until it has recorded
//                            its sync base; a push while it records its own
//
// Attempts never block in the kernel: a held lock is retried every 25 ms
// until the deadline, so a lock that stays held is tried at least once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/locked_file.h"
#include "mirldb-core/src/error.h"

namespace mirldb::engine {

inline constexpr std::string_view kWriterLockFile = ".mirldb.lock";
inline constexpr std::string_view kCheckpointLockFile = ".mirldb.checkpoint.lock";
inline constexpr std::string_view kIntentLockFile = ".mirldb.intent.lock";
inline constexpr std::string_view kSyncLockFile = ".mirldb.sync.lock";
inline constexpr std::string_view kWriterLockTimeoutMessage =
    "another writer holds the mirldb lock";
inline constexpr std::string_view kSharedLockTimeoutMessage =
    "an exclusive writer holds the mirldb lock";
inline constexpr std::string_view kCheckpointLockTimeoutMessage =
    "another process holds the mirldb checkpointer lease";
inline constexpr std::string_view kSyncLockTimeoutMessage =
    "another process holds the mirldb sync lock";

// One open descriptor of a lock file holding an flock. The lock lasts while
// the descriptor is open: destroying (or moving over) the object releases it.
// A process forked from the holder does not hold it. Move-only.
class PersistentLock {
 public:
  // Opens (creating with mode 0666) `path` and takes the lock, exclusive or
  // shared. Fails with InvalidArgument: `timeout_message` as the whole
  // message when the lock is still held at the deadline, "could not acquire
  // writer lock {path}: {os error}" when the file cannot be opened or flock
  // fails otherwise.
  static CoreResult<PersistentLock> acquire_lock(const std::filesystem::path& path, bool shared,
                                                 std::string_view timeout_message,
                                                 double timeout_seconds);

  using Deadline = std::chrono::steady_clock::time_point;
  // As acquire_lock, retrying until `deadline`: no lock when it passes.
  static CoreResult<std::optional<PersistentLock>> acquire_until(const std::filesystem::path& path,
                                                                 bool shared, Deadline deadline);

  int fd() const { return file_.get(); }
  // True while `path` still names the file this lock is held on. A lock
  // file removed or replaced under its holder (the store directory deleted
  // and made anew) no longer keeps anyone else out. A path that cannot be
  // looked at (a directory without search permission) is that error: the
  // lock may well still be held.
  CoreResult<bool> held_at(const std::filesystem::path& path) const;

 private:
  explicit PersistentLock(base::file::LockedFile file) : file_(std::move(file)) {}
  base::file::LockedFile file_;
};

// The store-lock deadline in seconds: MIRLDB_PERSIST_LOCK_TIMEOUT trimmed
// and read as a decimal number; 30 when it is absent, not a number, NaN or
// negative. Infinity, or any number too large for a deadline, waits without
// one.
double lock_timeout_seconds();

// The exclusive writer lock `<dir>/.mirldb.lock` with the store deadline,
// taken through the gate below so that a stream of appends cannot keep it
// out. Creates no directory.
CoreResult<PersistentLock> acquire_dir_writer_lock(const std::filesystem::path& dir);

// `<dir>/.mirldb.lock` taken through the gate `.mirldb.intent.lock`, within
// one store deadline: an exclusive taker holds the gate exclusively while it
// waits, a shared taker passes the gate shared; each lets go of the gate once
// it holds the store lock. Shared holders that keep overlapping would
// otherwise never leave an instant free for an exclusive taker, which polls:
// behind the gate, the appends in progress finish and no new one starts
// until the exclusive taker is in. The exclusive taker lets go of the gate
// for an instant every quarter second, to look for an interrupt holding no
// lock file. Fails with `timeout_message` at the deadline.
CoreResult<PersistentLock> acquire_store_lock_through_gate(const std::filesystem::path& dir,
                                                           bool shared,
                                                           std::string_view timeout_message);

}  // namespace mirldb::engine
