// The document writes of the engine: vector upsert, deletion, payload update
// and the apply of an ingest plan.
//
// Each write checks its arguments and plans its `Mutation` (every check and
// every encoding: the only steps that may fail, and nothing changes while
// they run), has the index `prepare` it, appends its one WAL record in WAL
// commit mode, and only then `apply`s it, which cannot fail. A refused
// write, or one whose record could not be logged, leaves the index as it
// was, and success is never reported without the record.
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "base/src/value_bound.h"
#include "mirldb-core/src/engine/create_index.h"
#include "mirldb-core/src/engine/embedded_payload.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/text/hash.h"

namespace mirldb::engine {

namespace {

CoreError invalid(std::string message) { return CoreError::invalid_argument(std::move(message)); }

// `apply` reports no failure, but it allocates: memory running out throws
// from the middle of it.
CoreResult<ApplyOutcome> apply_or_mark(VectorOnlyIndex& index, const Mutation& mutation,
                                       bool has_store) {
  ApplyOutcome outcome;
  try {
    outcome = index.apply(mutation);
  } catch (...) {
    index.left_partway = true;
    throw;
  }
  // Only a commit reads the change record: kept without a store, it would
  // grow with every document ever deleted.
  if (!has_store) index.mark_committed();
  return outcome;
}

}  // namespace

CoreResult<ApplyOutcome> CoreEngine::commit_mutation(VectorOnlyIndex& index,
                                                     const Mutation& mutation) {
  RETURN_IF_ERROR(index.prepare(mutation));
  // Encoding the record costs more than applying a small write: only a
  // handle that logs pays for it.
  if (logs_writes()) {
    RETURN_IF_ERROR(append_wal_record(index.index_key(), index.generation + 1,
                                      operation_name(mutation), encode_payload(mutation)));
  }
  return apply_or_mark(index, mutation, persistence.has_value());
}

CoreResult<ApplyOutcome> CoreEngine::apply_mutation(std::string_view index_id,
                                                    const Mutation& mutation) {
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(invalid("index not found"));
  VectorOnlyIndex& index = found->second;
  if (!index.sidecars_loaded) {
    return base::fail(
        CoreError::unsupported("persisted vector sidecars are not yet loaded by native core"));
  }
  RETURN_IF_ERROR(index.prepare(mutation));
  // A logged write is applied as it was logged: the writing handle's text
  // switches already shaped it. Shaped again by this handle's, a write
  // acknowledged with its text would lose it to a recovery or a fold by a
  // handle that stores or indexes no text, as commits keep what documents
  // hold.
  return apply_or_mark(index, mutation, persistence.has_value());
}

// ---- vector upsert ----

CoreResult<CoreMutationResult> CoreEngine::upsert_vectors(
    std::string_view index_id, std::span<const CoreVectorDocument> documents,
    std::span<const std::optional<MultiVecRecord>> patches) {
  ASSIGN_OR_RETURN(VectorOnlyIndex * index, index_for_write(index_id));
  if (!patches.empty() && patches.size() != documents.size()) {
    return base::fail(invalid("multi-vector patches do not match the documents"));
  }
  // Checked here, before anything is logged, and not in `prepare`: replay
  // must still read payloads logged before writes were checked.
  for (const std::optional<MultiVecRecord>& patch : patches) {
    if (!patch) continue;
    if (auto error = patch_error(*patch, index->vector_dim())) {
      return base::fail(invalid(std::move(*error)));
    }
  }
  for (const CoreVectorDocument& doc : documents) {
    if (is_blank(doc.document_id)) return base::fail(invalid("document_id is required"));
    if (doc.vector.size() != index->vector_dim()) {
      return base::fail(invalid("vector dimension does not match index"));
    }
    if (!base::all_within_value_bound(doc.vector)) {
      return base::fail(invalid("vector contains a non-finite or out-of-range value"));
    }
  }
  CoreMutationResult unchanged;
  unchanged.generation = index->generation;

  // The documents as logged; one identical to what the index (or an earlier
  // occurrence of its id in this call) holds is left out.
  const TextFlags flags = text_flags();
  UpsertVectors upsert;
  std::map<std::string_view, DocumentRecord> latest;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const CoreVectorDocument& doc = documents[i];
    VectorDocumentChange change;
    change.document_id = doc.document_id;
    change.vector = doc.vector;
    change.metadata = doc.metadata;
    if (!patches.empty()) change.patch = patches[i];
    if (flags.store) change.text = doc.text;
    if (flags.index && doc.text) change.tokens = TokenLists{lexical::tokenize(*doc.text)};
    DocumentRecord record = vector_document_record(change);
    const auto seen = latest.find(doc.document_id);
    const DocumentRecord* current =
        seen != latest.end() ? &seen->second : index->find_document(doc.document_id);
    if (current != nullptr && same_document_content(*current, record)) continue;
    latest.insert_or_assign(doc.document_id, std::move(record));
    upsert.documents.push_back(std::move(change));
  }
  if (upsert.documents.empty()) return unchanged;
  ASSIGN_OR_RETURN(ApplyOutcome outcome, commit_mutation(*index, Mutation(std::move(upsert))));
  return outcome.mutation;
}

