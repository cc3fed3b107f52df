#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include "mirldb-core/src/engine/create_index.h"
#include "mirldb-core/src/engine/engine.h"
#include "base/src/file_io.h"
#include "base/src/pool.h"
#include "base/src/utf8.h"
#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/engine/persist.h"
#include "mirldb-core/src/engine/rebuild.h"
#include "mirldb-core/src/engine/store_path.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/generation_load.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/text_store.h"
#include "mirldb-core/src/vector/ann.h"
#include "mirldb-core/src/vector/spindrel_load.h"
#include "mirldb-core/src/storage/lsn.h"
#include "mirldb-core/src/storage/spvf_reader.h"
#include "mirldb-core/src/storage/wal_reader.h"
#include "mirldb-core/src/storage/wal_set_aside.h"
#include "mirldb-core/src/storage/wal_writer.h"

namespace mirldb::engine {

namespace fs = std::filesystem;
using records::field;
using records::Field;
using records::Presence;
using records::RecordSpec;

namespace {

CoreError io_failure(const std::string& what) {
  return CoreError::internal("persistent engine I/O failed: " + what);
}

PersistenceState persistence_from_options(fs::path path, const CoreOpenOptions& options,
                                          bool read_only) {
  PersistenceState state;
  state.path = std::move(path);
  state.commit_mode = options.commit_mode;
  state.chunk_character_limit = options.chunk_character_limit;
  state.read_only = read_only;
  state.fsync = options.durability == "fsync";
  state.store_text = options.store_text;
  state.index_text = options.index_text;
  state.compress_text = options.compress_text;
  return state;
}

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A commit manifest, or the pre-generation layout: another kind of entry in
// the manifest's place, beside `<key>.json`.
bool names_committed_store(const fs::path& dir, const std::string& key) {
  const fs::path commit = dir / (key + std::string(kCommitSuffix));
  if (names_regular_file(commit)) return true;
  std::error_code ec;
  return fs::exists(fs::symlink_status(commit, ec)) && names_regular_file(dir / (key + ".json"));
}

constexpr std::string_view kWalSuffix = ".wal";
// Loads a read-only open makes at most while commits keep landing under it.
constexpr int kMaxOpenPasses = 8;

// What `<key>.commit.json` names, or the pre-generation layout when that
// entry is not a regular file but `<key>.json` is.
CoreResult<CommittedStore> load_committed_store(const fs::path& dir, const std::string& key) {
  namespace cm = storage::commit_manifest;
  CommittedStore committed;
  ASSIGN_OR_RETURN(std::optional<cm::CommitManifest> manifest,
                   cm::read_commit_manifest(dir / (key + std::string(kCommitSuffix))));
  if (manifest) {
    // A graph's pointer pins its topology file, not an index's stores.
    for (const char* graph : {"gtopo", "gtopotext"}) {
      const json::Value* topology = manifest->body.find(graph);
      if (topology != nullptr && !topology->is_null()) {
        return base::fail(CoreError::invalid_argument(
            "key " + key + " holds a knowledge graph's commit, not an index's: open the "
            "directory as a graph"));
      }
    }
    if (const json::Value* spim = manifest->store_manifest("spim")) {
      committed.spim_manifest = *spim;
    }
    // The quantized index needs nothing from the state: it is read beside
    // the state's parse. Its failures are reported where the rebuild would
    // have met them, after the state's.
    const std::string stored_key = storage::get_str(manifest->body, "index_key").value_or("");
    // The pointer's file name is its key: a body naming another key would
    // open that key's files under it, and its commits would replace them.
    if (!stored_key.empty() && stored_key != key) {
      return base::fail(CoreError::corrupt_store("commit manifest " + key +
                                                 std::string(kCommitSuffix) + " names index key " +
                                                 stored_key));
    }
    const fs::path spim = storage::commit_manifest::base_spim_path(
        dir, stored_key, storage::get_u64(manifest->body, "base_epoch").value_or(0));
    const bool read_quantized =
        committed.spim_manifest.has_value() && storage::is_plain_name(stored_key);
    CoreResult<storage::LoadedStore> store = storage::LoadedStore();
    base::pool::side_by_side({
        [&] {
          // The rebuild takes the chunks from the documents' lists.
          store = storage::load_generation_store(dir, std::move(*manifest),
                                                 storage::ChunkList::kCountedWithoutSegments,
                                                 storage::SpvfOpen::kByCaller);
        },
        [&] {
          if (read_quantized) {
            committed.quantized.emplace(
                vector::load_id_map_with_manifest(spim, &*committed.spim_manifest));
          }
        },
    });
    ASSIGN_OR_RETURN(committed.store, std::move(store));
    storage::open_spvf_reader(dir, committed.store);
    return committed;
  }
  if (!names_regular_file(dir / (key + ".json"))) {
    return base::fail(CoreError::invalid_argument("no persisted store found for index key " + key));
  }
  ASSIGN_OR_RETURN(auto legacy, storage::legacy::load_top_level_json(dir, key));
  committed.store.index_key = key;
  committed.store.state = std::move(legacy.first);
  committed.store.texts = std::move(legacy.second);
  committed.store.spim_path = storage::legacy_spim_path(dir, key);
  committed.store.legacy_layout = true;
  return committed;
}

// `error` about the log at `path`, which its message names first.
CoreError about_log(const fs::path& path, CoreError error) {
  error.message = path.string() + ": " + error.message;
  return error;
}

// The records of a log; a log that cannot be read is named in the error.
CoreResult<storage::wal::WalScan> named_wal_scan(const fs::path& path) {
  auto read = storage::wal::read_records_with_valid_len(path);
  if (!read) return base::fail(about_log(path, std::move(read).error()));
  return read;
}

// A text sidecar records whether it is compressed; the handle follows the
// store (the last loaded key that says so decides). Read failures leave the
// flag alone.
void adopt_text_compression(PersistenceState& state, const fs::path& dir,
                            const storage::LoadedStore& store) {
  const fs::path manifest = storage::text_store::manifest_path(
      storage::commit_manifest::base_sptext_path(dir, store.index_key, store.base_epoch));
  if (!names_regular_file(manifest)) return;
  auto object = storage::read_json_object(manifest, "document text manifest");
  if (!object) return;
  if (const json::Value* compress = object->find("compress"); compress && compress->is_bool()) {
    state.compress_text = compress->as_bool();
  }
}

}  // namespace

// ---- statistics records ----

const RecordSpec<CoreEngineRescoreStats>& CoreEngineRescoreStats::record_spec() {
  using T = CoreEngineRescoreStats;
  static const Field<T> kFields[] = {
      field<&T::dtype>("dtype"),
      field<&T::oversample>("oversample"),
      field<&T::sidecar_rows>("sidecar_rows", Presence::kOptional),
      field<&T::tombstones>("tombstones", Presence::kOptional),
      field<&T::pending_rows>("pending_rows"),
      field<&T::corrupt_rows_seen>("corrupt_rows_seen"),
      field<&T::reader_resident>("reader_resident"),
  };
  static const RecordSpec<T> kSpec{"struct CoreEngineRescoreStats", kFields};
  return kSpec;
}

const RecordSpec<CoreEngineAnnStats>& CoreEngineAnnStats::record_spec() {
  using T = CoreEngineAnnStats;
  static const Field<T> kFields[] = {
      field<&T::clusters>("clusters"),
      field<&T::nprobe_effective>("nprobe_effective"),
      field<&T::cluster_resident>("cluster_resident"),
  };
  static const RecordSpec<T> kSpec{"struct CoreEngineAnnStats", kFields};
  return kSpec;
}

const RecordSpec<CoreEngineStats>& CoreEngineStats::record_spec() {
  using T = CoreEngineStats;
  static const Field<T> kFields[] = {
      field<&T::index_id>("index_id"),
      field<&T::model>("model"),
      field<&T::document_count>("document_count"),
      field<&T::chunk_count>("chunk_count"),
      field<&T::embedded_chunk_count>("embedded_chunk_count"),
      field<&T::delete_count>("delete_count"),
      field<&T::deleted_chunk_count>("deleted_chunk_count"),
      field<&T::generation>("generation"),
      field<&T::storage_schema_version>("storage_schema_version"),
      field<&T::native_core_enabled>("native_core_enabled"),
      field<&T::native_core_version>("native_core_version"),
      field<&T::vector_dim>("vector_dim"),
      field<&T::bit_width>("bit_width"),
      field<&T::raw_payload_text_present>("raw_payload_text_present"),
      field<&T::rescore>("rescore", Presence::kOptional),
      field<&T::ann>("ann", Presence::kOptional),
  };
  static const RecordSpec<T> kSpec{"struct CoreEngineStats", kFields};
  return kSpec;
}

const RecordSpec<TextApplyResult>& TextApplyResult::record_spec() {
  using T = TextApplyResult;
  static const Field<T> kFields[] = {
      field<&T::mutation>("mutation"),
      field<&T::embedded_chunks>("embedded_chunks"),
      field<&T::reused_chunks>("reused_chunks"),
      field<&T::embedding_time_ms>("embedding_time_ms"),
  };
  static const RecordSpec<T> kSpec{"struct TextApplyResult", kFields};
  return kSpec;
}

// ---- open, close ----

namespace {

// The absolute store directory of a writable open, made if missing.
CoreResult<fs::path> writable_store_dir(const CoreOpenOptions& options) {
  RETURN_IF_ERROR(validate_store_path(options.path));
  std::error_code ec;
  const fs::path path = fs::absolute(fs::path(options.path), ec);
  if (ec) return base::fail(io_failure(ec.message()));
  // Flushed into its parent when writes are: a commit flushed later keeps
  // its path through a power cut.
  if (int err = base::file::make_directories(path, options.durability == "fsync"); err != 0) {
    return base::fail(store_directory_error(path, std::error_code(err, std::generic_category())));
  }
  return path;
}

}  // namespace

CoreResult<CoreEngine> CoreEngine::open(const CoreOpenOptions& options) {
  std::optional<PersistentLock> lock;
  if (options.acquire_writer_lock) {
    ASSIGN_OR_RETURN(const fs::path path, writable_store_dir(options));
    ASSIGN_OR_RETURN(PersistentLock taken, acquire_dir_writer_lock(path));
    lock.emplace(std::move(taken));
  }
  return open_holding(options, std::move(lock));
}

CoreResult<CoreEngine> CoreEngine::open_holding(const CoreOpenOptions& options,
                                                std::optional<PersistentLock> lock) {
  ASSIGN_OR_RETURN(const fs::path path, writable_store_dir(options));
  CoreEngine engine;
  engine.persistence = persistence_from_options(path, options, /*read_only=*/false);
  if (!lock) {
    struct stat st {};
    if (base::file::stat_path(path, st) == 0) {
      engine.persistence->unlocked_directory.emplace(st.st_dev, st.st_ino);
    }
  }
  engine.persistence->writer_lock = std::move(lock);
  // On failure the half-built handle is dropped, which releases the lock.
  RETURN_IF_ERROR(engine.load_persisted_indexes(engine.persistence->wal_commit_mode()));
  return engine;
}

CoreResult<CoreEngine> CoreEngine::open_readonly(const fs::path& path,
                                                 const CoreOpenOptions& options) {
  RETURN_IF_ERROR(validate_store_path(path.native()));
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return base::fail(io_failure(ec.message()));
  CoreEngine engine;
  engine.persistence = persistence_from_options(absolute, options, /*read_only=*/true);
  // The open takes no lock: commits landing meanwhile may collect files of
  // the commit it read, which reads as damage (a missing base, a full
  // precision store dropped). A load that met such damage while the commits
  // moved is read again. A sound load stands whatever landed meanwhile:
  // each index is its commit's.
  for (int pass = 1;; ++pass) {
    auto before = engine.committed_root_tokens();
    CoreResult<void> loaded = engine.load_persisted_indexes(false);
    const bool damaged = !loaded || engine.rescoring_dropped();
    if (damaged) {
      auto after = engine.committed_root_tokens();
      const bool moved =
          before.has_value() != after.has_value() || (before && *before != *after);
      if (moved && pass < kMaxOpenPasses) {
        engine.indexes.clear();
        continue;
      }
      // Rescoring dropped only because its rows were collected under the
      // load would give quantized scores with nothing to show for it but a
      // line on stderr: the store never lacked them.
      if (moved && loaded) {
        return base::fail(CoreError::internal(
            "open did not catch up: commits landed under each of its " +
            std::to_string(kMaxOpenPasses) +
            " load passes and collected the full-precision rows of the commit the last one "
            "read; open the store again"));
      }
    }
    RETURN_IF_ERROR(loaded);
    return engine;
  }
}

bool CoreEngine::rescoring_dropped() const {
  return std::ranges::any_of(indexes,
                             [](const auto& entry) { return entry.second.rescore_disabled; });
}

CoreResult<void> CoreEngine::close() {
  if (persistence && !persistence->read_only) RETURN_IF_ERROR(persist());
  persistence.reset();
  wal_writers_.clear();
  return {};
}

void CoreEngine::discard() {
  persistence.reset();
  wal_writers_.clear();
}

CoreResult<void> CoreEngine::load_persisted_indexes(bool wal_mode) {
  if (!persistence) return {};
  const fs::path& dir = persistence->path;
  ASSIGN_OR_RETURN(const bool exists, store_directory_exists(dir));
  if (!exists) return {};
  std::error_code ec;

  // A committed key's log to replay (or to cut back to its sound records)
  // once every index opened.
  struct LogToFold {
    fs::path path;
    storage::wal::WalScan scan;
    std::uint64_t floor = 0;
    std::string index_id;
  };
  std::vector<LogToFold> logs;
  std::vector<fs::path> set_aside_done;
  // Two keys holding one index id would open as whichever came last.
  auto adopt = [&](VectorOnlyIndex index) -> CoreResult<std::string> {
    std::string index_id = index.index_id();
    if (const auto taken = indexes.find(index_id); taken != indexes.end()) {
      return base::fail(CoreError::corrupt_store(
          "index id " + index_id + " is committed under two index keys, " +
          taken->second.index_key() + " and " + index.index_key()));
    }
    // The commit a writer goes on from, seen before any replay commits.
    if (!persistence->read_only) note_live_commit(index, dir);
    indexes.emplace(index_id, std::move(index));
    return index_id;
  };
  bool any_set_aside = false;
  if (!persistence->read_only) {
    ASSIGN_OR_RETURN(any_set_aside, storage::wal::may_hold_set_aside_logs(dir));
  }
  const std::vector<fs::path> entries = base::file::directory_entries(dir, ec);
  if (ec) return base::fail(io_failure(ec.message()));
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    if (base::utf8_error_offset(name) != std::string::npos) continue;
    if (name.ends_with(kWalSuffix) && name.size() > kWalSuffix.size()) {
      // A log without a commit holds writes that only replay can bring back;
      // a writable open would hide them and restart the log's stamps. A
      // read-only open reads no log and changes nothing: it opens the
      // committed indexes.
      if (persistence->read_only) continue;
      const std::string key = name.substr(0, name.size() - kWalSuffix.size());
      if (names_committed_store(dir, key)) continue;
      ASSIGN_OR_RETURN(const storage::wal::WalScan scan, named_wal_scan(entry));
      if (scan.records.empty()) continue;
      return base::fail(CoreError::unsupported(
          "index key " + key +
          " has logged writes but no commit to replay them onto; the index's creation was "
          "never committed, so its writes cannot be recovered"));
    }
    if (name.size() < kCommitSuffix.size() || !name.ends_with(kCommitSuffix)) continue;
    const std::string key = name.substr(0, name.size() - kCommitSuffix.size());
    // A store moved deeper than its index's next files allow would take
    // writes its commits cannot hold; it still reads where its files fit.
    if (!persistence->read_only) RETURN_IF_ERROR(validate_index_file_room(dir, key));
    ASSIGN_OR_RETURN(CommittedStore committed, load_committed_store(dir, key));
    adopt_text_compression(*persistence, dir, committed.store);

    const bool read_only = persistence->read_only;
    std::optional<LogToFold> log;
    if (!read_only) {
      const fs::path wal = storage::wal::wal_path(dir, key);
      ASSIGN_OR_RETURN(storage::wal::WalScan scan, named_wal_scan(wal));
      fs::path log_path = wal;
      // A log set aside under the live commit is one a restore took away
      // and then died before moving the pointer: its writes still stand.
      storage::wal::SetAsideLogs aside;
      if (any_set_aside) {
        ASSIGN_OR_RETURN(aside, storage::wal::find_set_aside_logs(dir, key));
      }
      set_aside_done.insert(set_aside_done.end(), aside.stale.begin(), aside.stale.end());
      if (aside.live) {
        if (!aside.live->scan.records.empty() && !scan.records.empty()) {
          return base::fail(CoreError::corrupt_store(
              "index key " + key + " has two logs of writes: " + wal.string() + " and " +
              aside.live->path.string() + ", which a restore that did not finish set aside; "
              "remove the one whose writes are to be dropped"));
        }
        if (!aside.live->scan.records.empty()) {
          scan = std::move(aside.live->scan);
          log_path = aside.live->path;
        }
        set_aside_done.push_back(aside.live->path);
      }
      if (!scan.records.empty()) {
        if (!wal_mode) {
          return base::fail(CoreError::invalid_argument(
              "store has unfolded WAL records; open it with commit_mode=\"wal\" to fold them "
              "before a generation-mode writable open"));
        }
        for (const auto& record : scan.records) {
          if (!is_native_operation(record.op)) {
            return base::fail(CoreError::unsupported(
                "native writable open cannot checkpoint a WAL containing non-native records; "
                "open this store with the Python engine first"));
          }
        }
      }
      if (!scan.records.empty() || scan.file_len > scan.valid_len) {
        log = LogToFold{log_path, std::move(scan), committed.store.generation, {}};
      }
    }
    ASSIGN_OR_RETURN(VectorOnlyIndex index,
                     index_from_loaded_store(std::move(committed),
                                             persistence->chunk_character_limit, read_only));
    ASSIGN_OR_RETURN(std::string index_id, adopt(std::move(index)));
    if (log) {
      log->index_id = std::move(index_id);
      logs.push_back(std::move(*log));
    }
  }

