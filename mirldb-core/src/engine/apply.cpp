// The one place where writes change an index: `prepare` checks a mutation
// against the index (the last step that may fail), `apply` carries it out.
// Live writes and replayed WAL records go through both, so a log replayed
// onto the state it started from gives the state the live writes left.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/src/value_bound.h"
#include "mirldb-core/src/engine/create_index.h"
#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/text/hash.h"
#include "mirldb-core/src/vector/pending_row.h"

namespace mirldb::engine {

namespace {

CoreError invalid(std::string message) { return CoreError::invalid_argument(std::move(message)); }

constexpr const char* kForeignChunk = "a chunk id of the write belongs to another document";
constexpr const char* kRepeatedChunk = "the ingest plan repeats chunk id";
constexpr const char* kNoDocumentId = "document_id is required";

// A blank id could never be read or deleted again. Live writes refuse it
// before logging; replay and folded segments meet it here.
bool names_a_blank_document(const Mutation& mutation) {
  const auto blank = [](std::string_view id) { return is_blank(id); };
  if (const auto* upsert = std::get_if<UpsertVectors>(&mutation)) {
    return std::ranges::any_of(upsert->documents, blank, &VectorDocumentChange::document_id);
  }
  if (const auto* remove = std::get_if<DeleteDocuments>(&mutation)) {
    return std::ranges::any_of(remove->document_ids, blank);
  }
  if (const auto* embedded = std::get_if<EmbeddedDocuments>(&mutation)) {
    return std::ranges::any_of(embedded->documents, blank, &EmbeddedDocument::document_id);
  }
  return false;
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
std::optional<DocumentRecord> replace_record(
    std::map<std::string, DocumentRecord, std::less<>>& documents, const std::string& id,
    DocumentRecord record) {
  const auto it = documents.find(id);
  if (it == documents.end()) {
    documents.emplace(id, std::move(record));
    return std::nullopt;
  }
  std::optional<DocumentRecord> old(std::move(it->second));
  it->second = std::move(record);
  return old;
}

}  // namespace

std::string vector_content_hash(std::span<const float> vector) {
  static_assert(std::endian::native == std::endian::little);
  return text::sha256_hex(std::string_view(reinterpret_cast<const char*>(vector.data()),
                                           vector.size() * sizeof(float)));
}

DocumentRecord vector_document_record(const VectorDocumentChange& change) {
  DocumentRecord record;
  record.content_hash = vector_content_hash(change.vector);
  record.metadata = change.metadata;
  record.text = change.text;
  // The logged tokens when the engine indexes text, else those of the
  // stored text; one list, kept only when it holds a token.
  std::vector<std::string> tokens;
  if (change.tokens) {
    if (!change.tokens->empty()) tokens = change.tokens->front();
  } else if (change.text) {
    tokens = lexical::tokenize(*change.text);
  }
  if (!tokens.empty()) record.chunk_tokens.push_back(std::move(tokens));
  record.chunks.push_back(ChunkRecord{change.document_id, change.vector});
  record.multivec = change.patch;
  return record;
}

bool same_document_content(const DocumentRecord& a, const DocumentRecord& b) {
  return a.content_hash == b.content_hash && a.metadata == b.metadata && a.text == b.text &&
         a.chunk_tokens == b.chunk_tokens && a.multivec == b.multivec;
}

void index_lexical_units(lexical::Bm25Index& bm25, const std::string& id,
                         const DocumentRecord& record) {
  static const std::vector<std::string> kNoTokens;
  bm25.remove_group(id);
  if (record.chunk_tokens.empty()) return;
  for (std::size_t c = 0; c < record.chunks.size(); ++c) {
    bm25.add_unit(record.chunks[c].chunk_id,
                  c < record.chunk_tokens.size() ? record.chunk_tokens[c] : kNoTokens, id);
  }
}

// ---- prepare ----

const char* VectorOnlyIndex::chunk_clash(const Mutation& mutation) const {
  if (const auto* upsert = std::get_if<UpsertVectors>(&mutation)) {
    // A vector document's one chunk is named by the document id.
    for (const VectorDocumentChange& doc : upsert->documents) {
      const auto owner = chunk_documents.find(doc.document_id);
      if (owner != chunk_documents.end() && owner->second != doc.document_id) {
        return kForeignChunk;
      }
    }
  } else if (const auto* embedded = std::get_if<EmbeddedDocuments>(&mutation)) {
    std::unordered_map<std::string_view, std::string_view> named;  // chunk id -> document
    for (const EmbeddedDocument& doc : embedded->documents) {
      for (const std::string& chunk_id : doc.chunk_ids) {
        // Listed twice, even by one document, a chunk would be two chunks
        // of the index under one row of the native index.
        const auto [at, fresh] = named.emplace(chunk_id, doc.document_id);
        if (!fresh) return at->second != doc.document_id ? kForeignChunk : kRepeatedChunk;
        // A chunk held by another document would end up in two documents.
        // Even when this write replaces that document, a commit's journal
        // replays the two in document order, and the holder's replacement
        // would take the chunk back out of the chunk map.
        const auto owner = chunk_documents.find(chunk_id);
        if (owner != chunk_documents.end() && owner->second != doc.document_id) {
          return kForeignChunk;
        }
      }
    }
  }
  return nullptr;
}

CoreResult<void> VectorOnlyIndex::prepare(const Mutation& mutation) const {
  // The write's generation stamps its log record: wrapped to 0, the record
  // would lie below every replay floor and be skipped at the next open.
  if (generation == std::numeric_limits<std::uint64_t>::max()) {
    return base::fail(invalid("index generation would overflow u64"));
  }
  if (names_a_blank_document(mutation)) return base::fail(invalid(kNoDocumentId));
  if (const char* clash = chunk_clash(mutation)) return base::fail(invalid(clash));
  bool needs_native = false;
  if (const auto* upsert = std::get_if<UpsertVectors>(&mutation)) {
    std::map<std::string_view, std::string> latest_hash;
    for (const VectorDocumentChange& doc : upsert->documents) {
      if (doc.vector.size() != vector_dim()) {
        return base::fail(invalid("vector dimension does not match index"));
      }
      if (!base::all_within_value_bound(doc.vector)) {
        return base::fail(invalid("vector contains a non-finite or out-of-range value"));
      }
      std::string hash = vector_content_hash(doc.vector);
      const auto seen = latest_hash.find(doc.document_id);
      const DocumentRecord* current = find_document(doc.document_id);
      const std::string* before = seen != latest_hash.end() ? &seen->second
                                  : current != nullptr      ? &current->content_hash
                                                            : nullptr;
      if (before == nullptr || *before != hash) needs_native = true;
      latest_hash.insert_or_assign(doc.document_id, std::move(hash));
    }
  } else if (const auto* update = std::get_if<UpdateDocumentPayload>(&mutation)) {
    if (!documents.contains(update->document_id)) {
      return base::fail(invalid("document not found"));
    }
  } else if (const auto* embedded = std::get_if<EmbeddedDocuments>(&mutation)) {
    std::unordered_set<std::string_view> added;
    for (const AddedChunk& chunk : embedded->added_chunks) {
      if (chunk.embedding.size() != vector_dim()) {
        return base::fail(invalid("WAL added chunk embedding dimension does not match index"));
      }
      if (!base::all_within_value_bound(chunk.embedding)) {
        return base::fail(invalid("embedding contains a non-finite or out-of-range value"));
      }
      added.insert(chunk.chunk_id);
    }
    for (const EmbeddedDocument& doc : embedded->documents) {
      for (const std::string& chunk_id : doc.chunk_ids) {
        if (added.contains(chunk_id)) {
          needs_native = true;
        } else if (!chunk_documents.contains(chunk_id)) {
          return base::fail(invalid("WAL embedded payload references missing chunk"));
        }
      }
    }
  }
  if (!needs_native) return {};
  if (const auto& rescore_options = rescore()) {
    if (!vector::row_dtype_from_name(rescore_options->dtype)) {
      return base::fail(
          CoreError::invalid_argument("unsupported rescore dtype: " + *rescore_options->dtype +
                                      " (expected float16, float32, or int8)"));
    }
  }
  // The first vectors of an index build its native index from the documents
  // already held, so that the apply only upserts rows.
  ASSIGN_OR_RETURN(const SpindrelNativeIndex* native, spindrel_index());
  native->prepare_encoding();
  return {};
}

// ---- apply ----

namespace {

struct Applier {
  VectorOnlyIndex& index;
  ApplyOutcome outcome;
  std::set<std::string> touched;

