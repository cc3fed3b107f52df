#include "mirldb-core/src/engine/checkpointer.h"

#include <system_error>
#include <utility>
#include <vector>

#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/engine/store_path.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/wal_reader.h"

namespace mirldb::engine {

namespace fs = std::filesystem;
namespace wal = storage::wal;

namespace {

CoreError invalid(std::string message) { return CoreError::invalid_argument(std::move(message)); }

}  // namespace

CoreCheckpointer::CoreCheckpointer(CoreOpenOptions options, fs::path path, PersistentLock lease,
                                   CoreEngine warm, std::map<std::string, std::string> tokens)
    : lease_(std::move(lease)),
      options_(std::move(options)),
      path_(std::move(path)),
      warm_(std::move(warm)),
      committed_tokens_(std::move(tokens)) {}

CoreResult<CoreEngine> CoreCheckpointer::reload_warm_under_lock(const CoreOpenOptions& options,
                                                                PersistentLock store_lock) {
  CoreResult<CoreEngine> warm = CoreEngine::open_holding(options, std::move(store_lock));
  if (warm && warm->persistence) warm->persistence->writer_lock.reset();
  return warm;
}

CoreResult<CoreEngine> CoreCheckpointer::open_warm(const CoreOpenOptions& options,
                                                   const fs::path& path) {
  ASSIGN_OR_RETURN(PersistentLock store_lock, acquire_dir_writer_lock(path));
  return reload_warm_under_lock(options, std::move(store_lock));
}

CoreResult<CoreCheckpointer> CoreCheckpointer::open(const CoreOpenOptions& options) {
  if (options.read_only) return base::fail(invalid("checkpointer requires a writable open"));
  if (options.commit_mode != "wal") {
    return base::fail(
        invalid("checkpointer requires wal commit mode; generation mode keeps no WAL to fold"));
  }
  if (options.path.find('\0') != std::string::npos) {
    return base::fail(invalid("store path must not contain a NUL byte"));
  }
  ASSIGN_OR_RETURN(const bool exists, store_directory_exists(options.path));
  if (options.path.empty() || !exists) return base::fail(invalid("checkpoint path does not exist"));
  std::error_code ec;
  // Absolute, like the warm engine's own path: the lock files and logs stay
  // those of this store whatever the working directory becomes.
  fs::path path = fs::absolute(fs::path(options.path), ec);
  if (ec) return base::fail(CoreError::internal("persistent engine I/O failed: " + ec.message()));
  CoreOpenOptions kept = options;
  kept.path = path.string();

  ASSIGN_OR_RETURN(PersistentLock lease,
                   PersistentLock::acquire_lock(path / kCheckpointLockFile, /*shared=*/false,
                                                kCheckpointLockTimeoutMessage,
                                                lock_timeout_seconds()));
  ASSIGN_OR_RETURN(CoreEngine warm, open_warm(kept, path));
  ASSIGN_OR_RETURN(auto tokens, warm.committed_root_tokens());
  return CoreCheckpointer(std::move(kept), std::move(path), std::move(lease), std::move(warm),
                          std::move(tokens));
}

CoreResult<std::uint64_t> CoreCheckpointer::records_a_reload_applies() const {
  namespace cm = storage::commit_manifest;
  std::uint64_t count = 0;
  ASSIGN_OR_RETURN(const std::vector<std::string> keys, store_commit_keys(path_));
  for (const std::string& key : keys) {
    ASSIGN_OR_RETURN(auto manifest, cm::read_commit_manifest(cm::commit_manifest_path(path_, key)));
    const std::uint64_t floor = manifest ? manifest->generation().value_or(0) : 0;
    ASSIGN_OR_RETURN(wal::WalScan scan, wal::read_records_with_valid_len(wal::wal_path(path_, key)));
    // The open's replay rule: a record below the committed generation was
    // committed already and is skipped.
    for (const wal::WalRecord& record : scan.records) {
      if (!record.lsn || *record.lsn >= floor) ++count;
    }
  }
  return count;
}

CoreResult<std::uint64_t> CoreCheckpointer::checkpoint() {
  if (::getpid() != owner_pid_) {
    return base::fail(invalid(
        "the checkpointer was opened by another process (a fork's parent); open it again in "
        "this one"));
  }
  // A store moved away and another put at its path has a lock file of its
  // own, which this lease does not hold: another checkpointer may serve it.
  ASSIGN_OR_RETURN(const bool held, lease_.held_at(path_ / kCheckpointLockFile));
  if (!held) {
    return base::fail(invalid(
        "the store's checkpoint lock file was removed or replaced since this checkpointer was "
        "opened: it no longer keeps other checkpointers out; open it again"));
  }
  ASSIGN_OR_RETURN(PersistentLock store_lock, acquire_dir_writer_lock(path_));

  std::uint64_t pending = 0;
  ASSIGN_OR_RETURN(auto tokens_now, warm_.committed_root_tokens());
  if (tokens_now != committed_tokens_ || reload_pending_) {
    // Counted before the reload, which commits them and removes the logs.
    // Only what the reload re-applies counts: records a commit already
    // covers (left behind by a writer that died before removing its log)
    // are skipped by the open and were folded by someone else.
    ASSIGN_OR_RETURN(pending, records_a_reload_applies());
    // The reload's engine holds the lock while it opens, so that it checks
    // the lock file as any writer does before it removes a log.
    auto reloaded = CoreEngine::open_holding(options_, std::move(store_lock));
    if (!reloaded) {
      reload_pending_ = true;
      return base::fail(std::move(reloaded).error());
    }
    warm_ = std::move(reloaded).value();
    reload_pending_ = false;
  } else {
    warm_.persistence->writer_lock.emplace(std::move(store_lock));
  }
  // The warm engine holds the store lock for this checkpoint only.
  struct Release {
    CoreEngine& warm;
    ~Release() {
      if (warm.persistence) warm.persistence->writer_lock.reset();
    }
  } release{warm_};

  auto fold = [&]() -> CoreResult<std::uint64_t> {
    if (!warm_.persistence) return base::fail(invalid("in-memory engine has no WAL to fold"));
    if (warm_.persistence->read_only) return base::fail(invalid("read-only engine cannot fold a WAL"));
    if (!warm_.persistence->wal_commit_mode()) {
      return base::fail(invalid("folding a WAL tail requires wal commit mode"));
    }
    std::uint64_t folded = 0;
    for (const std::string& index_id : warm_.index_ids()) {
      const auto found = warm_.indexes.find(index_id);
      if (found == warm_.indexes.end()) continue;
      const std::uint64_t watermark = found->second.applied_lsn;
      ASSIGN_OR_RETURN(wal::WalScan scan,
                       wal::read_records_with_valid_len(wal::wal_path(path_, found->second.index_key())));
      std::vector<wal::WalRecord> tail;
      for (wal::WalRecord& record : scan.records) {
        if (!record.lsn || *record.lsn > watermark) tail.push_back(std::move(record));
      }
      if (tail.empty()) continue;
      for (const wal::WalRecord& record : tail) {
        if (!is_native_operation(record.op)) {
          return base::fail(CoreError::unsupported(
              "the store's WAL has records only the Python engine can replay; open it with a "
              "writer to recover before checkpointing"));
        }
      }
      ASSIGN_OR_RETURN(const std::uint64_t applied, warm_.apply_replay_records(
                                                 index_id, tail, ForeignChunkRecords::set_aside));
      folded += applied;
    }
    if (folded > 0) RETURN_IF_ERROR(warm_.persist());
    return folded;
  };
  auto folded = fold();
  if (!folded) {
    // The warm engine may hold half a fold; the next checkpoint starts over
    // from what is on disk.
    reload_pending_ = true;
    return base::fail(std::move(folded).error());
  }
  ASSIGN_OR_RETURN(committed_tokens_, warm_.committed_root_tokens());
  return *folded + pending;
}

}  // namespace mirldb::engine