  // Every index opened: only now is the store changed, so that a refused
  // open leaves it as it was.
  bool replayed_any = false;
  for (LogToFold& log : logs) {
    if (log.scan.records.empty()) {
      // Torn bytes with no sound record before them: cut them now, so that
      // no later append lands behind them.
      RETURN_IF_ERROR(
          storage::wal::repair_torn_tail(log.path, log.scan.valid_len, log.scan.file_len));
      continue;
    }
    if (auto replayed = replay_wal_tail(log.index_id, log.scan.records, log.floor,
                                        FloorRecord::kRaisesGeneration);
        !replayed) {
      return base::fail(about_log(log.path, std::move(replayed).error()));
    }
    VectorOnlyIndex& replayed = indexes.find(log.index_id)->second;
    replayed.generation = std::max(replayed.generation, replayed.applied_lsn);
    replayed_any = true;
  }
  // Folds the re-applied records into new commits and removes the logs.
  if (replayed_any) RETURN_IF_ERROR(persist());
  // Set-aside logs now folded, or outlived by the commit a restore made.
  for (const fs::path& path : set_aside_done) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return {};
}

CoreResult<std::string> check_committed_index_opens(const fs::path& dir, const std::string& key) {
  ASSIGN_OR_RETURN(CommittedStore committed, load_committed_store(dir, key));
  ASSIGN_OR_RETURN(VectorOnlyIndex index,
                   index_from_loaded_store(std::move(committed),
                                           CoreOpenOptions{}.chunk_character_limit, true));
  return index.index_id();
}

