/*
 * Turns an ingest plan and the caller's vectors into the documents and chunks of one write, and on
 * request into its JSON payload. Document ids, vector count, dimensions and values are checked
 * before anything is built. A map from chunk id to vector then joins the two inputs while the
 * documents are walked in plan order. A failure drops what was built so far, so a caller gets the
 * whole write or none of it.
 */
#include "mirldb-core/src/engine/embedded_payload.h"

#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/src/value_bound.h"
#include "mirldb-core/src/engine/create_index.h"
#include "mirldb-core/src/text/hash.h"

namespace mirldb::engine {
namespace {

CoreError invalid(const char* message) { return CoreError::invalid_argument(message); }

}  // namespace

CoreResult<EmbeddedDocuments> plan_embedded_documents(
    const IngestPlan& plan, std::span<const std::vector<float>> embeddings,
    std::uint64_t vector_dim) {
  if (plan.documents.empty()) return base::fail(invalid("the ingest plan holds no documents"));
  // The views in this set and in the maps below point into the plan, so they copy no ids and are
  // valid only while it is unchanged.
  std::unordered_set<std::string_view> document_ids;
  document_ids.reserve(plan.documents.size());
  for (const PlanDocument& document : plan.documents) {
    // As every other write refuses it: a document of a blank id could never
    // be deleted.
    if (is_blank(document.document_id)) return base::fail(invalid("document_id is required"));
    if (!document_ids.insert(document.document_id).second) {
      return base::fail(invalid("the ingest plan repeats document id"));
    }
  }
  // This match also keeps chunks_to_embed[i] in range when the map is filled below.
  if (embeddings.size() != plan.chunks_to_embed.size()) {
    return base::fail(invalid("embedding count does not match the prepared plan"));
  }
  for (const std::vector<float>& embedding : embeddings) {
    if (embedding.size() != vector_dim) {
      return base::fail(invalid("embedding dimension does not match index"));
    }
    if (!base::all_within_value_bound(embedding)) {
      return base::fail(invalid("embedding contains a non-finite or out-of-range value"));
    }
  }
  std::unordered_map<std::string_view, const std::vector<float>*> embedding_of;
  embedding_of.reserve(embeddings.size());
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    // With chunks_to_embed listing c1, c2, c1, the third vector replaces the first for c1. The map
    // holds pointers to the caller's vectors, not copies.
    embedding_of.insert_or_assign(plan.chunks_to_embed[i].chunk_id, &embeddings[i]);
  }

  // A chunk of two documents is refused here as the index refuses it: an
  // appender logs the payload without an index to check it against, and a
  // record no replay can apply would stop every later fold.
  std::unordered_map<std::string_view, std::string_view> owner_of;
  EmbeddedDocuments embedded;
  embedded.documents.reserve(plan.documents.size());
  for (const PlanDocument& document : plan.documents) {
    if (document.chunks.empty()) return base::fail(invalid(kDocumentWithoutChunks));
    for (const PlanDocumentChunk& chunk : document.chunks) {
      // emplace keeps the first owner when the id is already present, which tells the two errors
      // apart: c1 under A and again under B belongs to another document, while c1 twice under A is
      // a repeat.
      const auto [owner, fresh] = owner_of.emplace(chunk.chunk_id, document.document_id);
      if (!fresh) {
        return base::fail(invalid(owner->second != document.document_id
                                      ? "a chunk id of the write belongs to another document"
                                      : "the ingest plan repeats chunk id"));
      }
    }
    // Position i of both lists describes the same chunk, in the plan's order for the document.
    std::vector<std::string> chunk_ids;
    std::vector<std::string> chunk_texts;
    chunk_ids.reserve(document.chunks.size());
    chunk_texts.reserve(document.chunks.size());
    for (const PlanDocumentChunk& chunk : document.chunks) {
      const auto embedding = embedding_of.find(chunk.chunk_id);
      if (embedding == embedding_of.end()) {
        return base::fail(invalid("prepared plan chunk is missing its embedding"));
      }
      embedded.added_chunks.push_back(AddedChunk{chunk.chunk_id, text::sha256_hex(chunk.text),
                                                 document.document_id, *embedding->second});
      chunk_ids.push_back(chunk.chunk_id);
      chunk_texts.push_back(chunk.text);
    }
    embedded.documents.push_back(embedded_document(document.document_id, document.metadata,
                                                   document.text, chunk_ids, chunk_texts,
                                                   plan.store_text, plan.index_text));
  }
  return embedded;
}

CoreResult<json::Value> build_embedded_documents_payload(
    const IngestPlan& plan, std::span<const std::vector<float>> embeddings,
    std::uint64_t vector_dim) {
  ASSIGN_OR_RETURN(EmbeddedDocuments embedded,
                   plan_embedded_documents(plan, embeddings, vector_dim));
  // Reached only with a fully checked write, since a planning error has already returned.
  return encode_payload(Mutation(std::move(embedded)));
}

}  // namespace mirldb::engine
