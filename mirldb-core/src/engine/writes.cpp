// The document writes of the engine: vector upsert, deletion, payload update
// and the apply of an ingest plan.
//
// Each write runs in two phases. The first checks everything and works out
// the whole change (the new records, the chunks to remove and to upsert,
// the WAL payload) without touching the index; then, in WAL commit mode,
// the one record of the write is appended. Only after that does the second
// phase change the index, and what it calls cannot fail on checked input.
// So a refused write, or one whose record could not be logged, leaves the
// index as it was, and success is never reported without the record.
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "mirldb-core/src/engine/create_index.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/wal_records.h"
#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/text/hash.h"

namespace mirldb::engine {

namespace {

CoreError invalid(std::string message) { return CoreError::invalid_argument(std::move(message)); }

// Finite with absolute value below 1e16, compared in single precision.
bool finite_in_range(std::span<const float> values) {
  constexpr float kLimit = 1e16f;
  for (float v : values) {
    if (!std::isfinite(v) || std::fabs(v) >= kLimit) return false;
  }
  return true;
}

// SHA-256 hex of the components as little-endian single-precision bytes.
std::string vector_content_hash(std::span<const float> vector) {
  static_assert(std::endian::native == std::endian::little);
  return text::sha256_hex(std::string_view(reinterpret_cast<const char*>(vector.data()),
                                           vector.size() * sizeof(float)));
}

bool has_token_list(const DocumentRecord& record) {
  for (const auto& list : record.chunk_tokens) {
    if (!list.empty()) return true;
  }
  return false;
}

// Keeps the last occurrence of each chunk id; survivors keep their order.
std::vector<CoreVectorChunk> fold_duplicate_chunks(std::vector<CoreVectorChunk> chunks) {
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < chunks.size(); ++i) last[chunks[i].chunk_id] = i;
  if (last.size() == chunks.size()) return chunks;
  std::vector<CoreVectorChunk> kept;
  kept.reserve(last.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (last[chunks[i].chunk_id] == i) kept.push_back(std::move(chunks[i]));
  }
  return kept;
}

// Puts `record` under `id` and returns the record it replaced.
std::optional<DocumentRecord> replace_record(VectorOnlyIndex& index, const std::string& id,
                                             DocumentRecord record) {
  const auto it = index.documents.find(id);
  if (it == index.documents.end()) {
    index.documents.emplace(id, std::move(record));
    return std::nullopt;
  }
  std::optional<DocumentRecord> old(std::move(it->second));
  it->second = std::move(record);
  return old;
}

}  // namespace

// ---- vector upsert ----