// ---- deletion ----

CoreResult<CoreMutationResult> CoreEngine::delete_documents(
    std::string_view index_id, std::span<const std::string> document_ids) {
  ASSIGN_OR_RETURN(VectorOnlyIndex * index, index_for_write(index_id));
  for (const std::string& id : document_ids) {
    if (is_blank(id)) return base::fail(invalid("document_id is required"));
  }
  CoreMutationResult unchanged;
  unchanged.generation = index->generation;
  bool any = false;
  for (const std::string& id : document_ids) any = any || index->documents.contains(id);
  if (!any) return unchanged;
  DeleteDocuments remove{std::vector<std::string>(document_ids.begin(), document_ids.end())};
  ASSIGN_OR_RETURN(ApplyOutcome outcome, commit_mutation(*index, Mutation(std::move(remove))));
  return outcome.mutation;
}

// ---- payload update ----

CoreResult<CoreMutationResult> CoreEngine::update_document_payload(std::string_view index_id,
                                                                   const std::string& document_id,
                                                                   std::optional<Metadata> metadata,
                                                                   const TextChange& text) {
  ASSIGN_OR_RETURN(VectorOnlyIndex * index, index_for_write(index_id));
  if (!index->documents.contains(document_id)) return base::fail(invalid("document not found"));

  // What the log can carry is what the write does: the text when the engine
  // stores text (else a cleared text: the old one is not kept in place of
  // the new), its tokens when it indexes text.
  const TextFlags flags = text_flags();
  UpdateDocumentPayload update;
  update.document_id = document_id;
  update.metadata = std::move(metadata);
  if (text.kind != TextChange::Kind::kUnchanged) {
    const bool set = text.kind == TextChange::Kind::kSet;
    update.text = set && flags.store ? std::optional<std::string>(text.text) : std::nullopt;
    if (flags.index) {
      update.tokens.emplace();
      if (set) {
        std::vector<std::string> tokens = lexical::tokenize(text.text);
        if (!tokens.empty()) update.tokens->push_back(std::move(tokens));
      }
    }
  }
  ASSIGN_OR_RETURN(ApplyOutcome outcome, commit_mutation(*index, Mutation(std::move(update))));
  return outcome.mutation;
}

// ---- applying an ingest plan ----

