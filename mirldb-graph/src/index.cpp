/*
 * Keeps the engine's documents in step with entities and facts. Records become pending documents
 * with text, metadata and perhaps a vector, and write_documents sorts these into vector upserts,
 * text to embed and deletions. Times are stored as strings whose byte order is time order, so that
 * filters can compare them. Engine writes are not one transaction: a failure part way leaves the
 * earlier writes in place. The fault hook is asked before each engine write and can stand in for
 * its error.
 */
#include "mirldb-graph/src/index.h"

#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "mirldb-core/src/engine/text_blank.h"
#include "mirldb-core/src/engine/text_ingest.h"
#include "mirldb-graph/src/predicate.h"

namespace mirldb::graph {
namespace {

// `what` carries the start of the sentence, so record vectors and embedder output share one
// wording.
std::string dimension_mismatch(std::string_view what, std::size_t got, std::uint64_t want) {
  return std::string(what) + " " + std::to_string(got) + " but the index is " +
         std::to_string(want);
}

}  // namespace

// Flipping the sign bit moves negative times below positive ones when read as unsigned. Time -1
// becomes "b09223372036854775807" and time 0 becomes "b09223372036854775808", which sorts right
// after it. The padding is needed because the strings are compared byte by byte, and 20 digits fit
// the largest 64-bit value.
std::string time_key(TimeMs t) {
  const std::uint64_t flipped = static_cast<std::uint64_t>(t) ^ (std::uint64_t{1} << 63);
  char key[24];
  std::snprintf(key, sizeof key, "b%020llu", static_cast<unsigned long long>(flipped));
  return key;
}

SemanticIndex::SemanticIndex(engine::CoreEngine engine, std::string index_id,
                             std::uint64_t dimension, bool index_facts, bool index_text)
    : engine_(std::move(engine)),
      index_id_(std::move(index_id)),
      dimension_(dimension),
      index_facts_(index_facts),
      index_text_(index_text) {}

std::optional<CoreError> SemanticIndex::injected_fault(std::string_view op) const {
  if (!fault_hook_) return std::nullopt;
  return fault_hook_(op);
}

void SemanticIndex::mirror_properties(Metadata& metadata, const json::Value& properties) {
  // The predicate side reads properties through the same map, so a mirror
  // and a topology-side match can never disagree on a value's text.
  for (auto& [name, text] : property_text_map(properties)) {
    // The "property:" prefix keeps a property named "kind" or "src" from overwriting the
    // document's own field of that name.
    metadata["property:" + name] = std::move(text);
  }
}

// Absent times get the open keys instead of no entry, so a range filter still matches the
// document. A fact with no valid_at gets the "a" key, below every "b" key, and one with no
// invalid_at gets the "c" key, above them all.
void SemanticIndex::mirror_temporal(Metadata& metadata, std::optional<TimeMs> valid_at,
                                    std::optional<TimeMs> invalid_at, TimeMs created_at,
                                    std::optional<TimeMs> expired_at) {
  metadata["valid_at"] = valid_at ? time_key(*valid_at) : std::string(kOpenStartKey);
  metadata["invalid_at"] = invalid_at ? time_key(*invalid_at) : std::string(kOpenEndKey);
  metadata["created_at"] = time_key(created_at);
  metadata["expired_at"] = expired_at ? time_key(*expired_at) : std::string(kOpenEndKey);
  metadata["expired_at_is_open"] = expired_at ? "false" : "true";
}

// The pending documents borrow label text and vectors from `records`, which must therefore stay
// alive and unchanged until the call returns.
GraphResult<void> SemanticIndex::index_entities(std::span<const EntityIndexRecord> records,
                                                Embedder* embedder) {
  std::vector<PendingDocument> documents;
  documents.reserve(records.size());
  for (const EntityIndexRecord& record : records) {
    const Entity& entity = record.entity;
    PendingDocument doc;
    doc.document_id = std::string(kEntityDocPrefix) + entity.id;
    doc.text = entity.label;
    doc.vector = record.vector ? &*record.vector : nullptr;
    doc.metadata["kind"] = "entity";
    doc.metadata["type"] = entity.type;
    doc.metadata["entity_id"] = entity.id;
    mirror_properties(doc.metadata, entity.properties);
    mirror_temporal(doc.metadata, entity.valid_at, entity.invalid_at, entity.created_at,
                    entity.expired_at);
    documents.push_back(std::move(doc));
  }
  return write_documents(std::move(documents), embedder);
}

// With fact indexing off the same call deletes instead of writing, so documents from a time when
// it was on do not linger with old contents.
GraphResult<void> SemanticIndex::index_facts(std::span<const FactIndexRecord> records,
                                             Embedder* embedder) {
  if (!index_facts_) {
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const FactIndexRecord& record : records) {
      ids.push_back(std::string(kFactDocPrefix) + record.fact.id);
    }
    RETURN_IF_ERROR(delete_documents(ids));
    return {};
  }
  std::vector<PendingDocument> documents;
  documents.reserve(records.size());
  for (const FactIndexRecord& record : records) {
    const Fact& fact = record.fact;
    PendingDocument doc;
    doc.document_id = std::string(kFactDocPrefix) + fact.id;
    doc.text = fact.fact;
    doc.vector = record.vector ? &*record.vector : nullptr;
    doc.metadata["kind"] = "fact";
    doc.metadata["relation"] = fact.relation;
    doc.metadata["fact_id"] = fact.id;
    doc.metadata["src"] = fact.src;
    doc.metadata["dst"] = fact.dst;
    mirror_properties(doc.metadata, fact.properties);
    mirror_temporal(doc.metadata, fact.valid_at, fact.invalid_at, fact.created_at,
                    fact.expired_at);
    documents.push_back(std::move(doc));
  }
  return write_documents(std::move(documents), embedder);
}

