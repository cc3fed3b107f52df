// The payload of one "apply_embedded_documents" WAL record, built from an
// ingest plan and the caller's embeddings with no engine and no store. It
// carries everything replay needs to rebuild the documents:
//
//   {"added_chunks": [{"chunk_id", "content_hash", "document_id",
//                      "embedding": [number...]}...],   every chunk, plan order
//    "documents": [{"chunk_ids": [id...], "content_hash", "document_id",
//                   "metadata": {...}, "text": string | null,
//                   "tokens": [[token...] per chunk]}...],
//    "removed_chunk_ids": []}
//
// Keys ascend in byte order in every object. A chunk's content hash is the
// SHA-256 hex of its text as planned; a document's is that of its stored
// text, or of its chunk texts joined by "\n" when no text is stored.
// Embedding components are single-precision values widened to double, so a
// reader narrowing them back gets them exactly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/engine/plan.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::engine {

// Every planned document has a chunk; a plan edited to hold one without is
// refused with this text, by an engine's apply and by an appender alike.
inline constexpr const char* kDocumentWithoutChunks =
    "the ingest plan holds a document without chunks";

// `embeddings` holds one vector per entry of `plan.chunks_to_embed`, in that
// order, each of `vector_dim` finite values of magnitude below 1e16. Every
// chunk of the plan must have one (a chunk id listed twice takes the later
// embedding): the builder cannot reuse vectors held by an index. Fails with
// InvalidArgument and builds nothing on the first broken rule.
CoreResult<EmbeddedDocuments> plan_embedded_documents(
    const IngestPlan& plan, std::span<const std::vector<float>> embeddings,
    std::uint64_t vector_dim);
// The payload of plan_embedded_documents, written by the one codec of the
// record (`mutation.h`).
CoreResult<json::Value> build_embedded_documents_payload(
    const IngestPlan& plan, std::span<const std::vector<float>> embeddings,
    std::uint64_t vector_dim);

}  // namespace mirldb::engine

