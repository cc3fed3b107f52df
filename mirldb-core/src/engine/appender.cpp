#include "mirldb-core/src/engine/appender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "base/src/file_io.h"
#include "base/src/value_bound.h"
#include "mirldb-core/src/engine/create_index.h"
#include "mirldb-core/src/engine/embedded_payload.h"
#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/engine/persistent_lock.h"
#include "mirldb-core/src/engine/store_path.h"
#include "mirldb-core/src/engine/text_ingest.h"
#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/storage/generation_load.h"
#include "mirldb-core/src/storage/lsn.h"
#include "mirldb-core/src/storage/wal_reader.h"
#include "mirldb-core/src/storage/wal_set_aside.h"
#include "mirldb-core/src/storage/wal_writer.h"

namespace mirldb::engine {

namespace fs = std::filesystem;
namespace lsn = storage::lsn;
namespace wal = storage::wal;

namespace {

CoreError invalid(std::string message) { return CoreError::invalid_argument(std::move(message)); }

CoreError io_failure(const std::string& what) {
  return CoreError::internal("persistent engine I/O failed: " + what);
}

// The shared store lock when the appender takes it, else nothing.
CoreResult<std::optional<PersistentLock>> shared_store_lock(const fs::path& dir, bool take) {
  if (!take) return std::optional<PersistentLock>();
  ASSIGN_OR_RETURN(PersistentLock lock,
                   acquire_store_lock_through_gate(dir, /*shared=*/true, kSharedLockTimeoutMessage));
  return std::optional<PersistentLock>(std::move(lock));
}

std::uint64_t lsn_floor(const storage::StoreMetadata& metadata) {
  return std::max(metadata.generation, metadata.applied_lsn);
}

}  // namespace

CoreResult<CoreAppender> CoreAppender::open(const CoreOpenOptions& options) {
  // A NUL would cut the path short on its way to the system.
  if (options.path.find('\0') != std::string::npos) {
    return base::fail(invalid("store path must not contain a NUL byte"));
  }
  ASSIGN_OR_RETURN(const bool exists, store_directory_exists(options.path));
  if (options.path.empty() || !exists) return base::fail(invalid("append path does not exist"));
  std::error_code ec;
  if (options.commit_mode != "wal") {
    return base::fail(
        invalid("append requires wal commit mode; generation mode does not replay the WAL"));
  }
  // Absolute, so that a later change of the working directory does not move
  // the store under the appender.
  const fs::path dir = fs::absolute(fs::path(options.path), ec);
  if (ec) return base::fail(io_failure(ec.message()));

  ASSIGN_OR_RETURN(std::optional<PersistentLock> store_lock,
                   shared_store_lock(dir, options.acquire_writer_lock));
  ASSIGN_OR_RETURN(std::vector<std::string> keys, store_commit_keys(dir));
  if (keys.empty()) return base::fail(invalid("no index to append to at this path"));
  if (keys.size() > 1) return base::fail(invalid("append requires exactly one index at the path"));
  const std::string& key = keys.front();
  ASSIGN_OR_RETURN(storage::StoreMetadata metadata, storage::load_store_metadata(dir, key));
  if (metadata.native_dim == 0) {
    return base::fail(invalid("index has no vector dimension to append against"));
  }
  const bool fsync = options.durability == "fsync";
  RETURN_IF_ERROR(lsn::reseed_from_log(dir, key, lsn_floor(metadata), fsync));
  // Taken once the open has written what it writes in the directory.
  ASSIGN_OR_RETURN(const DirectoryIdentity identity, identity_of(dir));

  CoreAppender appender;
  appender.path_ = dir;
  appender.index_key_ = key;
  appender.vector_dim_ = metadata.native_dim;
  appender.chunk_character_limit_ = options.chunk_character_limit;
  appender.fsync_ = fsync;
  appender.store_text_ = options.store_text;
  appender.index_text_ = options.index_text;
  appender.acquire_writer_lock_ = options.acquire_writer_lock;
  appender.store_identity_ = identity;
  return appender;
}

CoreResult<CoreAppender::DirectoryIdentity> CoreAppender::identity_of(const fs::path& dir) {
  struct statx st {};
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) {
    return base::fail(io_failure(base::file::errno_text(errno)));
  }
  DirectoryIdentity identity;
  identity.device = ::makedev(st.stx_dev_major, st.stx_dev_minor);
  identity.inode = st.stx_ino;
  if ((st.stx_mask & STATX_BTIME) != 0) {
    identity.born_seconds = st.stx_btime.tv_sec;
    identity.born_nanoseconds = st.stx_btime.tv_nsec;
  }
  return identity;
}

