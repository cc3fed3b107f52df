// The base generation of one index: its whole committed state, written as
// generation N by the storage core (storage/generation_commit.h), the
// commit manifest last. Also the two JSON objects other writers share: the
// state header (sent again with every delta) and the state payload that the
// rebuild reads back (rebuild.h).
//
// State header: a key-sorted object of the index's options and counters
// ("ann", "cache_reuse_count", "client_id_hash", "columnar_generation",
// "created_at", "delete_count", "deleted_chunk_count", "embedded_chunk_count",
// "fallback_count", "fallback_reasons", "index_id", "index_key", "metadata",
// "model", "name", "native_dim", "provider", "query_count", "rescore",
// "route_profile", "schema_version", "spindrel_bit_width", "status",
// "storage_profile", "task", "updated_at"; "ann" and "rescore" only when set).
// State payload: the header plus "chunks" (one {"chunk_id", "content_hash",
// "document_id"} per chunk, stably sorted by chunk id), "document_chunk_ids",
// "document_hashes" and "document_metadata".
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/generation_commit.h"

namespace mirldb::engine {

// The engine's switches a commit is written with.
struct CommitSwitches {
  bool durable = false;  // durability "fsync"
  bool store_text = false;
  bool index_text = false;
  bool compress_text = false;
};

json::Value state_header_for_index(const VectorOnlyIndex& index);
// The same, given the index's chunk count (the sum over its documents), for a
// caller that counted them already: a walk of every document costs a delta.
json::Value state_header_for_index(const VectorOnlyIndex& index, std::uint64_t embedded_chunks);
json::Value state_payload_for_index(const VectorOnlyIndex& index);

// "<TMPDIR or /tmp>/mirldb-core-spim-<pid>-<index id>-<generation>-<ns>-<n>.spim",
// n counting the names this process drew: the scratch file the quantized
// index passes through. An index id too long for that name is stood for by
// 32 hex digits of its SHA-256.
std::filesystem::path scratch_spim_path(std::string_view index_id, std::uint64_t generation);

// The (document id, copy) pairs of the listed documents that hold a text,
// token lists, or a multi-vector payload; ids of no document are passed over.
storage::TextDocuments raw_text_for_documents(const VectorOnlyIndex& index,
                                              const filter::IdSet& document_ids);
storage::LexicalDocuments lexical_tokens_for_documents(const VectorOnlyIndex& index,
                                                       const filter::IdSet& document_ids);
storage::MultiVecDocuments multivec_for_documents(const VectorOnlyIndex& index,
                                                  const filter::IdSet& document_ids);

// Flushes the full-precision rows, writes generation N whole and makes it
// live, then collects old full-precision epochs. Changes nothing in the index
// but what the flush changes and a native index built for ANN postings; the
// scratch file is removed whatever happens.
CoreResult<void> write_index_base(VectorOnlyIndex& index, const std::filesystem::path& store_dir,
                                  const CommitSwitches& switches, std::uint64_t generation);

}  // namespace mirldb::engine
