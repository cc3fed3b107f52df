/*
 * Read side of an index: finds documents by id or by chunk, lists chunks with their embeddings,
 * and gives out the native index, built from those embeddings on first use. A chunk's vector lives
 * in its record until release_chunk_vectors empties it; from then on chunk_vectors decodes it from
 * the native index. So release must come after the native index holds the rows, and a build from
 * the records must come before any release.
 */
#include "mirldb-core/src/engine/vector_only_index.h"

#include <string_view>
#include <unordered_map>

namespace mirldb::engine {

VectorOnlyIndex::VectorOnlyIndex(CoreIndexCreateOptions create_options)
    : options(std::move(create_options)) {}

CoreResult<const SpindrelNativeIndex*> VectorOnlyIndex::spindrel_index() const {
  // The pointer leads into the slot inside this object, so moving the index or refilling the slot
  // invalidates it. A filled slot is returned before residency is looked at.
  if (native_index) return &*native_index;
  if (!vectors_resident) return base::fail(CoreError::unsupported(kVectorsNotResident));
  const std::vector<CoreVectorChunk> chunks = vector_chunks();
  ASSIGN_OR_RETURN(SpindrelNativeIndex built,
                   SpindrelNativeIndex::build(chunks, vector_dim(), bit_width()));
  native_index.emplace(std::move(built));
  return &*native_index;
}

std::optional<std::pair<std::string_view, const DocumentRecord*>>
VectorOnlyIndex::document_for_chunk(std::string_view chunk_id) const {
  const auto owner = chunk_documents.find(std::string(chunk_id));
  if (owner == chunk_documents.end()) return std::nullopt;
  const auto document = documents.find(owner->second);
  if (document == documents.end()) return std::nullopt;
  // The id is a view of the map's own key, valid while the document stays in `documents`.
  return std::make_pair(std::string_view(document->first), &document->second);
}

const DocumentRecord* VectorOnlyIndex::find_document(std::string_view document_id) const {
  // The hash index holds every document between writes; an index whose
  // records were filled without the upkeep falls back to the map.
  if (document_lookup.size() == documents.size()) {
    // Equal sizes stand for a complete hash index: with 3 documents and an empty lookup, the map
    // is searched instead.
    const auto found = document_lookup.find(document_id);
    return found == document_lookup.end() ? nullptr : found->second;
  }
  const auto found = documents.find(document_id);
  return found == documents.end() ? nullptr : &found->second;
}

std::vector<std::string> VectorOnlyIndex::chunk_ids_for_documents(
    const filter::IdSet& document_ids) const {
  std::vector<std::string> out;
  for (const std::string& id : document_ids) {
    const DocumentRecord* document = find_document(id);
    if (document == nullptr) continue;
    for (const ChunkRecord& chunk : document->chunks) out.push_back(chunk.chunk_id);
  }
  return out;
}

std::vector<CoreVectorChunk> VectorOnlyIndex::vector_chunks() const {
  std::vector<CoreVectorChunk> out;
  for (const auto& [document_id, record] : documents) {
    for (const ChunkRecord& chunk : record.chunks) {
      // A chunk whose embedding was released is still listed, with an empty vector.
      out.push_back(CoreVectorChunk{chunk.chunk_id, document_id, chunk.embedding});
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<float>>> VectorOnlyIndex::persistable_chunks()
    const {
  std::vector<std::pair<std::string, std::vector<float>>> out;
  for (const auto& [document_id, record] : documents) {
    for (const ChunkRecord& chunk : record.chunks)
      out.emplace_back(chunk.chunk_id, chunk.embedding);
  }
  return out;
}

CoreResult<std::vector<std::vector<float>>> VectorOnlyIndex::chunk_vectors(
    std::span<const ChunkRecord* const> chunks) const {
  std::vector<std::vector<float>> out(chunks.size());
  // The two lists run in parallel: for chunks A (held), B and C (both released) they become {B, C}
  // and {1, 2}, so C's row lands in out[2].
  std::vector<std::string> derived_ids;
  std::vector<std::size_t> derived_at;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!chunks[i]->embedding.empty()) {
      out[i] = chunks[i]->embedding;
    } else {
      derived_ids.push_back(chunks[i]->chunk_id);
      derived_at.push_back(i);
    }
  }
  // Held embeddings alone answer the call, even with no native index.
  if (derived_ids.empty()) return out;
  // No build is tried here: the chunks still wanted have empty embeddings, so the records could
  // not supply their rows.
  if (!vectors_resident || !native_index) {
    return base::fail(CoreError::unsupported(kVectorsNotResident));
  }
  ASSIGN_OR_RETURN(auto rows, native_index->reconstruct_chunks(derived_ids));
  // Rows come back in the order asked unless a chunk is missing or repeated.
  std::unordered_map<std::string_view, std::vector<float>*> by_id;
  // The map views ids and points at vectors inside `rows`, which must stay unchanged until the
  // copies below are done. For a repeated id the first row wins.
  for (auto& [chunk_id, values] : rows) by_id.emplace(chunk_id, &values);
  for (std::size_t j = 0; j < derived_ids.size(); ++j) {
    const auto found = by_id.find(derived_ids[j]);
    if (found == by_id.end()) {
      return base::fail(CoreError::internal("chunk " + derived_ids[j] + " has no resident vector"));
    }
    // Copied, not moved, since the same chunk may be asked for twice.
    out[derived_at[j]] = *found->second;
  }
  return out;
}

void VectorOnlyIndex::release_chunk_vectors(const filter::IdSet& document_ids) {
  // Without a native index the embeddings are the only copy held here, so they stay.
  if (!native_index) return;
  auto release = [](DocumentRecord& record) {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    for (ChunkRecord& chunk : record.chunks) std::vector<float>().swap(chunk.embedding);
  };
  // Both sets are in id order: many ids (a first commit names every
  // document) are matched in one walk over both instead of a search each.
  if (document_ids.size() >= documents.size() / 16) {
    // With 1600 documents the walk starts at 100 ids; below 16 documents the quotient is 0 and the
    // walk is always taken.
    auto document = documents.begin();
    for (const std::string& id : document_ids) {
      while (document != documents.end() && document->first < id) ++document;
      // Every later id is greater still, so none can match.
      if (document == documents.end()) break;
      // On a mismatch the cursor already stands at the first greater key, where the next id
      // resumes.
      if (document->first == id) release(document->second);
    }
    return;
  }
  for (const std::string& id : document_ids) {
    if (const auto document = documents.find(id); document != documents.end()) {
      release(document->second);
    }
  }
}

std::uint64_t VectorOnlyIndex::chunk_count_for_documents(const filter::IdSet& document_ids) const {
  std::uint64_t count = 0;
  for (const std::string& id : document_ids) {
    if (const DocumentRecord* document = find_document(id)) count += document->chunks.size();
  }
  return count;
}

CoreResult<void> check_not_left_partway(const VectorOnlyIndex& index) {
  if (!index.left_partway) return {};
  return base::fail(CoreError::internal(
      "index " + index.index_key() +
      " was left part-way by a write that failed (memory ran out) and can take no more "
      "writes nor be committed; discard this handle and open the store again"));
}

}  // namespace mirldb::engine