GraphResult<void> SemanticIndex::remove_facts(std::span<const std::string> fact_ids) {
  if (fact_ids.empty()) return {};
  std::vector<std::string> ids;
  ids.reserve(fact_ids.size());
  for (const std::string& id : fact_ids) ids.push_back(std::string(kFactDocPrefix) + id);
  RETURN_IF_ERROR(delete_documents(ids));
  return {};
}

// An empty list returns 0 before the fault hook and the engine are reached.
GraphResult<std::uint64_t> SemanticIndex::delete_documents(
    std::span<const std::string> document_ids) {
  if (document_ids.empty()) return std::uint64_t{0};
  if (auto fault = injected_fault("delete_documents")) return base::fail(GraphError(*fault));
  ASSIGN_OR_RETURN(CoreMutationResult result, engine_.delete_documents(index_id_, document_ids));
  return result.documents_deleted;
}

GraphResult<void> SemanticIndex::persist() {
  if (auto fault = injected_fault("persist")) return base::fail(GraphError(*fault));
  RETURN_IF_ERROR(engine_.persist());
  return {};
}

GraphResult<void> SemanticIndex::check_owner() const {
  RETURN_IF_ERROR(engine_.check_writable());
  return {};
}

// Only lengths are checked here. A wrong length is reported as an Embedding error, since it comes
// from the embedder and not from the caller.
GraphResult<void> SemanticIndex::check_embedding_shape(
    const std::vector<std::vector<float>>& vectors) const {
  for (const std::vector<float>& vector : vectors) {
    if (vector.size() != dimension_) {
      return base::fail(GraphError::embedding(
          dimension_mismatch("embedder returned dimension", vector.size(), dimension_)));
    }
  }
  return {};
}