namespace {

// The id the index of a snapshot opens under: the state's top-level
// "index_id" when it is a string (a repeated key's last, as the rebuild
// reads it), else `fallback`. Only the top level is walked; nothing when the
// snapshot does not read.
std::optional<std::string> snapshot_index_id(const fs::path& snapshot, std::string fallback) {
  base::file::FileBytes bytes;
  if (base::file::read_whole_file_parallel(snapshot, bytes) != 0) return std::nullopt;
  json::Reader reader(bytes.view());
  if (!reader.begin_object("a state object")) return std::nullopt;
  std::string id = std::move(fallback);
  std::string_view key;
  while (true) {
    const auto more = reader.next_key(key);
    if (!more) return std::nullopt;
    if (!*more) return id;
    if (key == "index_id" && reader.peek() == json::Token::kString) {
      std::string_view text;
      if (!reader.read_string("a string", text)) return std::nullopt;
      id.assign(text);
    } else if (!reader.skip_value()) {
      return std::nullopt;
    }
  }
}

}  // namespace

CoreResult<std::optional<std::string>> key_holding_index_id(const fs::path& dir,
                                                            std::string_view index_id,
                                                            std::string_view except_key) {
  ASSIGN_OR_RETURN(const std::vector<std::string> keys, store_commit_keys(dir));
  for (const std::string& key : keys) {
    if (key == except_key) continue;
    // The snapshot a load reads (its journal never changes the id), under the
    // name the load gives the index when the state names none.
    namespace cm = storage::commit_manifest;
    auto manifest = cm::read_commit_manifest(dir / (key + std::string(kCommitSuffix)));
    if (!manifest) continue;
    std::optional<std::string> held;
    if (*manifest) {
      const std::string stored_key = storage::get_str((*manifest)->body, "index_key").value_or("");
      if (!storage::is_plain_name(stored_key)) continue;
      const std::uint64_t epoch = storage::get_u64((*manifest)->body, "base_epoch").value_or(0);
      held = snapshot_index_id(cm::base_json_path(dir, stored_key, epoch), stored_key);
    } else if (names_regular_file(dir / (key + ".json"))) {
      held = snapshot_index_id(dir / (key + ".json"), key);
    }
    if (held == index_id) return std::optional<std::string>(key);
  }
  return std::optional<std::string>();
}