CoreResult<void> CoreAppender::check_same_store() const {
  const CoreResult<DirectoryIdentity> now = identity_of(path_);
  if (!now || *now != store_identity_) {
    return base::fail(invalid(
        "the store was moved or replaced since this appender was opened; open it again"));
  }
  return {};
}

CoreResult<std::uint64_t> CoreAppender::append_one(std::string_view op,
                                                   json::Value payload) const {
  // Checked before the lock, so that nothing is made in another directory,
  // and again under it, which the directory could have changed before.
  RETURN_IF_ERROR(check_same_store());
  ASSIGN_OR_RETURN(std::optional<PersistentLock> store_lock,
                   shared_store_lock(path_, acquire_writer_lock_));
  RETURN_IF_ERROR(check_same_store());
  // The floor is read afresh: a checkpoint or writer may have committed
  // since the last append, and stamps must stay above what it committed.
  ASSIGN_OR_RETURN(storage::StoreMetadata metadata, storage::load_store_metadata(path_, index_key_));
  const std::uint64_t floor = lsn_floor(metadata);
  // A pull may have put an index of another dimension under the key since
  // open. Vectors checked against the old one would fail every later fold
  // of the log, and no writer could open the store again.
  if (op != kDeleteDocuments && metadata.native_dim != 0 && metadata.native_dim != vector_dim_) {
    return base::fail(invalid(
        "the index's vector dimension changed since this appender was opened; open it again"));
  }
  // Writes a forced pull set aside and then died holding are still pending
  // on this commit: an append now would be stamped as if they had never been
  // made, and its log could not be replayed beside theirs.
  ASSIGN_OR_RETURN(const wal::SetAsideLogs aside, wal::find_set_aside_logs(path_, index_key_));
  if (aside.live && !aside.live->scan.records.empty()) {
    return base::fail(invalid(
        "writes that a forced pull set aside and did not finish discarding are pending; open "
        "the store with a writer once to replay them before appending"));
  }

  const fs::path counter_path = lsn::counter_path(path_, index_key_);
  RETURN_IF_ERROR(lsn::create_counter_dir(counter_path));
  ASSIGN_OR_RETURN(base::file::LockedFile counter, lsn::open_exclusive(counter_path));
  ASSIGN_OR_RETURN(std::optional<lsn::LsnCounterRecord> stored, lsn::read_counter(counter.get()));

  const fs::path log = wal::wal_path(path_, index_key_);
  std::error_code ec;
  std::uint64_t log_size = fs::file_size(log, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) return base::fail(io_failure(ec.message()));
    log_size = 0;
  }

  std::uint64_t last = 0;
  std::uint64_t valid_len = 0;
  if (stored && stored->wal_len && *stored->wal_len != 0 && *stored->wal_len == log_size) {
    // The counter matches the log as the last append left it: no scan.
    last = std::max(stored->last_lsn, floor);
    valid_len = *stored->wal_len;
  } else {
    ASSIGN_OR_RETURN(wal::WalScan scan, wal::read_records_with_valid_len(log));
    RETURN_IF_ERROR(wal::repair_torn_tail(log, scan.valid_len, scan.file_len));
    last = stored ? std::max(stored->last_lsn, floor) : floor;
    for (const wal::WalRecord& record : scan.records) {
      if (record.lsn) last = std::max(last, *record.lsn);
    }
    valid_len = scan.valid_len;
  }
  if (last == std::numeric_limits<std::uint64_t>::max()) {
    return base::fail(invalid("LSN counter would overflow u64"));
  }
  const std::uint64_t stamp = last + 1;
  ASSIGN_OR_RETURN(const std::uint64_t frame_len,
                   wal::append_record(log, stamp, op, std::move(payload), fsync_));
  const std::uint64_t new_len = (valid_len == 0 ? wal::kHeaderBytes : valid_len) + frame_len;
  RETURN_IF_ERROR(lsn::write_counter(counter.get(), stamp, new_len, fsync_));
  // The counter lock goes first (the descriptor), then the store lock.
  counter.reset();
  store_lock.reset();
  return stamp;
}

