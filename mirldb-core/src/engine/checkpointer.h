// The checkpointer: the one process per store that folds the records
// appenders log into new committed generations, so they become part of the
// index (and visible to readers after a refresh) without a writer reopening
// the store.
//
// It holds the lease `.mirldb.checkpoint.lock` for its whole life and keeps a
// warm writable engine of the store between checkpoints, but no store lock:
// each checkpoint takes `.mirldb.lock` exclusively for its own span only, so
// appenders run freely in between. When another writer committed meanwhile
// (the committed-root tokens moved), or the previous checkpoint failed half
// way, the warm engine is reopened from disk before folding.
//
// Thread-safety: none; one thread uses a checkpointer at a time.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/persistent_lock.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine {

class CoreCheckpointer {
 public:
  // Refuses read-only options, generation commit mode and a missing
  // directory, takes the lease, then opens the warm engine (folding what the
  // logs already hold).
  static CoreResult<CoreCheckpointer> open(const CoreOpenOptions& options);

  // Folds every index's log tail above its applied LSN into a new commit and
  // removes the folded logs. Returns the number of records folded, those a
  // stale warm engine's reload applied included; 0 when nothing was appended
  // (then nothing is committed).
  CoreResult<std::uint64_t> checkpoint();

  // The warm engine under `.mirldb.lock` taken exclusively for the open only.
  static CoreResult<CoreEngine> open_warm(const CoreOpenOptions& options,
                                          const std::filesystem::path& path);
  // The writable open under the store lock the caller took, which the open
  // checks as its own and releases once it replayed and committed what the
  // logs hold.
  static CoreResult<CoreEngine> reload_warm_under_lock(const CoreOpenOptions& options,
                                                       PersistentLock store_lock);

  const CoreOpenOptions& options() const { return options_; }
  const std::filesystem::path& path() const { return path_; }
  const CoreEngine& warm() const { return warm_; }
  const std::map<std::string, std::string>& committed_tokens() const { return committed_tokens_; }
  bool reload_pending() const { return reload_pending_; }

 private:
  CoreCheckpointer(CoreOpenOptions options, std::filesystem::path path, PersistentLock lease,
                   CoreEngine warm, std::map<std::string, std::string> tokens);

  // The records a writable open of the store would re-apply now: in each
  // index key's log, those without an LSN or at or above the committed
  // generation. Read under the exclusive store lock, just before a reload.
  CoreResult<std::uint64_t> records_a_reload_applies() const;

  // Declared first so that it is released last: the warm engine is dropped
  // before another checkpointer may take over.
  PersistentLock lease_;
  CoreOpenOptions options_;
  std::filesystem::path path_;
  CoreEngine warm_;
  std::map<std::string, std::string> committed_tokens_;
  bool reload_pending_ = false;
  // A fork's child holds no lease (the lock stays the parent's).
  pid_t owner_pid_ = ::getpid();
};

}  // namespace mirldb::engine
