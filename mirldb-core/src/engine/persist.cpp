#include "mirldb-core/src/engine/persist.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "base/src/file_io.h"
#include "mirldb-core/src/engine/base_writer.h"
#include "mirldb-core/src/engine/delta_writer.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/vector_flush.h"
#include "mirldb-core/src/vector/ann.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/generation_commit.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/lexical_store.h"
#include "mirldb-core/src/storage/lsn.h"
#include "mirldb-core/src/storage/multivec_store.h"
#include "mirldb-core/src/storage/spim_delta.h"
#include "mirldb-core/src/storage/state_journal.h"
#include "mirldb-core/src/storage/text_store.h"
#include "mirldb-core/src/storage/wal_format.h"
#include "mirldb-core/src/storage/wal_writer.h"

namespace mirldb::engine {

namespace fs = std::filesystem;
namespace cm = storage::commit_manifest;
using json::Value;

namespace {

bool names_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<std::uint64_t> u64_of(const Value* value) {
  if (value == nullptr || value->kind() != json::Kind::kUnsigned) return std::nullopt;
  return value->as_u64();
}

bool record_of_changes_empty(const VectorOnlyIndex& index) {
  return index.changed_documents.empty() && index.deleted_documents.empty() &&
         index.lexical_removals.empty() && index.text_removals.empty() &&
         index.multivec_removals.empty() && index.removed_stable_ids.empty() &&
         index.pending_rows.empty();
}

bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A file the live commit pins is as written: a regular file (a link is
// refused by every reader) of its pinned size and, when it changed after
// the handle last saw the commit (its ctime is the later one), of its
// pinned digest. Changes after the commit come only from outside; hashing
// every file for each delta would cost the delta the base.
bool pinned_file_intact(const fs::path& path, const Value& pin,
                        const struct timespec& seen_at) {
  const std::optional<std::uint64_t> bytes = storage::get_u64(pin, "file_bytes");
  const std::optional<std::string> digest = storage::get_str(pin, "sha256");
  struct stat st {};
  if (!bytes || !digest || base::file::lstat_path(path, st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != *bytes) {
    return false;
  }
  if (!newer(st.st_ctim, seen_at)) return true;
  const CoreResult<std::string> actual = storage::sha256_file_hex(path);
  return actual && *actual == *digest;
}

// Every base and delta segment a delta would keep is as the live commit
// pins it. The delta reads none of them, so one cut, rewritten or deleted
// from outside the process would show only at the next open, which it
// would fail with the delta's writes in it; a base writes them anew from
// memory. Any doubt (a pin unread, a file that cannot be stat'ed) takes the
// base, which is never wrong, only dearer.
bool lineage_intact(const fs::path& store_dir, const std::string& key, std::uint64_t epoch,
                    const cm::CommitManifest& live, const struct timespec& seen_at) {
  const fs::path snapshot = cm::base_json_path(store_dir, key, epoch);
  const fs::path spim = cm::base_spim_path(store_dir, key, epoch);
  const fs::path sptext = cm::base_sptext_path(store_dir, key, epoch);
  const fs::path splex = cm::base_splex_path(store_dir, key, epoch);
  const fs::path spmv = cm::base_spmv_path(store_dir, key, epoch);
  const fs::path spann = cm::base_spann_path(store_dir, key, epoch);
  const struct {
    std::string_view block;
    fs::path base;
    fs::path deltas;  // empty for a kind without segments
  } kinds[] = {
      {"json", snapshot, storage::state_journal::journal_dir(snapshot)},
      {"spim", spim, storage::spim_delta::delta_dir(spim)},
      {"sptext", sptext, storage::text_store::delta_dir(sptext)},
      {"splex", splex, storage::lexical_store::delta_dir(splex)},
      {"spmv", spmv, storage::multivec_store::delta_dir(spmv)},
      {"spann", spann, {}},
  };
  const auto intact = [&](const fs::path& path, const Value& pin) {
    return pinned_file_intact(path, pin, seen_at);
  };
  return std::ranges::all_of(kinds, [&](const auto& kind) {
    const Value* block = live.store_manifest(kind.block);
    return block == nullptr || storage::pinned_files_pass(*block, kind.base, kind.deltas, intact);
  });
}

// How a sidecar takes part in a commit: not at all, only by removals, or by
// entries a delta would append to the base's file.
enum class Involvement { kNone, kRemovals, kEntries };

Involvement involvement(const VectorOnlyIndex& index, bool removes,
                        bool (*holds)(const DocumentRecord&)) {
  const bool entries = std::any_of(index.changed_documents.begin(),
                                   index.changed_documents.end(), [&](const std::string& id) {
                                     const DocumentRecord* document = index.find_document(id);
                                     return document != nullptr && holds(*document);
                                   });
  if (entries) return Involvement::kEntries;
  return removes ? Involvement::kRemovals : Involvement::kNone;
}

// Text or token lists take part in this commit: removals when the handle
// keeps them, and a changed document that holds them whatever the handle's
// switches (a replayed write keeps what it logged, and a commit keeps what
// the documents hold).
Involvement text_involved(const VectorOnlyIndex& index, bool store_text) {
  return involvement(
      index, store_text && (!index.deleted_documents.empty() || !index.text_removals.empty()),
      [](const DocumentRecord& document) { return document.text.has_value(); });
}

Involvement lexical_involved(const VectorOnlyIndex& index, bool index_text) {
  return involvement(
      index, index_text && (!index.deleted_documents.empty() || !index.lexical_removals.empty()),
      [](const DocumentRecord& document) { return !document.chunk_tokens.empty(); });
}

// A multi-vector payload takes part in this commit. A delta only appends to
// the base's multi-vector sidecar, which a base without any payload lacks;
// its removals need none.
Involvement multivec_involved(const VectorOnlyIndex& index) {
  return involvement(index, false,
                     [](const DocumentRecord& document) { return document.multivec.has_value(); });
}

// The commit manifest rewritten for generation N with nothing else changed.
CoreResult<void> write_watermark(const VectorOnlyIndex& index, const fs::path& store_dir,
                                 std::uint64_t generation, bool durable) {
  const std::string& key = index.index_key();
  ASSIGN_OR_RETURN(std::optional<cm::CommitManifest> current,
                   cm::read_commit_manifest(cm::commit_manifest_path(store_dir, key)));
  if (!current) {
    return base::fail(
        CoreError::corrupt_store("watermark commit requires an existing commit manifest"));
  }
  const Value& body = current->body;
  cm::CommitBodyFields fields;
  fields.index_key = key;
  fields.generation = generation;
  fields.applied_lsn = std::max(index.applied_lsn, generation);
  fields.base_epoch = u64_of(body.find("base_epoch")).value_or(0);
  fields.document_count = u64_of(body.find("document_count")).value_or(0);
  fields.chunk_count = u64_of(body.find("chunk_count")).value_or(0);
  fields.native_dim = u64_of(body.find("native_dim"));
  const auto block = [&](std::string_view name) -> std::optional<Value> {
    const Value* value = current->store_manifest(name);
    return value ? std::optional<Value>(*value) : std::nullopt;
  };
  fields.json_manifest = block("json");
  fields.spim_manifest = block("spim");
  fields.sptext_manifest = block("sptext");
  fields.splex_manifest = block("splex");
  fields.spmv_manifest = block("spmv");
  fields.spann_block = block("spann");
  fields.spvf_manifest = block("spvf");
  RETURN_IF_ERROR(storage::replace_commit_manifest(
      store_dir, key, cm::build_commit_body(std::move(fields)), durable));
  gc_spvf_epochs(store_dir, key);
  return {};
}

// Empties the record of changes after the index's commit succeeded.
void mark_committed(VectorOnlyIndex& index, std::uint64_t generation) {
  // The committed rows stay in the native index; the records keep no second
  // copy, as after a reopen.
  index.release_chunk_vectors(index.changed_documents);
  index.mark_committed();
  index.pending_rows.clear();
  // An unreadable full-precision store stays so until a commit drops its
  // lineage: a commit that wrote no rows left its files missing, and a later
  // one that appended to them would fail for good.
  if (index.spvf_dropped) index.rescore_disabled = false;
  index.spvf_dropped = false;
  index.applied_lsn = std::max(index.applied_lsn, generation);
  index.committed_lsn = index.applied_lsn;
}

}  // namespace

bool journal_takes_delta(const Value* manifest, std::uint64_t document_count) {
  if (manifest == nullptr) return true;
  const Value* deltas = manifest->find("deltas");
  if (deltas == nullptr || !deltas->is_array() || deltas->as_array().empty()) return true;
  unsigned __int128 changed = 0;
  for (const Value& entry : deltas->as_array()) {
    if (!entry.is_object()) continue;
    changed += u64_of(entry.find("upserted_documents")).value_or(0);
    changed += u64_of(entry.find("deleted_documents")).value_or(0);
  }
  return deltas->as_array().size() <= 63 &&
         4 * changed < std::max<std::uint64_t>(document_count, 1);
}

CoreResult<CommitChoice> choose_commit(VectorOnlyIndex& index, const fs::path& store_dir,
                                       bool store_text, bool index_text) {
  const bool changes = !record_of_changes_empty(index);
  const bool lsn_moved = index.applied_lsn > index.committed_lsn;
  if (!changes && index.base_epoch != 0 && !lsn_moved && !index.force_base) {
    return CommitChoice{};
  }
  const bool watermark_candidate = !changes && lsn_moved;

  std::uint64_t n = index.generation;
  if ((watermark_candidate || index.force_base) && n <= index.base_epoch) {
    n = index.base_epoch + 1;
    index.generation = n;
  }
  // Generation 0 is never committed. The index counts on from the number it
  // commits, so that its next write (generation 1 otherwise) does not name
  // this commit's generation a second time.
  if (n == 0) {
    n = 1;
    index.generation = n;
  }

  CommitChoice choice;
  choice.generation = n;
  choice.fingerprint =
      index.native_index ? index.native_index->index().calibration_fingerprint() : 0;

  const std::uint64_t e = index.base_epoch;
  const std::string& key = index.index_key();
  bool eligible = !index.force_base && !index.chunk_moved && !index.base_chunks_disagree &&
                  e != 0 && index.sidecars_loaded &&
                  choice.fingerprint == index.base_calibration_fingerprint &&
                  names_file(cm::base_json_path(store_dir, key, e));
  std::optional<cm::CommitManifest> live;
  if (eligible) {
    // A live commit that cannot be read, is not the one the handle last
    // saw, or pins files damaged under the handle, takes a base: the handle
    // holds every document, and a delta would keep files that the next open
    // refuses.
    CoreResult<std::optional<cm::CommitManifest>> read =
        cm::read_commit_manifest(cm::commit_manifest_path(store_dir, key));
    const std::optional<VectorOnlyIndex::CommitSeen>& seen = index.commit_seen;
    if (read && *read && seen && (*read)->body_sha256 == seen->body_sha256 &&
        lineage_intact(store_dir, key, e, **read, seen->ctime)) {
      live = std::move(*read);
    } else {
      eligible = false;
    }
  }
  const auto named = [&](std::string_view block) {
    return live && live->store_manifest(block) != nullptr;
  };
  // A sidecar base takes a delta only when the live commit names it. One it
  // does not name (kept from the store's own history, say, after a pull of
  // this generation shipped without texts) holds entries the index never
  // loaded: a delta on it would bring them back at the next open. Removals
  // alone need no base when the commit names none: there is nothing to
  // remove, and a store that keeps no text would write a whole base for
  // every delete.
  const auto takes_delta = [&](Involvement involved, std::string_view block) {
    return involved == Involvement::kNone || named(block) || involved == Involvement::kRemovals;
  };
  eligible = eligible && takes_delta(text_involved(index, store_text), "sptext") &&
             takes_delta(lexical_involved(index, index_text), "splex");
  // A delta's state cannot drop the rescore options its base names (replay
  // only replaces keys): a lineage dropped by a delta would come back at the
  // next open holding only the rows written after it, ranking them exactly
  // and every older row by its quantized score.
  if (eligible && drops_full_precision_lineage(index)) eligible = false;
  eligible = eligible && takes_delta(multivec_involved(index), "spmv");
  if (eligible) {
    // A journal manifest that cannot be read takes a base, which writes a
    // new one: failing instead would fail every commit, and every writable
    // open that has a log to replay.
    const CoreResult<std::optional<Value>> journal =
        storage::state_journal::read_manifest_optional(cm::base_json_path(store_dir, key, e));
    eligible = journal.has_value() &&
               journal_takes_delta(*journal ? &**journal : nullptr, index.documents.size());
  }
  if (!eligible) {
    choice.kind = CommitKind::kBase;
    // A base never rewrites the live base's files in place: a crash in the
    // middle would leave the live commit naming half-written files.
    if (choice.generation <= index.base_epoch) {
      choice.generation = index.base_epoch + 1;
      index.generation = choice.generation;
    }
  } else {
    choice.kind = watermark_candidate ? CommitKind::kWatermark : CommitKind::kDelta;
  }
  return choice;
}

void note_live_commit(VectorOnlyIndex& index, const fs::path& store_dir) {
  index.commit_seen.reset();
  const fs::path path = cm::commit_manifest_path(store_dir, index.index_key());
  struct stat st {};
  if (base::file::stat_path(path, st) != 0) return;
  const CoreResult<std::optional<cm::CommitManifest>> read = cm::read_commit_manifest(path);
  if (!read || !*read) return;
  index.commit_seen = VectorOnlyIndex::CommitSeen{(*read)->body_sha256, st.st_ctim};
}

void order_rows_by_cluster(VectorOnlyIndex& index) {
  const std::optional<CoreAnnOptions>& ann = index.ann();
  const std::shared_ptr<const vector::ClusterIndex> clusters = index.cluster_index;
  if (!ann || !clusters || !index.native_index) return;
  const std::size_t rows = index.chunk_documents.size();
  const std::uint64_t cluster_count = vector::ann_cluster_count(ann->clusters, rows);
  const std::uint64_t nprobe = vector::ann_nprobe_effective(
      vector::ann_nprobe(std::nullopt, ann->nprobe, cluster_count), cluster_count);
  if (rows < 2 || cluster_count < 2 || nprobe >= cluster_count) return;

  std::vector<std::uint64_t> posted;
  posted.reserve(clusters->posted_id_count());
  for (const std::vector<std::uint64_t>& posting : clusters->postings()) {
    posted.insert(posted.end(), posting.begin(), posting.end());
  }
  SpindrelNativeIndex& native = *index.native_index;
  const std::uint64_t stamp = native.rows_stamp();
  // Postings that are no permutation of the live rows are not this step's
  // error: the rows stay put and the base writer reports a posting that
  // names a row it does not hold.
  if (!native.reorder_rows(posted).has_value()) return;
  // The cluster runs name rows by slot.
  if (native.rows_stamp() != stamp) index.cluster_runs.reset();
}

CoreResult<void> CoreEngine::persist() {
  if (!persistence) return {};
  if (persistence->read_only) {
    return base::fail(CoreError::invalid_argument("read-only engine cannot persist"));
  }
  RETURN_IF_ERROR(persistence->check_owner());
  const PersistenceState& state = *persistence;
  const CommitSwitches switches{state.fsync, state.store_text, state.index_text,
                                state.compress_text};
  const auto commit = [&](VectorOnlyIndex& index) -> CoreResult<CommitChoice> {
    ASSIGN_OR_RETURN(const CommitChoice choice,
                     choose_commit(index, state.path, state.store_text, state.index_text));
    if (choice.kind != CommitKind::kSkip) {
      RETURN_IF_ERROR(cm::check_generation_dir(state.path, index.index_key()));
    }
    switch (choice.kind) {
      case CommitKind::kSkip:
        break;
      case CommitKind::kWatermark:
        RETURN_IF_ERROR(write_watermark(index, state.path, choice.generation, state.fsync));
        break;
      case CommitKind::kDelta:
        RETURN_IF_ERROR(write_index_delta(index, state.path, switches, choice.generation));
        break;
      case CommitKind::kBase:
        order_rows_by_cluster(index);
        RETURN_IF_ERROR(write_index_base(index, state.path, switches, choice.generation));
        index.base_epoch = choice.generation;
        index.base_calibration_fingerprint = choice.fingerprint;
        index.force_base = false;
        index.base_chunks_disagree = false;
        break;
    }
    return choice;
  };
  // An index a failed write left part-way is not committed; the others are,
  // and the persist then reports it.
  CoreResult<void> partway;
  for (auto& [id, index] : indexes) {
    if (index.left_partway) {
      if (partway) partway = check_not_left_partway(index);  // the first one is reported
      continue;
    }
    const bool rescore_was_disabled = index.rescore_disabled;
    CoreResult<CommitChoice> committed = commit(index);
    // A commit that found the full-precision store damaged turned rescoring
    // off: committed again, it drops the store (in a base, the one commit
    // that can) instead of failing.
    if (!committed && index.rescore_disabled && !rescore_was_disabled) committed = commit(index);
    RETURN_IF_ERROR(committed);
    const CommitChoice choice = *committed;
    if (choice.kind != CommitKind::kSkip) {
      mark_committed(index, choice.generation);
      note_live_commit(index, state.path);
    }
    if (state.wal_commit_mode()) {
      // A commit can take long: records appended meanwhile under a lock
      // file that replaced ours would go with the log. The commit stands;
      // the log stays, its committed records skipped by every later open.
      RETURN_IF_ERROR(persistence->check_owner());
      RETURN_IF_ERROR(
          storage::lsn::forget_log_length(state.path, index.index_key(), state.fsync));
      RETURN_IF_ERROR(storage::wal::truncate(storage::wal::wal_path(state.path, index.index_key()),
                                             state.fsync));
      if (auto writer = wal_writers_.find(index.index_key()); writer != wal_writers_.end()) {
        writer->second.reset();
      }
    }
  }
  return partway;
}

}  // namespace mirldb::engine