CoreResult<void> CoreEngine::compact(std::string_view index_id) {
  RETURN_IF_ERROR(check_writable());
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  found->second.force_base = true;
  return {};
}

// ---- indexes and statistics ----

std::vector<std::string> CoreEngine::index_ids() const {
  std::vector<std::string> ids;
  ids.reserve(indexes.size());
  for (const auto& [id, index] : indexes) ids.push_back(id);
  return ids;
}

CoreResult<void> CoreEngine::set_session_overrides(std::string_view index_id,
                                                   std::optional<std::uint64_t> nprobe,
                                                   std::optional<float> oversample) {
  if (nprobe && *nprobe == 0) {
    return base::fail(CoreError::invalid_argument("ann_nprobe must be positive"));
  }
  // An oversample below 1 would fetch fewer candidates than asked for (0 or
  // NaN none at all); `!(x >= 1)` also refuses NaN.
  if (oversample && (!std::isfinite(*oversample) || !(*oversample >= 1.0f))) {
    return base::fail(
        CoreError::invalid_argument("rescore_oversample must be finite and at least 1.0"));
  }
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  found->second.session_nprobe = nprobe;
  found->second.session_oversample = oversample;
  return {};
}

CoreResult<CoreEngineStats> CoreEngine::stats(std::string_view index_id) const {
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  const VectorOnlyIndex& index = found->second;

  // Every chunk of every document, and nothing else, is a key of
  // chunk_documents: counting them costs nothing, where walking every
  // document made each call cost in proportion to the index.
  const std::uint64_t chunks = index.chunk_documents.size();

  CoreEngineStats stats;
  stats.index_id = index.index_id();
  stats.model = index.options.model;
  stats.document_count = index.documents.size();
  stats.chunk_count = chunks;
  stats.embedded_chunk_count = chunks;
  stats.delete_count = index.delete_count;
  stats.deleted_chunk_count = index.deleted_chunk_count;
  stats.generation = index.generation;
  stats.vector_dim = index.vector_dim();
  stats.bit_width = index.bit_width();

  if (const auto& rescore = index.rescore()) {
    CoreEngineRescoreStats r;
    r.dtype = rescore->dtype.value_or("float16");
    r.oversample = index.session_oversample.value_or(rescore->oversample.value_or(4.0f));
    r.pending_rows = index.pending_rows.size();
    // Without an open full-precision reader the counts are null and 0.
    if (index.spvf_reader) {
      r.sidecar_rows = index.spvf_reader->sidecar_rows();
      r.tombstones = index.spvf_reader->tombstones();
      r.corrupt_rows_seen = index.spvf_reader->corrupt_rows_seen();
    }
    r.reader_resident = index.spvf_reader != nullptr;
    stats.rescore = r;
  }
  if (const auto& ann = index.ann()) {
    const std::uint64_t clusters = vector::ann_cluster_count(ann->clusters, chunks);
    const std::uint64_t p0 = vector::ann_nprobe(index.session_nprobe, ann->nprobe, clusters);
    CoreEngineAnnStats a;
    a.clusters = clusters;
    a.nprobe_effective = vector::ann_nprobe_effective(p0, clusters);
    a.cluster_resident = index.cluster_index != nullptr;
    stats.ann = a;
  }
  return stats;
}

