// Refresh of a read-only handle, which takes no lock: a scan of what a
// reader depends on (commit tokens, log lengths, LSN counters) decides
// whether anything changed; a reload pass rebuilds every index from its
// commit and replays each log's tail, and is repeated (at most 8 times)
// while the commit tokens moved under it.
//
// A pass reads the logs before it loads the commits. A commit folds records
// out of a log only once it is published, so every record a log read first
// lacks is in any commit read after it: the pass holds a state the store
// held even when a checkpoint lands under it, which, with a store that takes
// longer to load than the checkpoints' interval, is every pass. Read after
// the commits, the log of such a pass has lost the records the new commit
// folded, and the pass would have to be thrown away.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/src/file_io.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/store_path.h"
#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/lsn.h"
#include "mirldb-core/src/storage/wal_reader.h"

namespace mirldb::engine {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxReloadPasses = 8;

CoreError io_failure(const std::string& what) {
  return CoreError::internal("persistent engine I/O failed: " + what);
}

// The index keys of the store directory, in listing order; none while the
// directory does not exist.
CoreResult<std::vector<std::string>> commit_keys(const fs::path& dir) {
  ASSIGN_OR_RETURN(const bool exists, store_directory_exists(dir));
  if (!exists) return std::vector<std::string>();
  return store_commit_keys(dir);
}

CoreResult<std::string> commit_token(const fs::path& dir, const std::string& key) {
  ASSIGN_OR_RETURN(auto manifest, storage::commit_manifest::read_commit_manifest(
                                      dir / (key + std::string(kCommitSuffix))));
  return manifest ? manifest->body_sha256 : std::string();
}

using Scan = std::map<std::string, CoreEngine::RefreshMark>;

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Nothing when a counter exists but cannot be read: the scan is abandoned
// and the store counts as changed.
CoreResult<std::optional<Scan>> scan_store(const fs::path& dir) {
  Scan scan;
  ASSIGN_OR_RETURN(std::vector<std::string> keys, commit_keys(dir));
  for (const std::string& key : keys) {
    CoreEngine::RefreshMark mark;
    ASSIGN_OR_RETURN(mark.commit_token, commit_token(dir, key));
    // A log path that is not a regular file (a link loop included) reads as
    // no records, as a load reads it.
    struct stat log {};
    if (const int err = base::file::stat_path(storage::wal::wal_path(dir, key), log); err != 0) {
      if (err != ENOENT && err != ELOOP) {
        return base::fail(io_failure(base::file::errno_text(err)));
      }
    } else if (S_ISREG(log.st_mode)) {
      mark.wal_len = static_cast<std::uint64_t>(log.st_size);
      mark.wal_inode = static_cast<std::uint64_t>(log.st_ino);
      mark.wal_modified_ns = nanoseconds(log.st_mtim);
      mark.wal_changed_ns = nanoseconds(log.st_ctim);
    }
    const fs::path counter = storage::lsn::counter_path(dir, key);
    base::file::FileDescriptor fd;
    if (const int err = base::file::open_regular_file(counter, base::file::kReadOnly, fd);
        err != 0) {
      if (err != ENOENT) return std::optional<Scan>();
    } else {
      auto record = storage::lsn::read_counter(fd.get());
      if (!record) return std::optional<Scan>();
      if (*record) mark.counter_lsn = (*record)->last_lsn;
    }
    scan.insert_or_assign(key, std::move(mark));
  }
  return std::optional<Scan>(std::move(scan));
}

}  // namespace

CoreResult<std::map<std::string, std::string>> CoreEngine::committed_root_tokens() const {
  std::map<std::string, std::string> tokens;
  if (!persistence) return tokens;
  const fs::path& dir = persistence->path;
  ASSIGN_OR_RETURN(std::vector<std::string> keys, commit_keys(dir));
  for (const std::string& key : keys) {
    ASSIGN_OR_RETURN(std::string token, commit_token(dir, key));
    tokens.insert_or_assign(key, std::move(token));
  }
  return tokens;
}

