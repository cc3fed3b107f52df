// Re-applying logged writes: one record at a time (the writable open and the
// refresh of a read-only handle drive the loop themselves), a batch above
// the applied LSN (checkpoint), and an external unstamped segment.
#include <cstdio>
#include <limits>
#include <string>

#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/storage/wal_reader.h"

namespace mirldb::engine {

namespace {

// Clears `replaying` on every way out of a batch.
class ReplayingScope {
 public:
  explicit ReplayingScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~ReplayingScope() { flag_ = false; }
  ReplayingScope(const ReplayingScope&) = delete;
  ReplayingScope& operator=(const ReplayingScope&) = delete;

 private:
  bool& flag_;
};

CoreResult<void> check_native(std::span<const storage::wal::WalRecord> records) {
  for (const auto& record : records) {
    if (!is_native_operation(record.op)) {
      return base::fail(CoreError::unsupported("native WAL replay does not support " + record.op));
    }
  }
  return {};
}

}  // namespace

CoreResult<void> CoreEngine::apply_native_wal_record(std::string_view index_id,
                                                     const storage::wal::WalRecord& record) {
  return replay_record(index_id, record, ForeignChunkRecords::refuse);
}

CoreResult<void> CoreEngine::replay_record(std::string_view index_id,
                                           const storage::wal::WalRecord& record,
                                           ForeignChunkRecords foreign, LoggedPatches patches) {
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  ASSIGN_OR_RETURN(Mutation mutation,
                   decode_payload(record.op, record.payload, found->second.vector_dim()));
  if (const auto* upsert = std::get_if<UpsertVectors>(&mutation);
      upsert != nullptr && patches == LoggedPatches::checked) {
    for (const VectorDocumentChange& document : upsert->documents) {
      if (!document.patch) continue;
      if (auto error = patch_error(*document.patch, found->second.vector_dim())) {
        return base::fail(CoreError::invalid_argument(std::move(*error)));
      }
    }
  }
  // Appenders log without an index to check against, so two of them can
  // each be acknowledged for writes that clash (a vector document named as
  // another document's chunk). A writer would have refused the later one;
  // replay leaves it out, as it changes nothing, and says so. Refused, it
  // would stop every later open and fold of the store for good.
  if (foreign == ForeignChunkRecords::set_aside) {
    if (const char* clash = found->second.chunk_clash(mutation)) {
      std::fprintf(stderr, "mirldb: WAL record %s of index %.*s set aside: %s\n",
                   record.lsn ? ("at LSN " + std::to_string(*record.lsn)).c_str() : "without LSN",
                   static_cast<int>(index_id.size()), index_id.data(), clash);
      return {};
    }
  }
  RETURN_IF_ERROR(apply_mutation(index_id, mutation));
  return {};
}

CoreResult<void> CoreEngine::replay_wal_tail(std::string_view index_id,
                                             std::span<const storage::wal::WalRecord> records,
                                             std::uint64_t floor, FloorRecord floor_record) {
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  VectorOnlyIndex& index = found->second;
  ReplayingScope scope(replaying);
  for (const auto& record : records) {
    if (record.lsn && *record.lsn < floor) continue;
    const std::uint64_t generation = index.generation;
    RETURN_IF_ERROR(replay_record(index_id, record, ForeignChunkRecords::set_aside));
    if (record.lsn && *record.lsn == floor && floor_record == FloorRecord::kKeepsGeneration) {
      index.generation = generation;
    }
    if (record.lsn) index.applied_lsn = std::max(index.applied_lsn, *record.lsn);
  }
  return {};
}

CoreResult<std::uint64_t> CoreEngine::apply_replay_records(
    std::string_view index_id, std::span<const storage::wal::WalRecord> records,
    ForeignChunkRecords foreign, LoggedPatches patches) {
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  RETURN_IF_ERROR(check_native(records));
  VectorOnlyIndex& index = found->second;
  ReplayingScope scope(replaying);
  std::uint64_t applied = 0;
  for (const auto& record : records) {
    if (record.lsn && *record.lsn <= index.applied_lsn) continue;
    RETURN_IF_ERROR(replay_record(index_id, record, foreign, patches));
    ++applied;
    if (record.lsn) index.applied_lsn = std::max(index.applied_lsn, *record.lsn);
  }
  index.generation = std::max(index.generation, index.applied_lsn);
  return applied;
}

CoreResult<std::uint64_t> CoreEngine::fold_wal_segment(std::string_view index_id,
                                                       std::string_view segment,
                                                       std::uint64_t first_lsn) {
  ASSIGN_OR_RETURN(std::vector<storage::wal::WalRecord> records,
                   storage::wal::decode_wal_segment(segment));
  for (const auto& record : records) {
    if (record.lsn) {
      return base::fail(CoreError::invalid_argument(
          "segment records already carry LSNs; segments on the wire must be unstamped"));
    }
  }
  // LSNs start at 1: a record stamped 0 could never rise above an applied
  // LSN of 0 and would be skipped without a word.
  if (first_lsn == 0 && !records.empty()) {
    return base::fail(CoreError::invalid_argument("first_lsn must be at least 1"));
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (!records.empty() && records.size() - 1 > kMax - first_lsn) {
    return base::fail(CoreError::invalid_argument("LSN stamping would overflow u64"));
  }
  for (std::size_t i = 0; i < records.size(); ++i) records[i].lsn = first_lsn + i;

  if (!persistence) {
    return base::fail(CoreError::invalid_argument(
        "an in-memory engine has no durable watermark to fold external records against"));
  }
  if (persistence->read_only) {
    return base::fail(
        CoreError::invalid_argument("read-only engine cannot apply external WAL records"));
  }
  if (persistence->wal_commit_mode()) {
    return base::fail(CoreError::invalid_argument(
        "applying external WAL records requires generation commit mode; a wal-mode store folds "
        "its own tail via fold_wal_tail"));
  }
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  if (records.empty()) return 0;
  RETURN_IF_ERROR(check_native(records));
  std::vector<storage::wal::WalRecord> kept;
  for (auto& record : records) {
    if (*record.lsn > found->second.applied_lsn) kept.push_back(std::move(record));
  }
  // The records are the caller's, re-applied as its writes: their patches
  // pass the live write's checks.
  return apply_replay_records(index_id, kept, ForeignChunkRecords::refuse, LoggedPatches::checked);
}

}  // namespace mirldb::engine