  // New token lists of `id` go to the lexical sidecar with the next commit,
  // whatever the handle's switches (a commit keeps what documents hold).
  void new_token_lists(const std::string& id) { index.lexical_removals.erase(id); }

  void text_removal(const std::string& id, bool stored_now,
                    const std::optional<DocumentRecord>& old) {
    if (stored_now) {
      index.text_removals.erase(id);
    } else if (old && old->text) {
      index.text_removals.insert(id);
    }
  }

  void apply(const UpsertVectors& upsert) {
    std::vector<std::string> removed_chunks;
    std::vector<CoreVectorChunk> upserts;
    for (const VectorDocumentChange& change : upsert.documents) {
      DocumentRecord record = vector_document_record(change);
      const std::string& id = change.document_id;
      const DocumentRecord* current = index.find_document(id);
      const bool vector_unchanged =
          current != nullptr && current->content_hash == record.content_hash;
      if (vector_unchanged && same_document_content(*current, record)) continue;
      const bool new_multivec = record.multivec.has_value();
      const bool new_tokens = !record.chunk_tokens.empty();
      std::optional<DocumentRecord> old = replace_record(index.documents, id, std::move(record));
      const DocumentRecord& stored = index.documents.find(id)->second;

      text_removal(id, stored.text.has_value(), old);
      if (new_multivec) {
        index.multivec_removals.erase(id);
      } else if (old && old->multivec) {
        index.multivec_removals.insert(id);
      }
      if (old) {
        index.remove_document_indexes(id, old->metadata, old->chunks, touched);
        for (const ChunkRecord& chunk : old->chunks) {
          if (chunk.chunk_id != id) removed_chunks.push_back(chunk.chunk_id);
        }
      }
      index.add_document_indexes(id, stored.metadata, stored.chunks, touched);
      index.bm25.remove_group(id);
      if (new_tokens) {
        index.bm25.add_unit(id, stored.chunk_tokens.front(), id);
        new_token_lists(id);
      } else if (old && !old->chunk_tokens.empty()) {
        index.lexical_removals.insert(id);
      }
      ++outcome.mutation.documents_upserted;
      if (!vector_unchanged) {
        ++outcome.mutation.chunks_upserted;
        upserts.push_back(CoreVectorChunk{id, id, change.vector});
      }
    }
    if (!removed_chunks.empty()) index.sync_vector_index_remove(removed_chunks);
    if (!upserts.empty()) upsert_rows(fold_duplicate_chunks(std::move(upserts)));
    if (outcome.mutation.documents_upserted > 0) finish();
  }