CoreResult<TextApplyResult> CoreEngine::apply_text_upsert(
    const IngestPlan& plan, std::span<const std::vector<float>> embeddings,
    double embedding_time_ms) {
  ASSIGN_OR_RETURN(VectorOnlyIndex * index, index_for_write(plan.index_id));
  if (plan.base_generation != index->generation) {
    return base::fail(CoreError::plan_stale("ingest plan is stale"));
  }
  if (embeddings.size() != plan.chunks_to_embed.size()) {
    return base::fail(invalid("embedding count does not match ingest plan"));
  }
  for (const std::vector<float>& embedding : embeddings) {
    if (embedding.size() != index->vector_dim()) {
      return base::fail(invalid("embedding dimension does not match index"));
    }
    if (!base::all_within_value_bound(embedding)) {
      return base::fail(invalid("embedding contains a non-finite or out-of-range value"));
    }
  }
  // A document listed twice would be replaced twice in one record, which
  // replay refuses; a chunk listed twice would be one chunk of two records.
  // A document without chunks (the planner gives each at least one) would
  // be searched by nothing live, and a reopen would cut its text anew.
  {
    std::set<std::string_view> seen_documents;
    std::set<std::string_view> seen_chunks;
    for (const PlanDocument& doc : plan.documents) {
      if (!seen_documents.insert(doc.document_id).second) {
        return base::fail(invalid("the ingest plan repeats document id"));
      }
      if (doc.chunks.empty()) return base::fail(invalid(kDocumentWithoutChunks));
      for (const PlanDocumentChunk& chunk : doc.chunks) {
        if (!seen_chunks.insert(chunk.chunk_id).second) {
          return base::fail(invalid("the ingest plan repeats chunk id"));
        }
      }
    }
  }
  TextApplyResult result;
  result.embedding_time_ms = embedding_time_ms;
  result.mutation.generation = index->generation;
  if (plan.documents.empty()) return result;

  // Chunk id to its embedding; a chunk id listed twice takes the last one.
  std::unordered_map<std::string_view, std::size_t> embedding_of;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    embedding_of[plan.chunks_to_embed[i].chunk_id] = i;
  }
  EmbeddedDocuments embedded;
  std::set<std::string> old_chunk_ids;
  for (const PlanDocument& doc : plan.documents) {
    std::vector<std::string> chunk_ids;
    std::vector<std::string> chunk_texts;
    for (const PlanDocumentChunk& chunk : doc.chunks) {
      const auto owner = index->document_for_chunk(chunk.chunk_id);
      if (const auto e = embedding_of.find(chunk.chunk_id); e != embedding_of.end()) {
        embedded.added_chunks.push_back(AddedChunk{chunk.chunk_id, text::sha256_hex(chunk.text),
                                                   doc.document_id, embeddings[e->second]});
      } else if (!owner || owner->first != doc.document_id) {
        // Only the document's own chunks can be reused: a chunk of another
        // document would be shared by two records.
        return base::fail(invalid("ingest plan references a missing reusable chunk"));
      }
      chunk_ids.push_back(chunk.chunk_id);
      chunk_texts.push_back(chunk.text);
    }
    if (const DocumentRecord* current = index->find_document(doc.document_id)) {
      for (const ChunkRecord& chunk : current->chunks) old_chunk_ids.insert(chunk.chunk_id);
    }
    // The plan's text and tokens as they stand, not this handle's
    // switches: the planner filled them by the caller's, and a caller may
    // have edited them. A replay applies the logged record as it stands.
    EmbeddedDocument document =
        embedded_document(doc.document_id, doc.metadata, doc.text, chunk_ids, chunk_texts,
                          /*store_text=*/doc.text.has_value(), /*index_text=*/false);
    document.tokens.clear();
    for (const PlanDocumentChunk& chunk : doc.chunks) document.tokens.push_back(chunk.tokens);
    embedded.documents.push_back(std::move(document));
  }
  embedded.removed_chunk_ids.assign(old_chunk_ids.begin(), old_chunk_ids.end());
  ASSIGN_OR_RETURN(ApplyOutcome outcome, commit_mutation(*index, Mutation(std::move(embedded))));
  result.mutation = outcome.mutation;
  result.embedded_chunks = outcome.embedded_chunks;
  result.reused_chunks = outcome.reused_chunks;
  return result;
}

}  // namespace mirldb::engine