// ---- write prelude and WAL ----

CoreResult<void> PersistenceState::check_owner() const {
  if (::getpid() != owner_pid) {
    return base::fail(CoreError::invalid_argument(
        "the store was opened by another process (a fork's parent); open it again in this one"));
  }
  if (!writer_lock) {
    if (!unlocked_directory) return {};
    struct stat st {};
    if (base::file::stat_path(path, st) != 0 ||
        std::pair(st.st_dev, st.st_ino) != *unlocked_directory) {
      return base::fail(CoreError::invalid_argument(
          "the store directory was moved, removed or replaced since the store was opened: this "
          "handle would write elsewhere; discard it and open the store again"));
    }
    return {};
  }
  ASSIGN_OR_RETURN(const bool held, writer_lock->held_at(path / kWriterLockFile));
  if (!held) {
    return base::fail(CoreError::invalid_argument(
        "the store's lock file was removed or replaced since the store was opened: this handle "
        "no longer keeps other writers out; discard it and open the store again"));
  }
  return {};
}

CoreResult<void> CoreEngine::check_writable() const {
  if (!replaying && persistence && persistence->read_only) {
    return base::fail(CoreError::invalid_argument("engine is open read-only"));
  }
  // A read-only handle writes only into its own memory (a refresh's replay).
  if (persistence && !persistence->read_only) RETURN_IF_ERROR(persistence->check_owner());
  return {};
}

