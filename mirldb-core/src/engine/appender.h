// The shared-lock appender: many processes log writes to one store at once
// without a writer engine. Each append checks its input, builds the payload
// of one native WAL record, stamps it with the next LSN of `<key>.lsn` and
// appends it to `<key>.wal`. The appender holds no index state and never
// touches a generation: its records reach the index when a writable open or
// the checkpointer folds them.
//
// Locks, always in this order and only for the span of one call:
// `.mirldb.lock` shared (unless `acquire_writer_lock` is off), so appends
// exclude writer engines and checkpoint folds but not one another; then
// `<key>.lsn` exclusive while the record is stamped, written and counted, so
// LSNs are unique and the log's frames are in LSN order.
//
// Thread-safety: the object is immutable after `open` and owns no descriptor
// between calls; several threads may append through one appender, and
// serialise only on the counter's file lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/engine/plan.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine {

class CoreAppender {
 public:
  // Serves a WAL-mode store holding exactly one index: finds its key and
  // dimension, cuts a torn log tail, refuses a log holding records only the
  // Python engine can replay, and reseeds the LSN counter.
  static CoreResult<CoreAppender> open(const CoreOpenOptions& options);

  // Each logs one record and returns its LSN; nothing is logged when a check
  // fails.
  CoreResult<std::uint64_t> append_vectors(std::span<const CoreVectorDocument> documents) const;
  CoreResult<std::uint64_t> append_deletes(std::span<const std::string> document_ids) const;
  CoreResult<std::uint64_t> append_embedded_documents(
      const IngestPlan& plan, std::span<const std::vector<float>> embeddings) const;

  // Chunks documents into a plan for the caller to embed; reads no file and
  // takes no lock. Every chunk is to be embedded; the plan's index id is the
  // store's index key.
  CoreResult<IngestPlan> prepare_documents(std::span<const CoreDocument> documents) const;

  // The common step of the appends: stamps `payload` and logs it under the
  // locks. The payload is not checked here.
  CoreResult<std::uint64_t> append_one(std::string_view op, json::Value payload) const;

  const std::filesystem::path& path() const { return path_; }
  const std::string& index_key() const { return index_key_; }
  std::uint64_t vector_dim() const { return vector_dim_; }
  std::uint64_t chunk_character_limit() const { return chunk_character_limit_; }
  bool fsync() const { return fsync_; }
  bool store_text() const { return store_text_; }
  bool index_text() const { return index_text_; }
  bool acquire_writer_lock() const { return acquire_writer_lock_; }

 private:
  CoreAppender() = default;

  // Fails unless the directory at the appender's path is the one it opened.
  CoreResult<void> check_same_store() const;

  std::filesystem::path path_;
  std::string index_key_;
  std::uint64_t vector_dim_ = 0;
  std::uint64_t chunk_character_limit_ = 900;
  bool fsync_ = false;
  bool store_text_ = false;
  bool index_text_ = false;
  bool acquire_writer_lock_ = true;
  // The store directory the appender was opened on: a store moved away or
  // removed, and another put at its path, must not take its records. A
  // directory made at once may get the old one's inode number; its birth
  // time (where the file system keeps one) tells them apart.
  struct DirectoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t born_seconds = 0;
    std::uint32_t born_nanoseconds = 0;
    bool operator==(const DirectoryIdentity&) const = default;
  };
  static CoreResult<DirectoryIdentity> identity_of(const std::filesystem::path& dir);
  DirectoryIdentity store_identity_;
};

}  // namespace mirldb::engine
