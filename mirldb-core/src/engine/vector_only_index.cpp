#include "mirldb-core/src/engine/vector_only_index.h"

namespace mirldb::engine {

VectorOnlyIndex::VectorOnlyIndex(CoreIndexCreateOptions create_options)
    : options(std::move(create_options)) {}

CoreResult<const SpindrelNativeIndex*> VectorOnlyIndex::spindrel_index() const {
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
  return std::make_pair(std::string_view(document->first), &document->second);
}

std::vector<std::string> VectorOnlyIndex::chunk_ids_for_documents(
    const filter::IdSet& document_ids) const {
  std::vector<std::string> out;
  for (const std::string& id : document_ids) {
    const auto document = documents.find(id);
    if (document == documents.end()) continue;
    for (const ChunkRecord& chunk : document->second.chunks) out.push_back(chunk.chunk_id);
  }
  return out;
}

std::vector<CoreVectorChunk> VectorOnlyIndex::vector_chunks() const {
  std::vector<CoreVectorChunk> out;
  for (const auto& [document_id, record] : documents) {
    for (const ChunkRecord& chunk : record.chunks) {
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

std::uint64_t VectorOnlyIndex::chunk_count_for_documents(const filter::IdSet& document_ids) const {
  std::uint64_t count = 0;
  for (const std::string& id : document_ids) {
    const auto document = documents.find(id);
    if (document != documents.end()) count += document->second.chunks.size();
  }
  return count;
}

}  // namespace mirldb::engine
