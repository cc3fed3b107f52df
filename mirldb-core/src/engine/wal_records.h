// Payloads of the four native WAL operations that the engine's writes log
// and its replay reads back. Payloads are JSON objects written compact with
// keys in ascending byte order; the WAL layer adds the root key "lsn".
// Vector components are single-precision values widened exactly to double
// (0.1f is written 0.10000000149011612).
//
//   "upsert_vectors"           {"vectors": [vector-document...]}
//     vector-document          {"document_id", "metadata", "patch_matrix":
//                               null | {"bytes", "dtype", "patch_count"},
//                               "text": string | null,
//                               "tokens": [[token...]] | null, "vector"}
//   "delete_documents"         {"document_ids": [id...]}  (every id passed)
//   "update_document_payload"  {"document_id", "metadata"?, "text"?, "tokens"?}
//   "apply_embedded_documents" {"added_chunks": [{"chunk_id", "content_hash",
//                               "document_id", "embedding"}...],
//                               "documents": [{"chunk_ids", "content_hash",
//                               "document_id", "metadata", "text", "tokens"}...],
//                               "removed_chunk_ids": [id...]}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine::wal_records {

inline constexpr std::string_view kUpsertVectors = "upsert_vectors";
inline constexpr std::string_view kDeleteDocuments = "delete_documents";
inline constexpr std::string_view kUpdateDocumentPayload = "update_document_payload";
inline constexpr std::string_view kApplyEmbeddedDocuments = "apply_embedded_documents";

// True for the four operations the engine re-applies itself.
bool is_native_operation(std::string_view op);

json::Value float_array(std::span<const float> values);
json::Value string_array(std::span<const std::string> values);
json::Value metadata_object(const Metadata& metadata);
// [[token...]...]
json::Value token_lists(std::span<const std::vector<std::string>> lists);

// The object one document contributes to "vectors". Never fails.
json::Value wal_vector_document(const CoreVectorDocument& document,
                                const std::optional<MultiVecRecord>& patch, bool include_text,
                                bool include_tokens);

json::Value upsert_vectors_payload(json::Array vectors);
json::Value delete_documents_payload(std::span<const std::string> document_ids);
// `text`: absent leaves the key out; a null optional inside writes null.
// `tokens`: absent leaves the key out.
json::Value update_document_payload(
    const std::string& document_id, const std::optional<Metadata>& metadata,
    const std::optional<std::optional<std::string>>& text,
    const std::optional<std::vector<std::vector<std::string>>>& tokens);

json::Value added_chunk_object(const std::string& chunk_id, const std::string& chunk_text,
                               const std::string& document_id, std::span<const float> embedding);
json::Value embedded_document_object(std::span<const std::string> chunk_ids,
                                     const std::string& content_hash,
                                     const std::string& document_id, const Metadata& metadata,
                                     const std::optional<std::string>& text,
                                     std::span<const std::vector<std::string>> tokens);
json::Value apply_embedded_documents_payload(json::Array added_chunks, json::Array documents,
                                             std::span<const std::string> removed_chunk_ids);

// ---- reading payloads back ----

// Metadata from a JSON value: an object's string values kept, other values
// as "", anything but an object gives none.
Metadata metadata_from_value(const json::Value* value);

struct WalVectorDocument {
  CoreVectorDocument document;
  std::optional<MultiVecRecord> patch;
  // The "tokens" key when it is an array (of token lists).
  std::optional<std::vector<std::vector<std::string>>> tokens;
};

CoreResult<std::vector<WalVectorDocument>> read_upsert_vectors(const json::Value& payload);
CoreResult<std::vector<std::string>> read_delete_documents(const json::Value& payload);

struct WalPayloadUpdate {
  std::string document_id;
  std::optional<Metadata> metadata;
  std::optional<std::optional<std::string>> text;  // absent: unchanged; null: cleared
  std::optional<std::vector<std::vector<std::string>>> tokens;
};

CoreResult<WalPayloadUpdate> read_update_document_payload(const json::Value& payload);

struct WalEmbeddedDocument {
  std::string document_id;
  std::vector<std::string> chunk_ids;
  std::string content_hash;  // "" when not a string
  Metadata metadata;
  std::optional<std::string> text;
  std::vector<std::vector<std::string>> tokens;  // aligned with chunk_ids
};

struct WalEmbeddedDocuments {
  std::vector<std::string> removed_chunk_ids;
  // Added chunk id to embedding; a repeated chunk id keeps its last one.
  std::map<std::string, std::vector<float>, std::less<>> added_chunks;
  std::vector<WalEmbeddedDocument> documents;
};

// The shape checks of an "apply_embedded_documents" payload for an index of
// `vector_dim`; what the chunks refer to is checked against the index by the
// replay.
CoreResult<WalEmbeddedDocuments> read_apply_embedded_documents(const json::Value& payload,
                                                               std::uint64_t vector_dim);

}  // namespace mirldb::engine::wal_records