CoreResult<std::uint64_t> CoreAppender::append_deletes(
    std::span<const std::string> document_ids) const {
  if (document_ids.empty()) {
    return base::fail(invalid("append_deletes requires at least one document id"));
  }
  for (const std::string& id : document_ids) {
    if (is_blank(id)) return base::fail(invalid("document_id is required"));
  }
  const Mutation mutation(
      DeleteDocuments{std::vector<std::string>(document_ids.begin(), document_ids.end())});
  return append_one(operation_name(mutation), encode_payload(mutation));
}

CoreResult<std::uint64_t> CoreAppender::append_vectors(
    std::span<const CoreVectorDocument> documents) const {
  if (documents.empty()) return base::fail(invalid("append_vectors requires at least one document"));
  for (const CoreVectorDocument& doc : documents) {
    if (is_blank(doc.document_id)) return base::fail(invalid("document_id is required"));
    if (doc.vector.size() != vector_dim_) {
      return base::fail(invalid("vector dimension does not match index"));
    }
    if (!base::all_within_value_bound(doc.vector)) {
      return base::fail(invalid("vector contains a non-finite or out-of-range value"));
    }
  }
  // Logged as a writer engine with the same text switches would log it, so
  // the fold rebuilds the same documents.
  UpsertVectors upsert;
  upsert.documents.reserve(documents.size());
  for (const CoreVectorDocument& doc : documents) {
    VectorDocumentChange change;
    change.document_id = doc.document_id;
    change.vector = doc.vector;
    change.metadata = doc.metadata;
    if (store_text_) change.text = doc.text;
    if (index_text_ && doc.text) change.tokens = TokenLists{lexical::tokenize(*doc.text)};
    upsert.documents.push_back(std::move(change));
  }
  const Mutation mutation(std::move(upsert));
  return append_one(operation_name(mutation), encode_payload(mutation));
}

CoreResult<std::uint64_t> CoreAppender::append_embedded_documents(
    const IngestPlan& plan, std::span<const std::vector<float>> embeddings) const {
  if (plan.documents.empty()) {
    return base::fail(invalid("append_embedded_documents requires at least one document"));
  }
  if (plan.store_text != store_text_ || plan.index_text != index_text_) {
    return base::fail(
        invalid("prepared plan's store_text/index_text does not match this appender"));
  }
  ASSIGN_OR_RETURN(json::Value payload,
                   build_embedded_documents_payload(plan, embeddings, vector_dim_));
  return append_one(kApplyEmbeddedDocuments, std::move(payload));
}

CoreResult<IngestPlan> CoreAppender::prepare_documents(
    std::span<const CoreDocument> documents) const {
  if (documents.empty()) {
    return base::fail(invalid("prepare_documents requires at least one document"));
  }
  ASSIGN_OR_RETURN(IngestPlan plan, plan_documents(documents, store_text_, index_text_,
                                                   chunk_character_limit_));
  plan.index_id = index_key_;
  return plan;
}

}  // namespace mirldb::engine
