// The engine handle: an open store (or an in-memory engine) and the indexes
// it holds.
//
// A handle comes into being three ways: `CoreEngine()` in memory (nothing
// is read or written), `open` (writable; creates the store directory and
// takes `.mirldb.lock` exclusively when asked) and `open_readonly` (no lock,
// nothing created, writes refused). `close` persists a writable store first
// and then drops the store side; `discard` drops it without persisting. In
// both cases the handle lives on as an in-memory engine with its indexes.
//
// Thread-safety: none inside. One thread uses a handle at a time, and calls
// on one handle never overlap (reads fill caches inside the indexes).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "mirldb-core/src/engine/persistent_lock.h"
#include "mirldb-core/src/engine/plan.h"
#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/records.h"
#include "mirldb-core/src/storage/wal_format.h"
#include "mirldb-core/src/storage/wal_writer.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine {

// The durable side of one handle.
struct PersistenceState {
  // The store directory, made absolute at open: a later change of the
  // process's working directory does not move the store.
  std::filesystem::path path;
  // Unchanged from the options; exactly "wal" means WAL commit mode.
  std::string commit_mode;
  std::uint64_t chunk_character_limit = 900;
  std::optional<PersistentLock> writer_lock;
  // Without a writer lock, the store directory as opened (device, inode):
  // a handle whose directory was moved or replaced must not recreate the
  // path and commit only its own state there.
  std::optional<std::pair<dev_t, ino_t>> unlocked_directory;
  bool read_only = false;
  bool fsync = false;  // durability "fsync"
  bool store_text = false;
  bool index_text = false;
  bool compress_text = true;
  // The process that opened the store. A child made by fork() shares the
  // parent's writer lock and would write beside it unseen: its log appends
  // overwrite the parent's, and its commits race the parent's.
  pid_t owner_pid = ::getpid();

  bool wal_commit_mode() const { return commit_mode == "wal"; }
  // Refuses writes, commits and folds outside the opening process, and once
  // the store's lock file (or, unlocked, its directory) is no longer the one
  // the handle opened.
  CoreResult<void> check_owner() const;
};

struct CoreEngineRescoreStats {
  std::string dtype;
  float oversample = 4.0f;
  std::optional<std::uint64_t> sidecar_rows;  // null without an open reader
  std::optional<std::uint64_t> tombstones;    // null without an open reader
  std::uint64_t pending_rows = 0;
  std::uint64_t corrupt_rows_seen = 0;
  bool reader_resident = false;

  static const records::RecordSpec<CoreEngineRescoreStats>& record_spec();
  friend bool operator==(const CoreEngineRescoreStats&, const CoreEngineRescoreStats&) = default;
};

struct CoreEngineAnnStats {
  std::uint64_t clusters = 0;
  std::uint64_t nprobe_effective = 0;
  bool cluster_resident = false;

  static const records::RecordSpec<CoreEngineAnnStats>& record_spec();
  friend bool operator==(const CoreEngineAnnStats&, const CoreEngineAnnStats&) = default;
};

// Statistics of one index, as `stats` reports them.
struct CoreEngineStats {
  std::string index_id;
  std::string model;
  std::uint64_t document_count = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t embedded_chunk_count = 0;
  std::uint64_t delete_count = 0;
  std::uint64_t deleted_chunk_count = 0;
  std::uint64_t generation = 0;
  std::uint32_t storage_schema_version = 1;
  bool native_core_enabled = true;
  std::string native_core_version = "2.1.0";
  std::uint64_t vector_dim = 0;
  std::uint64_t bit_width = 0;
  bool raw_payload_text_present = false;
  std::optional<CoreEngineRescoreStats> rescore;
  std::optional<CoreEngineAnnStats> ann;

  static const records::RecordSpec<CoreEngineStats>& record_spec();
  friend bool operator==(const CoreEngineStats&, const CoreEngineStats&) = default;
};

// The text argument of a payload update.
struct TextChange {
  enum class Kind : std::uint8_t { kUnchanged, kCleared, kSet };
  Kind kind = Kind::kUnchanged;
  std::string text;  // with kSet