CoreResult<VectorOnlyIndex*> CoreEngine::index_for_write(std::string_view index_id) {
  RETURN_IF_ERROR(check_writable());
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  if (!found->second.sidecars_loaded) {
    return base::fail(
        CoreError::unsupported("persisted vector sidecars are not yet loaded by native core"));
  }
  RETURN_IF_ERROR(check_not_left_partway(found->second));
  return &found->second;
}

CoreResult<void> CoreEngine::append_wal_record(std::string_view index_key, std::uint64_t lsn,
                                               std::string_view op, json::Value payload) {
  if (!logs_writes()) return {};
  ASSIGN_OR_RETURN(std::string frame, storage::wal::encode_frame(op, std::move(payload), lsn));
  auto writer = wal_writers_.find(index_key);
  if (writer == wal_writers_.end()) {
    writer = wal_writers_
                 .emplace(std::string(index_key),
                          storage::wal::LogWriter(
                              storage::wal::wal_path(persistence->path, index_key),
                              persistence->fsync))
                 .first;
  }
  return storage::lsn::with_lock(
      persistence->path, index_key, [&](int counter_fd) -> CoreResult<void> {
        // Appenders skip scanning the log while the counter names its length.
        // A record of this writer left behind by a crash could restore that
        // length, go unseen, and have its LSN stamped again on an appender's
        // record, which a fold then skips: the counter stops naming a length.
        ASSIGN_OR_RETURN(const auto counter, storage::lsn::read_counter(counter_fd));
        if (counter && counter->wal_len) {
          RETURN_IF_ERROR(storage::lsn::write_counter(counter_fd, counter->last_lsn,
                                                      storage::lsn::kNoWalLength,
                                                      persistence->fsync));
        }
        RETURN_IF_ERROR(writer->second.append(frame));
        return {};
      });
}

}  // namespace mirldb::engine