  void apply(const DeleteDocuments& remove) {
    for (const std::string& id : remove.document_ids) {
      auto node = index.documents.extract(id);
      if (node.empty()) continue;  // absent, or a repeat already removed
      DocumentRecord& record = node.mapped();
      index.remove_document_indexes(id, record.metadata, record.chunks, touched);
      if (record.text) index.text_removals.insert(id);
      if (!record.chunk_tokens.empty()) index.lexical_removals.insert(id);
      if (record.multivec) index.multivec_removals.insert(id);
      index.bm25.remove_group(id);
      std::vector<std::string> chunk_ids;
      chunk_ids.reserve(record.chunks.size());
      for (const ChunkRecord& chunk : record.chunks) chunk_ids.push_back(chunk.chunk_id);
      index.sync_vector_index_remove(chunk_ids);
      ++outcome.mutation.documents_deleted;
      outcome.mutation.chunks_deleted += record.chunks.size();
    }
    if (outcome.mutation.documents_deleted == 0) return;
    index.delete_count += outcome.mutation.documents_deleted;
    index.deleted_chunk_count += outcome.mutation.chunks_deleted;
    finish();
  }

  void apply(const UpdateDocumentPayload& update) {
    const std::string& id = update.document_id;
    DocumentRecord& record = index.documents.find(id)->second;
    if (update.metadata) {
      index.remove_document_indexes(id, record.metadata, record.chunks, touched);
      record.metadata = *update.metadata;
    }
    const bool text_given = update.text.has_value() || update.tokens.has_value();
    if (update.text) {
      const std::optional<std::string>& text = *update.text;
      record.content_hash = text::sha256_hex(text ? std::string_view(*text) : std::string_view(id));
      const bool had_text = record.text.has_value();
      record.text = text;
      if (record.text) {
        index.text_removals.erase(id);
      } else if (had_text) {
        index.text_removals.insert(id);
      }
    }
    if (text_given) {
      // The logged tokens when the engine indexes text, else those of the
      // stored text.
      std::vector<std::string> tokens;
      if (update.tokens) {
        if (!update.tokens->empty()) tokens = update.tokens->front();
      } else if (update.text && *update.text) {
        tokens = lexical::tokenize(**update.text);
      }
      if (!tokens.empty()) {
        // The new text's tokens go to the first chunk, as a reopen puts
        // them: a unit named by the document would be found by no search
        // of a document whose chunks have other ids.
        record.chunk_tokens.assign(1, std::move(tokens));
        index_lexical_units(index.bm25, id, record);
        new_token_lists(id);
      } else {
        const bool had_tokens = !record.chunk_tokens.empty();
        record.chunk_tokens.clear();
        index.bm25.remove_group(id);
        if (had_tokens) index.lexical_removals.insert(id);
      }
    }
    if (update.metadata) {
      index.add_document_indexes(id, record.metadata, record.chunks, touched);
    } else if (text_given) {
      index.deleted_documents.erase(id);
      index.changed_documents.insert(id);
    }
    outcome.mutation.documents_upserted = 1;
    finish();
  }