  static TextChange unchanged() { return {}; }
  static TextChange cleared() { return {Kind::kCleared, {}}; }
  static TextChange set(std::string text) { return {Kind::kSet, std::move(text)}; }
};

// What applying one ingest plan did.
struct TextApplyResult {
  CoreMutationResult mutation;
  std::uint64_t embedded_chunks = 0;
  std::uint64_t reused_chunks = 0;
  double embedding_time_ms = 0.0;  // the caller's value, unchanged

  static const records::RecordSpec<TextApplyResult>& record_spec();
  friend bool operator==(const TextApplyResult&, const TextApplyResult&) = default;
};

// What a replay does with a logged write whose chunk ids clash with the
// index (VectorOnlyIndex::chunk_clash): refuse it as the live write
// would, or leave it out and report it on standard error.
enum class ForeignChunkRecords : std::uint8_t { refuse, set_aside };

// Whether a replay checks a logged write's multi-vector patches as the live
// write does: the store's own log is read as it was logged (its records may
// predate the checks); a caller's segment is checked.
enum class LoggedPatches : std::uint8_t { as_logged, checked };

// The index map: index id (byte order) to index.
using IndexMap = std::map<std::string, VectorOnlyIndex, std::less<>>;

class CoreEngine {
 public:
  // An in-memory engine with no indexes.
  CoreEngine() = default;
  CoreEngine(CoreEngine&&) noexcept = default;
  CoreEngine& operator=(CoreEngine&&) noexcept = default;

  // The writable open of `options.path`.
  static CoreResult<CoreEngine> open(const CoreOpenOptions& options);
  // The same under `lock`, the store lock the caller took (none: no lock);
  // `acquire_writer_lock` is not looked at. The handle checks, as with a
  // lock of its own, that the lock file stays the one it locked.
  static CoreResult<CoreEngine> open_holding(const CoreOpenOptions& options,
                                             std::optional<PersistentLock> lock);
  // The read-only open of `path`; `path`, `read_only` and
  // `acquire_writer_lock` of the options are ignored.
  static CoreResult<CoreEngine> open_readonly(const std::filesystem::path& path,
                                              const CoreOpenOptions& options);

  // Persists a writable store, then releases the store and its lock; on a
  // failed persist the handle is left unchanged.
  CoreResult<void> close();
  // Releases the store and its lock without persisting.
  void discard();

  // Commits every changed index of a writable store.
  CoreResult<void> persist();

  // Brings a read-only handle up to date with the store: when a commit
  // manifest, a log's length or an LSN counter changed since the last
  // refresh, reloads every index from its commit and re-applies each log's
  // tail, keeping session overrides by index id. A failed reload restores
  // the indexes the handle had. Any other handle is left alone.
  CoreResult<void> refresh();
  // Index key to the body checksum of its commit manifest ("" when the
  // manifest path names no regular file); empty without a store directory.
  CoreResult<std::map<std::string, std::string>> committed_root_tokens() const;
  // Whether a load turned an index's exact rescoring off: its full-precision
  // store was missing or damaged, or collected under a lock-free load.
  bool rescoring_dropped() const;

  // ---- replay ----