CoreResult<void> CoreEngine::refresh() {
  if (!persistence || !persistence->read_only) return {};
  const fs::path dir = persistence->path;
  ASSIGN_OR_RETURN(std::optional<Scan> scanned, scan_store(dir));
  if (scanned && !scanned->empty() && *scanned == refresh_state) return {};

  struct Overrides {
    std::optional<std::uint64_t> nprobe;
    std::optional<float> oversample;
  };
  std::map<std::string, Overrides, std::less<>> overrides;
  for (const auto& [id, index] : indexes) {
    overrides.emplace(id, Overrides{index.session_nprobe, index.session_oversample});
  }
  IndexMap set_aside = std::move(indexes);
  indexes.clear();

  // Whether a pass read the commits and logs of one moment.
  bool settled = false;
  // Whether the last pass found each log going on from its commit, without a
  // gap a later commit's fold would leave: its state was then the store's
  // at some moment, index by index.
  bool gapless = false;
  auto read_log = [&](const std::string& key) {
    return storage::wal::read_records_with_valid_len(storage::wal::wal_path(dir, key));
  };
  auto reload = [&]() -> CoreResult<void> {
    for (int pass = 0; pass < kMaxReloadPasses; ++pass) {
      indexes.clear();
      gapless = true;
      ASSIGN_OR_RETURN(auto before, committed_root_tokens());
      std::map<std::string, storage::wal::WalScan> logs;
      ASSIGN_OR_RETURN(const std::vector<std::string> keys, commit_keys(dir));
      for (const std::string& key : keys) {
        ASSIGN_OR_RETURN(storage::wal::WalScan wal, read_log(key));
        logs.insert_or_assign(key, std::move(wal));
      }
      if (refresh_pass_hook_for_testing) refresh_pass_hook_for_testing();
      // A pass that fails while commits land under it failed on their
      // account: they may have collected files of the commits it read, or
      // emptied a log and logged writes on documents only they hold. The
      // next pass reads the new commits; after the last, the handle keeps
      // what it held, as after passes that never settled.
      auto failed_under_commits = [&]() -> CoreResult<bool> {
        ASSIGN_OR_RETURN(auto after, committed_root_tokens());
        gapless = gapless && after == before;
        return after != before;
      };
      if (auto loaded = load_persisted_indexes(false); !loaded) {
        ASSIGN_OR_RETURN(const bool raced, failed_under_commits());
        if (raced) continue;
        return loaded;
      }
      // Rescoring dropped because its rows were collected under the load is
      // such a failure too: the state it leaves, quantized scores only, is
      // not one the store held.
      if (rescoring_dropped()) {
        ASSIGN_OR_RETURN(const bool raced, failed_under_commits());
        if (raced) continue;
      }
      for (auto& [id, index] : indexes) {
        if (const auto noted = overrides.find(id); noted != overrides.end()) {
          index.session_nprobe = noted->second.nprobe;
          index.session_oversample = noted->second.oversample;
        }
      }
      // The floor of each index is its generation as rebuilt, taken once
      // before any of its records is re-applied.
      std::vector<std::tuple<std::string, std::string, std::uint64_t>> targets;
      for (const auto& [id, index] : indexes) {
        targets.emplace_back(id, index.index_key(), index.generation);
      }
      bool replay_raced = false;
      for (const auto& [id, key, floor] : targets) {
        // An index whose commit appeared after the logs were read has its
        // log read now, and the gap check below judges the pair.
        const auto read_first = logs.find(key);
        storage::wal::WalScan wal;
        if (read_first != logs.end()) {
          wal = std::move(read_first->second);
        } else {
          ASSIGN_OR_RETURN(wal, read_log(key));
        }
        if (wal.records.empty()) continue;
        // A record without a stamp shows no gap: it could follow a later
        // commit's fold as well.
        const auto first_above =
            std::find_if(wal.records.begin(), wal.records.end(),
                         [&](const storage::wal::WalRecord& record) {
                           return !record.lsn || *record.lsn > floor;
                         });
        if (first_above != wal.records.end() &&
            (!first_above->lsn || *first_above->lsn != floor + 1)) {
          gapless = false;
        }
        for (const auto& record : wal.records) {
          if (!is_native_operation(record.op)) {
            return base::fail(CoreError::unsupported(
                "the store's WAL has records only the Python engine can replay; open it with a "
                "writer to fold them before a read-only refresh"));
          }
        }
        if (auto replayed = replay_wal_tail(id, wal.records, floor, FloorRecord::kKeepsGeneration);
            !replayed) {
          ASSIGN_OR_RETURN(replay_raced, failed_under_commits());
          if (replay_raced) break;
          return replayed;
        }
      }
      if (replay_raced) continue;
      ASSIGN_OR_RETURN(auto after, committed_root_tokens());
      if (after == before) {
        settled = true;
        break;
      }
    }
    return {};
  };
  CoreResult<void> done;
  try {
    done = reload();
  } catch (...) {
    // Thrown (memory ran out): the handle keeps what it held, as when a
    // pass reports its failure.
    indexes = std::move(set_aside);
    throw;
  }
  if (!done) {
    indexes = std::move(set_aside);
    return done;
  }
  if (!settled) {
    // Commits landed during every pass; the scan is not kept, so that the
    // next refresh reloads. A last pass whose logs go on from its commits
    // holds a state the store held, if not the newest: the handle takes
    // it. Otherwise (a record without a stamp, a load that failed under a
    // commit) it may hold a state the store never held: the handle keeps
    // what it held, and says that it did not catch up.
    if (!gapless) {
      indexes = std::move(set_aside);
      return base::fail(CoreError::internal(
          "refresh did not catch up: commits landed under each of its " +
          std::to_string(kMaxReloadPasses) +
          " reload passes, and the last did not read a state the store held; the handle keeps "
          "its previous state"));
    }
    return {};
  }
  refresh_state = scanned ? std::move(*scanned) : Scan{};
  return {};
}

}  // namespace mirldb::engine