CoreResult<CoreMutationResult> CoreEngine::upsert_vectors(
    std::string_view index_id, std::span<const CoreVectorDocument> documents,
    std::span<const std::optional<MultiVecRecord>> patches) {
  ASSIGN_OR_RETURN(VectorOnlyIndex * index, index_for_write(index_id));
  if (!patches.empty() && patches.size() != documents.size()) {
    return base::fail(invalid("multi-vector patches do not match the documents"));
  }
  for (const CoreVectorDocument& doc : documents) {
    if (is_blank(doc.document_id)) return base::fail(invalid("document_id is required"));
    if (doc.vector.size() != index->vector_dim()) {
      return base::fail(invalid("vector dimension does not match index"));
    }
    if (!finite_in_range(doc.vector)) {
      return base::fail(invalid("vector contains a non-finite or out-of-range value"));
    }
  }
  CoreMutationResult result;
  result.generation = index->generation;
  if (documents.empty()) return result;

  const bool store = stores_text();
  const bool tokenize_text = store || indexes_text();
  const auto patch_of = [&](std::size_t i) -> const std::optional<MultiVecRecord>& {
    static const std::optional<MultiVecRecord> kNone;
    return patches.empty() ? kNone : patches[i];
  };

  // Phase one: the new records, compared with what the index (or an earlier
  // occurrence of the id in this call) holds.
  struct Planned {
    DocumentRecord record;
    bool identical = false;
    bool vector_unchanged = false;
  };
  std::vector<Planned> planned;
  planned.reserve(documents.size());
  std::map<std::string_view, const DocumentRecord*> latest;
  json::Array wal_documents;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const CoreVectorDocument& doc = documents[i];
    Planned p;
    p.record.content_hash = vector_content_hash(doc.vector);
    p.record.metadata = doc.metadata;
    if (store) p.record.text = doc.text;
    if (doc.text && tokenize_text) {
      std::vector<std::string> tokens = lexical::tokenize(*doc.text);
      if (!tokens.empty()) p.record.chunk_tokens.push_back(std::move(tokens));
    }
    p.record.chunks.push_back(ChunkRecord{doc.document_id, doc.vector});
    p.record.multivec = patch_of(i);

    const DocumentRecord* current = nullptr;
    if (const auto seen = latest.find(doc.document_id); seen != latest.end()) {
      current = seen->second;
    } else if (const auto held = index->documents.find(doc.document_id);
               held != index->documents.end()) {
      current = &held->second;
    }
    p.vector_unchanged = current != nullptr && current->content_hash == p.record.content_hash;
    p.identical = p.vector_unchanged && current->metadata == p.record.metadata &&
                  current->text == p.record.text &&
                  current->chunk_tokens == p.record.chunk_tokens &&
                  current->multivec == p.record.multivec;
    planned.push_back(std::move(p));
    if (planned.back().identical) continue;
    latest[doc.document_id] = &planned.back().record;
    ++result.documents_upserted;
    if (!planned.back().vector_unchanged) ++result.chunks_upserted;
    if (logs_writes()) {
      wal_documents.push_back(
          wal_records::wal_vector_document(doc, patch_of(i), store, indexes_text()));
    }
  }
  if (result.documents_upserted == 0) return result;
  // The first vectors of an index build its native index; building it now,
  // from the documents already held, keeps a failed build from leaving the
  // write half done.
  if (result.chunks_upserted > 0 && !index->native_index) {
    RETURN_IF_ERROR(index->spindrel_index());
  }
  ASSIGN_OR_RETURN(auto receipt,
                   append_wal_record_undoable(
                       index->index_key(), index->generation + 1, wal_records::kUpsertVectors,
                       wal_records::upsert_vectors_payload(std::move(wal_documents))));

  // Phase two: change the index.
  std::set<std::string> touched;
  std::vector<std::string> removed_chunks;
  std::vector<CoreVectorChunk> upserts;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    Planned& p = planned[i];
    if (p.identical) continue;
    const std::string& id = documents[i].document_id;
    const bool new_text = p.record.text.has_value();
    const bool new_multivec = p.record.multivec.has_value();
    const bool new_tokens = !p.record.chunk_tokens.empty();
    std::optional<DocumentRecord> old = replace_record(*index, id, std::move(p.record));
    const DocumentRecord& stored = index->documents.find(id)->second;

    if (new_text) {
      index->text_removals.erase(id);
    } else if (old && old->text) {
      index->text_removals.insert(id);
    }
    if (new_multivec) {
      index->multivec_removals.erase(id);
    } else if (old && old->multivec) {
      index->multivec_removals.insert(id);
    }
    if (old) {
      index->remove_document_indexes(id, old->metadata, old->chunks, touched);
      for (const ChunkRecord& chunk : old->chunks) {
        if (chunk.chunk_id != id) removed_chunks.push_back(chunk.chunk_id);
      }
    }
    index->add_document_indexes(id, stored.metadata, stored.chunks, touched);
    index->bm25.remove_group(id);
    if (new_tokens) {
      index->bm25.add_unit(id, stored.chunk_tokens.front(), id);
      index->lexical_removals.erase(id);
    } else if (old && !old->chunk_tokens.empty()) {
      index->lexical_removals.insert(id);
    }
    if (!p.vector_unchanged) upserts.push_back(CoreVectorChunk{id, id, documents[i].vector});
  }
  if (!removed_chunks.empty()) index->sync_vector_index_remove(removed_chunks);
  if (!upserts.empty()) {
    auto synced = index->sync_vector_index_upsert(fold_duplicate_chunks(std::move(upserts)));
    if (!synced) {
      // Checked input and a built native index leave the library nothing to
      // refuse; should it still refuse, the record must not outlive the
      // write it describes.
      undo_wal_append(receipt);
      return base::fail(std::move(synced.error()));
    }
  }
  index->finalize_filter_fields(touched);
  ++index->generation;
  result.generation = index->generation;
  return result;
}