  // Re-applies one native record to an index (decode, then the live write's
  // prepare and apply) without logging it. The caller sets `replaying` and
  // keeps the applied LSN.
  CoreResult<void> apply_native_wal_record(std::string_view index_id,
                                           const storage::wal::WalRecord& record);
  // Re-applies records in order with `replaying` set: a record without an
  // LSN always, one with an LSN only above the applied LSN, which then
  // grows; finally the generation is raised to the applied LSN. Returns the
  // number applied. A failure is not rolled back. The store's own log sets
  // aside a record whose chunk ids clash (see `replay_record`); a caller's
  // segment has it refused, and its patches checked when `patches` says so.
  CoreResult<std::uint64_t> apply_replay_records(
      std::string_view index_id, std::span<const storage::wal::WalRecord> records,
      ForeignChunkRecords foreign = ForeignChunkRecords::refuse,
      LoggedPatches patches = LoggedPatches::as_logged);
  // What re-applying the record stamped with the floor does to the
  // generation. That record is normally the commit's own last write, left in
  // a log that its commit has not removed yet. A refresh keeps the commit's
  // generation: it would otherwise show one more until the log is gone and
  // then fall back. A writable open counts it, so that its fold commits a
  // generation number of its own.
  enum class FloorRecord : std::uint8_t { kRaisesGeneration, kKeepsGeneration };
  // The tail replay of the open and of a refresh: with `replaying` set,
  // re-applies each record without an LSN or with one at or above `floor`,
  // raising the applied LSN to each applied record's LSN. A record whose
  // chunk ids clash with the index is set aside.
  CoreResult<void> replay_wal_tail(std::string_view index_id,
                                   std::span<const storage::wal::WalRecord> records,
                                   std::uint64_t floor, FloorRecord floor_record);
  // Folds an unstamped external segment into an index of a writable
  // generation-mode store: record i is stamped first_lsn + i, and only
  // stamps above the index's applied LSN are applied. Returns the number
  // applied; persists nothing.
  CoreResult<std::uint64_t> fold_wal_segment(std::string_view index_id, std::string_view segment,
                                             std::uint64_t first_lsn);

  // Schedules a full base rewrite of the index for the next persist; writes
  // nothing by itself. Refuses a read-only handle and an unknown index.
  CoreResult<void> compact(std::string_view index_id);

  // Discovers the store's index keys and loads them.
  CoreResult<void> load_persisted_indexes(bool wal_mode);

  std::vector<std::string> index_ids() const;
  CoreResult<CoreEngineStats> stats(std::string_view index_id) const;

  // Sets the per-handle query overrides of an index (absent: no override),
  // which are never persisted. Checked in this order, nothing changed on
  // failure: an nprobe of 0, an oversample that is not finite or below 1.0
  // (NaN included), an unknown index.
  CoreResult<void> set_session_overrides(std::string_view index_id,
                                         std::optional<std::uint64_t> nprobe,
                                         std::optional<float> oversample);

  // Adds a new, empty index. Nothing is written until the next persist.
  CoreResult<void> create_index_with_options(CoreIndexCreateOptions options);

  // ---- writes ----
  // Each write is all or nothing: every check, and in WAL commit mode the
  // append of its one record (stamped with the new generation), happens
  // before the index changes. A write that changed the index raises its
  // generation by one.

  // Inserts or replaces one-chunk documents. `patches`, when not empty,
  // holds one multi-vector patch (or none) per document.
  CoreResult<CoreMutationResult> upsert_vectors(
      std::string_view index_id, std::span<const CoreVectorDocument> documents,
      std::span<const std::optional<MultiVecRecord>> patches = {});
  CoreResult<CoreMutationResult> delete_documents(std::string_view index_id,
                                                  std::span<const std::string> document_ids);
  CoreResult<CoreMutationResult> update_document_payload(std::string_view index_id,
                                                         const std::string& document_id,
                                                         std::optional<Metadata> metadata,
                                                         const TextChange& text);
  CoreResult<TextApplyResult> apply_text_upsert(const IngestPlan& plan,
                                                std::span<const std::vector<float>> embeddings,
                                                double embedding_time_ms);

  // Applies one decoded WAL record (`decode_payload`) to an index without
  // logging it: replay is apply(decode(record)), through the same prepare and
  // apply as the live write, so it leaves the state the write left. Refuses
  // an unknown index and one whose sidecars are not loaded, and whatever
  // `VectorOnlyIndex::prepare` refuses; a read-only handle may replay.
  CoreResult<ApplyOutcome> apply_mutation(std::string_view index_id, const Mutation& mutation);

  // Appends one record to `<key>.wal` when the handle is persistent, not
  // replaying, not read-only and in WAL commit mode; otherwise does nothing.
  // The log is checked (torn tail cut, interior damage refused) and
  // appended to under the key's lock (`<key>.lsn`), whatever the writer-lock
  // option, so that no other process's frame is cut or interleaved. A failed
  // append leaves the log as it was.
  CoreResult<void> append_wal_record(std::string_view index_key, std::uint64_t lsn,
                                     std::string_view op, json::Value payload);