  void apply(const EmbeddedDocuments& embedded) {
    std::map<std::string_view, const std::vector<float>*> added;
    for (const AddedChunk& chunk : embedded.added_chunks) {
      added.insert_or_assign(chunk.chunk_id, &chunk.embedding);  // the last one wins
    }
    // Every vector is taken before any record is replaced: reused chunks
    // read the records they come from.
    std::vector<std::vector<ChunkRecord>> chunks(embedded.documents.size());
    std::set<std::string> named;
    std::set<std::string> removed(embedded.removed_chunk_ids.begin(),
                                  embedded.removed_chunk_ids.end());
    std::vector<CoreVectorChunk> upserts;
    // A reused chunk is found through a map of the document it comes from,
    // made once: a scan of that document's chunks for each one made
    // rewriting a long document quadratic in its chunks.
    using ChunksById = std::unordered_map<std::string_view, const ChunkRecord*>;
    std::unordered_map<const DocumentRecord*, ChunksById> held_chunks;
    for (std::size_t d = 0; d < embedded.documents.size(); ++d) {
      const EmbeddedDocument& doc = embedded.documents[d];
      if (const DocumentRecord* current = index.find_document(doc.document_id)) {
        for (const ChunkRecord& chunk : current->chunks) removed.insert(chunk.chunk_id);
      }
      for (const std::string& chunk_id : doc.chunk_ids) {
        named.insert(chunk_id);
        if (const auto found = added.find(chunk_id); found != added.end()) {
          chunks[d].push_back(ChunkRecord{chunk_id, *found->second});
          upserts.push_back(CoreVectorChunk{chunk_id, doc.document_id, *found->second});
          ++outcome.embedded_chunks;
          continue;
        }
        const auto owner = index.document_for_chunk(chunk_id);
        assert(owner);  // prepare checked that the index holds it
        auto& held = held_chunks[owner->second];
        if (held.empty()) {
          // The first of a repeated id, as a scan would find.
          for (const ChunkRecord& chunk : owner->second->chunks) {
            held.emplace(chunk.chunk_id, &chunk);
          }
        }
        if (const auto found = held.find(chunk_id); found != held.end()) {
          chunks[d].push_back(*found->second);
        }
        ++outcome.reused_chunks;
      }
    }
    for (const std::string& id : named) removed.erase(id);

    for (std::size_t d = 0; d < embedded.documents.size(); ++d) {
      const EmbeddedDocument& doc = embedded.documents[d];
      const std::string& id = doc.document_id;
      DocumentRecord record;
      record.content_hash = doc.content_hash;
      record.metadata = doc.metadata;
      record.text = doc.text;
      record.chunk_tokens = doc.tokens;
      record.chunk_tokens.resize(chunks[d].size());  // one list per chunk
      record.chunks = std::move(chunks[d]);
      const bool indexed = has_token_list(record);
      std::optional<DocumentRecord> old = replace_record(index.documents, id, std::move(record));
      const DocumentRecord& stored = index.documents.find(id)->second;

      text_removal(id, stored.text.has_value(), old);
      if (indexed) {
        index.lexical_removals.erase(id);
      } else if (old && has_token_list(*old)) {
        index.lexical_removals.insert(id);
      }
      if (old && old->multivec) index.multivec_removals.insert(id);
      if (old) index.remove_document_indexes(id, old->metadata, old->chunks, touched);
      index.add_document_indexes(id, stored.metadata, stored.chunks, touched);
      index.bm25.remove_group(id);
      for (std::size_t c = 0; c < stored.chunks.size(); ++c) {
        index.bm25.add_unit(stored.chunks[c].chunk_id, stored.chunk_tokens[c], id);
      }
    }
    // A record without documents that removes nothing changes nothing.
    if (embedded.documents.empty() && removed.empty()) return;
    // Removed chunks that another document still lists leave it too, with
    // their token lists and lexical units, so that the record of changes
    // and the next commit describe the document as it now is.
    std::map<std::string, bool> trimmed;  // document -> had token lists
    for (const std::string& chunk_id : removed) {
      const auto owner = index.chunk_documents.find(chunk_id);
      if (owner == index.chunk_documents.end()) continue;
      const std::string owner_id = owner->second;
      DocumentRecord& record = index.documents.find(owner_id)->second;
      trimmed.emplace(owner_id, !record.chunk_tokens.empty());
      for (std::size_t c = 0; c < record.chunks.size(); ++c) {
        if (record.chunks[c].chunk_id != chunk_id) continue;
        record.chunks.erase(record.chunks.begin() + static_cast<std::ptrdiff_t>(c));
        if (c < record.chunk_tokens.size()) {
          record.chunk_tokens.erase(record.chunk_tokens.begin() + static_cast<std::ptrdiff_t>(c));
        }
        break;
      }
      index.chunk_documents.erase(owner);
      index.note_released_chunk(chunk_id, owner_id);
      index.deleted_documents.erase(owner_id);
      index.changed_documents.insert(owner_id);
    }
    for (const auto& [id, had_lists] : trimmed) {
      DocumentRecord& record = index.documents.find(id)->second;
      // A document's lexical units are its chunks, when it has token lists
      // (as a reopen rebuilds them); a vector document's one unit is gone
      // with its one chunk.
      if (record.chunks.empty()) record.chunk_tokens.clear();
      index_lexical_units(index.bm25, id, record);
      if (record.chunk_tokens.empty() && had_lists) {
        // The commit writes no lists for it: the stored ones must go.
        index.lexical_removals.insert(id);
      }
    }
    index.sync_vector_index_remove(std::vector<std::string>(removed.begin(), removed.end()));
    if (!upserts.empty()) upsert_rows(fold_duplicate_chunks(std::move(upserts)));
    outcome.mutation.documents_upserted = embedded.documents.size();
    outcome.mutation.chunks_upserted = outcome.embedded_chunks;
    finish();
  }

  void upsert_rows(std::vector<CoreVectorChunk> upserts) {
    auto synced = index.sync_vector_index_upsert(upserts);
    // prepare checked the lengths, the values and the dtype and built the
    // native index: the library has nothing left to refuse.
    assert(synced);
    (void)synced;
  }

  void finish() {
    index.finalize_filter_fields(touched);
    ++index.generation;
    outcome.mutation.generation = index.generation;
  }
};

}  // namespace

void VectorOnlyIndex::mark_committed() {
  changed_documents.clear();
  deleted_documents.clear();
  released_chunks.clear();
  chunk_moved = false;
  removed_stable_ids.clear();
  new_stable_ids.clear();
  lexical_removals.clear();
  text_removals.clear();
  multivec_removals.clear();
  native_changed = false;
}

ApplyOutcome VectorOnlyIndex::apply(const Mutation& mutation) {
  Applier applier{*this, {}, {}};
  applier.outcome.mutation.generation = generation;
  std::visit([&](const auto& m) { applier.apply(m); }, mutation);
  return applier.outcome;
}

}  // namespace mirldb::engine