GraphResult<void> SemanticIndex::write_documents(std::vector<PendingDocument> documents,
                                                 Embedder* embedder) {
  // Every record vector is checked before anything reaches the engine, so a
  // bad one leaves the index untouched.
  for (const PendingDocument& doc : documents) {
    // Documents without a vector are passed over; theirs comes later from the embedder or from
    // chunks already stored.
    if (doc.vector == nullptr) continue;
    if (doc.vector->size() != dimension_) {
      return base::fail(GraphError::invalid_argument(
          dimension_mismatch("vector has dimension", doc.vector->size(), dimension_)));
    }
    for (float x : *doc.vector) {
      if (!std::isfinite(x)) {
        return base::fail(GraphError::invalid_argument("vector contains a non-finite value"));
      }
    }
  }

  std::vector<CoreVectorDocument> vector_docs;
  std::vector<CoreDocument> text_docs;
  std::vector<std::string> delete_ids;
  // Each document goes to exactly one list. Its own vector wins even when the text is blank;
  // otherwise non-blank text is sent for embedding, and a document with neither is deleted. The id
  // and metadata are moved out, so `documents` must not be read after this loop.
  for (PendingDocument& doc : documents) {
    if (doc.vector != nullptr) {
      CoreVectorDocument out;
      out.document_id = std::move(doc.document_id);
      out.vector = *doc.vector;
      out.metadata = std::move(doc.metadata);
      // The text is stored beside the vector only when text indexing is on; the vector itself does
      // not depend on it.
      if (index_text_) out.text = std::string(doc.text);
      vector_docs.push_back(std::move(out));
    } else if (!engine::is_blank_text(doc.text)) {
      text_docs.push_back(
          CoreDocument{std::move(doc.document_id), std::string(doc.text), std::move(doc.metadata)});
    } else {
      // No way to make a vector: the row keeps no document at all.
      delete_ids.push_back(std::move(doc.document_id));
    }
  }

  if (!vector_docs.empty()) {
    if (auto fault = injected_fault("upsert_vectors")) return base::fail(GraphError(*fault));
    RETURN_IF_ERROR(engine_.upsert_vectors(index_id_, vector_docs));
  }
  if (!text_docs.empty()) {
    if (auto fault = injected_fault("prepare_text_upsert")) return base::fail(GraphError(*fault));
    // The plan lists the documents to write and, separately, the chunks that still need a vector.
    // Nothing is embedded until that second list is known, which spares the embedder work for
    // chunks already stored.
    ASSIGN_OR_RETURN(engine::IngestPlan plan,
                     engine::prepare_text_upsert(engine_, index_id_, text_docs, index_text_,
                                                 index_text_, kIndexChunkCharacterLimit));
    if (embedder == nullptr && !plan.chunks_to_embed.empty()) {
      // Without an embedder a document can only be rewritten when the index
      // already holds the vectors of all its chunks (its text unchanged, as
      // when a graph built with an embedder closes a fact in a session
      // without one); the others keep no document, having no way to a vector.
      std::unordered_set<std::string> unembedded;
      // One chunk without a vector is enough to rule out its whole document. If A has all its
      // chunks stored and B lacks one of three, A is rewritten and B is deleted.
      for (engine::PlanEmbeddingChunk& chunk : plan.chunks_to_embed) {
        unembedded.insert(std::move(chunk.document_id));
      }
      // Must be emptied, because the dropped documents' chunks would otherwise reach the embedding
      // step below, where `embedder` is null.
      plan.chunks_to_embed.clear();
      std::vector<engine::PlanDocument> rewritable;
      for (engine::PlanDocument& doc : plan.documents) {
        if (unembedded.contains(doc.document_id)) {
          delete_ids.push_back(std::move(doc.document_id));
        } else {
          rewritable.push_back(std::move(doc));
        }
      }
      plan.documents = std::move(rewritable);
    }
    // Skips the apply when every planned document was moved to the deletions.
    if (!plan.documents.empty()) {
      std::vector<std::vector<float>> embeddings;
      if (!plan.chunks_to_embed.empty()) {
        std::vector<std::string> texts;
        texts.reserve(plan.chunks_to_embed.size());
        for (const engine::PlanEmbeddingChunk& chunk : plan.chunks_to_embed) {
          texts.push_back(chunk.text);
        }
        // `embedder` cannot be null here: without one the chunk list was cleared above. The texts
        // keep the order of the plan's chunks, since the embeddings are handed back to the engine
        // beside that plan.
        ASSIGN_OR_RETURN(embeddings, embedder->embed(texts, EmbedKind::Document));
        RETURN_IF_ERROR(check_embedding_shape(embeddings));
      }
      if (auto fault = injected_fault("apply_text_upsert")) return base::fail(GraphError(*fault));
      RETURN_IF_ERROR(engine_.apply_text_upsert(plan, embeddings, 0.0));
    }
  }
  // Runs last because the planning step above can add to the list that the first sorting began.
  if (!delete_ids.empty()) RETURN_IF_ERROR(delete_documents(delete_ids));
  return {};
}

// Compares what the engine lists for one kind with the ids that still have a row. With prefix "e:"
// and live ids {f1}, the documents "e:f1" and "e:f2" give the single orphan "e:f2".
GraphResult<std::vector<std::string>> SemanticIndex::orphan_doc_ids(
    std::string_view kind, std::string_view prefix, std::span<const std::string> live_ids) {
  // Holds views into `live_ids`, which must outlive the set.
  const std::unordered_set<std::string_view> live(live_ids.begin(), live_ids.end());
  const json::Value filter(json::Object{json::Member{"kind", json::Value(kind)}});
  ASSIGN_OR_RETURN(std::vector<json::Value> listed,
                   engine_.list_documents(index_id_, &filter, std::nullopt, std::nullopt));
  std::vector<std::string> orphans;
  for (const json::Value& item : listed) {
    const json::Value* id = item.find("document_id");
    if (id == nullptr || !id->is_string()) continue;
    const std::string& full = id->as_string();
    std::string_view bare = full;
    // An id without the prefix is compared whole, so it counts as an orphan unless a live id
    // equals it in full.
    if (bare.size() >= prefix.size() && bare.substr(0, prefix.size()) == prefix) {
      bare.remove_prefix(prefix.size());
    }
    // The full id is kept, prefix included, because delete_documents takes ids in that form.
    if (!live.contains(bare)) orphans.push_back(full);
  }
  return orphans;
}

}  // namespace mirldb::graph