// ---- deletion ----

CoreResult<CoreMutationResult> CoreEngine::delete_documents(
    std::string_view index_id, std::span<const std::string> document_ids) {
  ASSIGN_OR_RETURN(VectorOnlyIndex * index, index_for_write(index_id));
  for (const std::string& id : document_ids) {
    if (is_blank(id)) return base::fail(invalid("document_id is required"));
  }
  CoreMutationResult result;
  result.generation = index->generation;

  std::set<std::string_view> seen;
  std::vector<const std::string*> removed;
  for (const std::string& id : document_ids) {
    if (!seen.insert(id).second) continue;
    if (index->documents.contains(id)) removed.push_back(&id);
  }
  if (removed.empty()) return result;
  ASSIGN_OR_RETURN(auto receipt,
                   append_wal_record_undoable(index->index_key(), index->generation + 1,
                                              wal_records::kDeleteDocuments,
                                              wal_records::delete_documents_payload(document_ids)));
  (void)receipt;  // nothing below can fail

  std::set<std::string> touched;
  for (const std::string* id : removed) {
    auto node = index->documents.extract(*id);
    DocumentRecord& record = node.mapped();
    index->remove_document_indexes(*id, record.metadata, record.chunks, touched);
    if (record.text) index->text_removals.insert(*id);
    if (!record.chunk_tokens.empty()) index->lexical_removals.insert(*id);
    if (record.multivec) index->multivec_removals.insert(*id);
    index->bm25.remove_group(*id);
    std::vector<std::string> chunk_ids;
    chunk_ids.reserve(record.chunks.size());
    for (const ChunkRecord& chunk : record.chunks) chunk_ids.push_back(chunk.chunk_id);
    index->sync_vector_index_remove(chunk_ids);
    ++result.documents_deleted;
    result.chunks_deleted += record.chunks.size();
  }
  index->finalize_filter_fields(touched);
  index->delete_count += result.documents_deleted;
  index->deleted_chunk_count += result.chunks_deleted;
  ++index->generation;
  result.generation = index->generation;
  return result;
}

// ---- payload update ----

