// One engine write as a plain value: what an engine write logs and then
// applies, and what replay decodes from a WAL record and applies the same
// way (`VectorOnlyIndex::apply`). Each of the four native operations has one
// payload codec here; nothing else builds or reads their payloads.
//
// Payloads are JSON objects written compact with keys in ascending byte
// order; the WAL layer adds the root key "lsn". Vector components are
// single-precision values widened exactly to double (0.1f is written
// 0.10000000149011612).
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/multivec_store.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine {

inline constexpr std::string_view kUpsertVectors = "upsert_vectors";
inline constexpr std::string_view kDeleteDocuments = "delete_documents";
inline constexpr std::string_view kUpdateDocumentPayload = "update_document_payload";
inline constexpr std::string_view kApplyEmbeddedDocuments = "apply_embedded_documents";

// True for the four operations the engine applies itself.
bool is_native_operation(std::string_view op);

using TokenLists = std::vector<std::vector<std::string>>;

// A document's multi-vector payload: dtype, patch count, patch matrix bytes.
using MultiVecRecord = storage::multivec_store::MultiVecRecord;

// One element of "vectors": the document as logged. `text` is set only when
// the engine stores text; `tokens` (one list, the tokens of the text) only
// when the engine indexes text and the document has text.
struct VectorDocumentChange {
  std::string document_id;
  std::vector<float> vector;
  Metadata metadata;
  std::optional<MultiVecRecord> patch;
  std::optional<std::string> text;
  std::optional<TokenLists> tokens;

  friend bool operator==(const VectorDocumentChange&, const VectorDocumentChange&) = default;
};

struct UpsertVectors {
  std::vector<VectorDocumentChange> documents;
  friend bool operator==(const UpsertVectors&, const UpsertVectors&) = default;
};

struct DeleteDocuments {
  std::vector<std::string> document_ids;  // as passed, repeats and unknown ids included
  friend bool operator==(const DeleteDocuments&, const DeleteDocuments&) = default;
};

struct UpdateDocumentPayload {
  std::string document_id;
  std::optional<Metadata> metadata;
  // Absent: the text is not changed (or the engine does not store text);
  // null: cleared; a string: set.
  std::optional<std::optional<std::string>> text;
  // Absent unless the text changed and the engine indexes text; then [] or
  // one list of the new text's tokens.
  std::optional<TokenLists> tokens;
  friend bool operator==(const UpdateDocumentPayload&, const UpdateDocumentPayload&) = default;
};

struct AddedChunk {
  std::string chunk_id;
  std::string content_hash;  // SHA-256 hex of the chunk text
  std::string document_id;
  std::vector<float> embedding;
  friend bool operator==(const AddedChunk&, const AddedChunk&) = default;
};

struct EmbeddedDocument {
  std::string document_id;
  std::vector<std::string> chunk_ids;
  std::string content_hash;
  Metadata metadata;
  std::optional<std::string> text;
  TokenLists tokens;  // one list per chunk id
  friend bool operator==(const EmbeddedDocument&, const EmbeddedDocument&) = default;
};

struct EmbeddedDocuments {
  std::vector<AddedChunk> added_chunks;
  std::vector<EmbeddedDocument> documents;
  std::vector<std::string> removed_chunk_ids;
  friend bool operator==(const EmbeddedDocuments&, const EmbeddedDocuments&) = default;
};

using Mutation = std::variant<UpsertVectors, DeleteDocuments, UpdateDocumentPayload,
                              EmbeddedDocuments>;

// Why a multi-vector patch for an index of dimension `vector_dim` cannot be
// stored (its dtype, its size, or a value no score could use), if it cannot.
std::optional<std::string> patch_error(const MultiVecRecord& patch, std::uint64_t vector_dim);

// The WAL operation name of a mutation.
std::string_view operation_name(const Mutation& mutation);

// The payload object of a mutation. Never fails.
json::Value encode_payload(const Mutation& mutation);

// A mutation from a logged payload, with the replay reader's shape checks
// (InvalidArgument with the reader's messages). `vector_dim` is the
// dimension added chunks must have. Any other operation is Unsupported
// "native WAL replay does not support {op}".
CoreResult<Mutation> decode_payload(std::string_view op, const json::Value& payload,
                                    std::uint64_t vector_dim);

// The document object of an embedded-documents payload as both its producers
// (the engine's apply and the standalone builder) make it from a plan
// document: the text only when `store_text` is set, the content hash of that
// text or else of the chunk texts joined by "\n", and per chunk the tokens of
// its text when `store_text` or `index_text` is set, else no token.
EmbeddedDocument embedded_document(const std::string& document_id, const Metadata& metadata,
                                   const std::optional<std::string>& text,
                                   std::span<const std::string> chunk_ids,
                                   std::span<const std::string> chunk_texts, bool store_text,
                                   bool index_text);

// Metadata from a JSON value: an object's string values kept, other values
// as "", anything but an object gives none.
Metadata metadata_from_value(const json::Value* value);
json::Value metadata_object(const Metadata& metadata);

}  // namespace mirldb::engine