  // ---- reads ----

  // Document resources in ascending id order: above `after`, at most
  // `limit`, passing `filter` (a bare metadata filter or the structured
  // form with "document_ids" and "metadata").
  CoreResult<std::vector<json::Value>> list_documents(std::string_view index_id,
                                                      const json::Value* filter,
                                                      std::optional<std::string_view> after,
                                                      std::optional<std::uint64_t> limit) const;
  // The resource of one document, or null when the index does not hold it.
  CoreResult<json::Value> get_document(std::string_view index_id,
                                       std::string_view document_id) const;

  // ---- handle state ----

  // Absent for an in-memory engine.
  std::optional<PersistenceState> persistence;
  IndexMap indexes;
  // Ingest planning stamps it into plan_id and advances it. Never stored.
  std::uint64_t next_plan_id = 0;
  // Kept by a read-only handle between refreshes, by index key: what tells
  // whether anything it read has changed since.
  struct RefreshMark {
    std::string commit_token;
    // The log's size, and its inode and times: a log removed or cut and
    // grown back to its size (a writer's records move no counter) is told
    // apart by them.
    std::uint64_t wal_len = 0;
    std::uint64_t wal_inode = 0;
    std::int64_t wal_modified_ns = 0;
    std::int64_t wal_changed_ns = 0;
    std::uint64_t counter_lsn = 0;
    friend bool operator==(const RefreshMark&, const RefreshMark&) = default;
  };
  std::map<std::string, RefreshMark> refresh_state;
  // Set while WAL records are re-applied: writes then neither refuse a
  // read-only handle nor append records.
  bool replaying = false;
  // Tests only: runs in each reload pass of a refresh, after the logs are
  // read and before the commits are loaded, so that a test can commit
  // under the pass.
  std::function<void()> refresh_pass_hook_for_testing;

  // The refusal of writes on a read-only store (unless replaying).
  CoreResult<void> check_writable() const;
  // The writes' prelude: writable, index held, sidecars loaded.
  CoreResult<VectorOnlyIndex*> index_for_write(std::string_view index_id);

  bool in_memory() const { return !persistence.has_value(); }
  // Text is stored / indexed: always for an in-memory engine.
  bool stores_text() const { return !persistence || persistence->store_text; }
  bool indexes_text() const { return !persistence || persistence->index_text; }
  TextFlags text_flags() const { return TextFlags{stores_text(), indexes_text()}; }
  // Records are appended to the WAL.
  bool logs_writes() const {
    return persistence && !replaying && !persistence->read_only && persistence->wal_commit_mode();
  }

 private:
  // apply_native_wal_record, with a clashing record set aside and patches
  // checked on request.
  CoreResult<void> replay_record(std::string_view index_id, const storage::wal::WalRecord& record,
                                 ForeignChunkRecords foreign,
                                 LoggedPatches patches = LoggedPatches::as_logged);
  // Prepares the mutation on the index, logs it (stamped with the next
  // generation) and applies it.
  CoreResult<ApplyOutcome> commit_mutation(VectorOnlyIndex& index, const Mutation& mutation);

  // The writer of each index key's log, kept from its first append.
  std::map<std::string, storage::wal::LogWriter, std::less<>> wal_writers_;
};

// Loads the committed index under `key` in the store `dir` as a read-only
// open does, and drops it: fails exactly where that open would fail on it
// (a generation whose every digest holds can still pair files that do not
// agree). Returns the index's id.
CoreResult<std::string> check_committed_index_opens(const std::filesystem::path& dir,
                                                    const std::string& key);

// The first committed key of the store `dir` other than `except_key` whose
// index has the id `index_id`, if any: an open refuses a store in which two
// keys hold one id. Keys whose commit does not load are passed over; the
// open reports them itself.
CoreResult<std::optional<std::string>> key_holding_index_id(const std::filesystem::path& dir,
                                                            std::string_view index_id,
                                                            std::string_view except_key);

}  // namespace mirldb::engine