CoreResult<CoreMutationResult> CoreEngine::update_document_payload(std::string_view index_id,
                                                                   const std::string& document_id,
                                                                   std::optional<Metadata> metadata,
                                                                   const TextChange& text) {
  ASSIGN_OR_RETURN(VectorOnlyIndex * index, index_for_write(index_id));
  const auto found = index->documents.find(document_id);
  if (found == index->documents.end()) return base::fail(invalid("document not found"));

  const bool store = stores_text();
  const bool index_tokens = indexes_text();
  const bool text_given = text.kind != TextChange::Kind::kUnchanged;
  const bool text_set = text.kind == TextChange::Kind::kSet;
  std::vector<std::string> tokens;
  if (text_set && (store || index_tokens)) tokens = lexical::tokenize(text.text);

  if (logs_writes()) {
    std::optional<std::optional<std::string>> logged_text;
    if (text_given && store) {
      logged_text = text_set ? std::optional<std::string>(text.text) : std::nullopt;
    }
    std::optional<std::vector<std::vector<std::string>>> logged_tokens;
    if (text_given && index_tokens) {
      logged_tokens.emplace();
      if (!tokens.empty()) logged_tokens->push_back(tokens);
    }
    ASSIGN_OR_RETURN(auto receipt, append_wal_record_undoable(
                                       index->index_key(), index->generation + 1,
                                       wal_records::kUpdateDocumentPayload,
                                       wal_records::update_document_payload(
                                           document_id, metadata, logged_text, logged_tokens)));
    (void)receipt;  // nothing below can fail
  }

  DocumentRecord& record = found->second;
  std::set<std::string> touched;
  if (metadata) {
    index->remove_document_indexes(document_id, record.metadata, record.chunks, touched);
    record.metadata = std::move(*metadata);
  }
  if (text_given) {
    record.content_hash =
        text::sha256_hex(text_set ? std::string_view(text.text) : std::string_view(document_id));
    const bool had_text = record.text.has_value();
    if (text_set && store) {
      record.text = text.text;
    } else {
      record.text.reset();
    }
    if (record.text) {
      index->text_removals.erase(document_id);
    } else if (had_text) {
      index->text_removals.insert(document_id);
    }
    if (!tokens.empty()) {
      record.chunk_tokens.assign(1, tokens);
      const lexical::Bm25Unit unit{document_id, record.chunk_tokens.front()};
      index->bm25.replace_group(document_id, std::span<const lexical::Bm25Unit>(&unit, 1));
      index->lexical_removals.erase(document_id);
    } else {
      const bool had_tokens = !record.chunk_tokens.empty();
      record.chunk_tokens.clear();
      index->bm25.remove_group(document_id);
      if (had_tokens) index->lexical_removals.insert(document_id);
    }
  }
  if (metadata) {
    index->add_document_indexes(document_id, record.metadata, record.chunks, touched);
    index->finalize_filter_fields(touched);
  } else if (text_given) {
    index->deleted_documents.erase(document_id);
    index->changed_documents.insert(document_id);
  }
  ++index->generation;
  CoreMutationResult result;
  result.documents_upserted = 1;
  result.generation = index->generation;
  return result;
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
    if (!finite_in_range(embedding)) {
      return base::fail(invalid("embedding contains a non-finite or out-of-range value"));
    }
  }
  // A document listed twice would be replaced twice in one record, which
  // replay refuses, and its first version's new rows would stay in the
  // native index without a document.
  {
    std::set<std::string_view> seen;
    for (const PlanDocument& doc : plan.documents) {
      if (!seen.insert(doc.document_id).second) {
        return base::fail(invalid("the ingest plan repeats document id"));
      }
    }
  }
  // Chunk id to its embedding; a chunk id listed twice takes the last one.
  std::unordered_map<std::string_view, std::size_t> embedding_of;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    embedding_of[plan.chunks_to_embed[i].chunk_id] = i;
  }
  // Chunk id to the vector the index holds for it, for every chunk the plan
  // does not embed.
  std::unordered_map<std::string_view, const std::vector<float>*> reusable;
  for (const PlanDocument& doc : plan.documents) {
    for (const PlanDocumentChunk& chunk : doc.chunks) {
      if (embedding_of.contains(chunk.chunk_id) || reusable.contains(chunk.chunk_id)) continue;
      const auto owner = index->document_for_chunk(chunk.chunk_id);
      if (!owner) continue;
      for (const ChunkRecord& held : owner->second->chunks) {
        if (held.chunk_id == chunk.chunk_id) {
          reusable.emplace(chunk.chunk_id, &held.embedding);
          break;
        }
      }
    }
  }
  TextApplyResult result;
  result.embedding_time_ms = embedding_time_ms;
  result.mutation.generation = index->generation;
  if (plan.documents.empty()) return result;

  // Phase one: every new record and every vector it needs, so that a chunk
  // that is neither embedded nor held fails the plan before anything moves.
  const bool logging = logs_writes();
  std::vector<DocumentRecord> records;
  records.reserve(plan.documents.size());
  std::vector<CoreVectorChunk> upserts;
  std::set<std::string> old_chunk_ids;
  std::set<std::string_view> new_chunk_ids;
  std::map<std::string_view, const DocumentRecord*> latest;
  json::Array added_chunks;
  json::Array wal_documents;
  for (const PlanDocument& doc : plan.documents) {
    DocumentRecord& record = records.emplace_back();
    record.metadata = doc.metadata;
    record.text = doc.text;
    std::vector<std::string> chunk_ids;
    std::string joined;
    for (std::size_t c = 0; c < doc.chunks.size(); ++c) {
      const PlanDocumentChunk& chunk = doc.chunks[c];
      record.chunk_tokens.push_back(chunk.tokens);
      std::vector<float> vector;
      if (const auto e = embedding_of.find(chunk.chunk_id); e != embedding_of.end()) {
        vector = embeddings[e->second];
        embedding_of.erase(e);  // each embedding serves one chunk
        upserts.push_back(CoreVectorChunk{chunk.chunk_id, doc.document_id, vector});
        ++result.embedded_chunks;
        if (logging) {
          added_chunks.push_back(
              wal_records::added_chunk_object(chunk.chunk_id, chunk.text, doc.document_id, vector));
        }
      } else {
        const auto held = reusable.find(chunk.chunk_id);
        if (held == reusable.end()) {
          return base::fail(invalid("ingest plan references a missing reusable chunk"));
        }
        vector = *held->second;
        ++result.reused_chunks;
      }
      record.chunks.push_back(ChunkRecord{chunk.chunk_id, std::move(vector)});
      new_chunk_ids.insert(chunk.chunk_id);
      chunk_ids.push_back(chunk.chunk_id);
      if (c) joined += '\n';
      joined += chunk.text;
    }
    record.content_hash = text::sha256_hex(doc.text ? std::string_view(*doc.text) : joined);

    const DocumentRecord* current = nullptr;
    if (const auto seen = latest.find(doc.document_id); seen != latest.end()) {
      current = seen->second;
    } else if (const auto held = index->documents.find(doc.document_id);
               held != index->documents.end()) {
      current = &held->second;
    }
    if (current) {
      for (const ChunkRecord& chunk : current->chunks) old_chunk_ids.insert(chunk.chunk_id);
    }
    latest[doc.document_id] = &record;
    if (logging) {
      wal_documents.push_back(wal_records::embedded_document_object(chunk_ids, record.content_hash,
                                                                    doc.document_id, doc.metadata,
                                                                    doc.text, record.chunk_tokens));
    }
  }
  std::vector<std::string> removed_chunks;
  for (const std::string& id : old_chunk_ids) {
    if (!new_chunk_ids.contains(id)) removed_chunks.push_back(id);
  }
  if (!index->native_index) RETURN_IF_ERROR(index->spindrel_index());
  std::optional<WalAppendReceipt> receipt;
  if (logging) {
    const std::vector<std::string> removed_ids(old_chunk_ids.begin(), old_chunk_ids.end());
    ASSIGN_OR_RETURN(
        receipt,
        append_wal_record_undoable(
            index->index_key(), index->generation + 1, wal_records::kApplyEmbeddedDocuments,
            wal_records::apply_embedded_documents_payload(std::move(added_chunks),
                                                          std::move(wal_documents), removed_ids)));
  }

  // Phase two: change the index.
  std::set<std::string> touched;
  for (std::size_t d = 0; d < plan.documents.size(); ++d) {
    const PlanDocument& doc = plan.documents[d];
    const std::string& id = doc.document_id;
    bool lexically_indexed = false;
    if (plan.index_text) {
      for (const auto& tokens : records[d].chunk_tokens) lexically_indexed |= !tokens.empty();
    }
    std::optional<DocumentRecord> old = replace_record(*index, id, std::move(records[d]));
    const DocumentRecord& stored = index->documents.find(id)->second;

    if (doc.text && plan.store_text) {
      index->text_removals.erase(id);
    } else if (old && old->text) {
      index->text_removals.insert(id);
    }
    if (lexically_indexed) {
      index->lexical_removals.erase(id);
    } else if (old && has_token_list(*old)) {
      index->lexical_removals.insert(id);
    }
    if (old && old->multivec) index->multivec_removals.insert(id);
    if (old) index->remove_document_indexes(id, old->metadata, old->chunks, touched);
    index->add_document_indexes(id, stored.metadata, stored.chunks, touched);
    index->bm25.remove_group(id);
    for (std::size_t c = 0; c < stored.chunks.size(); ++c) {
      index->bm25.add_unit(stored.chunks[c].chunk_id, stored.chunk_tokens[c], id);
    }
  }
  index->sync_vector_index_remove(removed_chunks);
  if (auto synced = index->sync_vector_index_upsert(upserts); !synced) {
    // See upsert_vectors: unreachable on checked input, and the record must
    // not outlive a write that did not complete.
    undo_wal_append(receipt);
    return base::fail(std::move(synced.error()));
  }
  index->finalize_filter_fields(touched);
  ++index->generation;
  result.mutation.documents_upserted = plan.documents.size();
  result.mutation.chunks_upserted = result.embedded_chunks;
  result.mutation.generation = index->generation;
  return result;
}

}  // namespace mirldb::engine

