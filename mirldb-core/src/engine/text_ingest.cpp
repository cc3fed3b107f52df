/*
 * Turns a batch of documents into an ingest plan: each document is checked and cut into chunks,
 * and the chunks get ids, optional tokens and a flag that says whether they need an embedding. Two
 * planners share this per-document step and differ in the `held` callback: one passes an empty
 * callback, so each chunk is to be embedded, while the other asks the index which chunk ids it
 * already holds for that document. Both refuse repeated document ids before any chunking, and both
 * build the plan in a local variable, so one failing document discards the whole plan.
 */
#include "mirldb-core/src/engine/text_ingest.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "mirldb-core/src/engine/text_blank.h"
#include "mirldb-core/src/engine/text_ingest_internal.h"
#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/text/chunk.h"
#include "mirldb-core/src/text/hash.h"

namespace mirldb::engine::ingest_internal {

CoreResult<void> plan_document(const CoreDocument& document, bool store_text, bool index_text,
                               std::uint64_t chunk_character_limit,
                               const std::function<bool(std::string_view)>& held,
                               IngestPlan& plan) {
  if (is_blank_text(document.document_id)) {
    return base::fail(CoreError::invalid_argument("document_id is required"));
  }
  if (is_blank_text(document.text)) {
    return base::fail(CoreError::invalid_argument("document text is required"));
  }
  ASSIGN_OR_RETURN(std::vector<std::string> chunk_texts,
                   text::chunk_text(document.text, chunk_character_limit));

  // Tokens are made when the text is to be stored or indexed; with both flags off the token lists
  // stay as default-constructed.
  const bool tokenized = store_text || index_text;
  PlanDocument planned;
  planned.document_id = document.document_id;
  planned.metadata = document.metadata;
  if (store_text) planned.text = document.text;
  planned.chunks.reserve(chunk_texts.size());

  // Normalised hash -> chunks of this document seen with it.
  std::unordered_map<std::string, std::uint64_t> seen;
  for (std::string& cut : chunk_texts) {
    std::string hash = text::normalized_chunk_hash(cut);
    // `count` refers into the map, so the increment is seen by the next chunk with the same hash.
    // Two chunks with equal normalised content get ordinals 0 and 1 and therefore different ids.
    std::uint64_t& count = seen[hash];
    const std::uint64_t ordinal = count++;
    PlanDocumentChunk chunk;
    chunk.chunk_id = text::chunk_id_for_hash(document.document_id, hash, ordinal);
    if (tokenized) chunk.tokens = lexical::tokenize(cut);
    // An empty std::function throws when called, so it is tested first; without a callback each
    // chunk counts as not held.
    chunk.needs_embedding = !held || !held(chunk.chunk_id);
    if (chunk.needs_embedding) {
      // This must stay ahead of the move below, which leaves `cut` with unspecified content.
      // Hashing and tokenizing read `cut` too and come earlier for the same reason.
      plan.chunks_to_embed.push_back({document.document_id, chunk.chunk_id, cut});
    }
    chunk.text = std::move(cut);
    planned.chunks.push_back(std::move(chunk));
  }
  // Nothing between the chunking and this line returns early, so the chunks to embed and the
  // documents of a plan stay in step.
  plan.documents.push_back(std::move(planned));
  return {};
}

}  // namespace mirldb::engine::ingest_internal

namespace mirldb::engine {

CoreResult<IngestPlan> plan_documents(std::span<const CoreDocument> documents, bool store_text,
                                      bool index_text, std::uint64_t chunk_character_limit) {
  if (documents.empty()) {
    return base::fail(
        CoreError::invalid_argument("plan_documents requires at least one document"));
  }
  // The set holds views of the ids in `documents`, which stay unchanged for the whole call, so no
  // id is copied.
  std::unordered_set<std::string_view> ids;
  ids.reserve(documents.size());
  for (const CoreDocument& document : documents) {
    if (!ids.insert(document.document_id).second) {
      return base::fail(CoreError::invalid_argument(
          "plan_documents requires unique document ids within one batch"));
    }
  }
  IngestPlan plan;
  plan.store_text = store_text;
  plan.index_text = index_text;
  plan.documents.reserve(documents.size());
  for (const CoreDocument& document : documents) {
    RETURN_IF_ERROR(ingest_internal::plan_document(document, store_text, index_text,
                                                   chunk_character_limit, {}, plan));
  }
  return plan;
}

CoreResult<IngestPlan> prepare_text_upsert(CoreEngine& engine, std::string_view index_id,
                                           std::span<const CoreDocument> documents,
                                           bool store_text, bool index_text,
                                           std::uint64_t chunk_character_limit) {
  // Read-only engine, unknown index and unloaded sidecars, in that order.
  ASSIGN_OR_RETURN(const VectorOnlyIndex* index, engine.index_for_write(index_id));
  std::unordered_set<std::string_view> ids;
  ids.reserve(documents.size());
  for (const CoreDocument& document : documents) {
    if (!ids.insert(document.document_id).second) {
      return base::fail(CoreError::invalid_argument(
          "prepare_text_upsert requires unique document ids within one batch"));
    }
  }

  IngestPlan plan;
  plan.base_generation = index->generation;
  plan.documents.reserve(documents.size());
  // Reusable: a chunk the index holds under the same document. A chunk id
  // held by another document (a vector document named like it) is not this
  // document's to reuse; it is planned for embedding, and apply refuses the
  // clash by name.
  std::string_view planning;
  // The callback captures `planning` by reference, so one callback serves the whole batch. The
  // loop must set `planning` before it plans each document, or chunks would be compared with the
  // previous document's id.
  const auto held = [&](std::string_view chunk_id) {
    const auto owner = index->document_for_chunk(chunk_id);
    return owner && owner->first == planning;
  };
  for (const CoreDocument& document : documents) {
    planning = document.document_id;
    RETURN_IF_ERROR(ingest_internal::plan_document(document, store_text, index_text,
                                                   chunk_character_limit, held, plan));
  }
  // The id is drawn after the last document has been planned, so a refused batch returns earlier
  // and leaves the engine's counter as it was.
  plan.plan_id = engine.next_plan_id++;
  plan.index_id = std::string(index_id);
  plan.store_text = store_text;
  plan.index_text = index_text;
  return plan;
}

}  // namespace mirldb::engine

