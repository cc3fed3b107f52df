// Fixtures of the vector-only index tests: indexes with small dimensions,
// documents with chunk vectors, and writes that follow the engine's order
// (documents and BM25 first, then the lookup structures, removals, upserts
// and the field clean-up).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/json/reader.h"

namespace mirldb::engine::testing {

inline json::Value parse_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::Value();
}

inline CoreIndexCreateOptions index_options(std::uint64_t dim,
                                            std::optional<std::string> rescore_dtype = {},
                                            bool rescore = false) {
  CoreIndexCreateOptions options = CoreIndexCreateOptions::native_default(dim);
  options.index_id = "idx";
  options.index_key = "idx";
  if (rescore || rescore_dtype) {
    CoreRescoreOptions r;
    r.mode = "original";
    r.dtype = rescore_dtype;
    options.rescore = r;
  }
  return options;
}

// The i-th unit vector of `dim`, scaled: well separated for the quantizer.
inline std::vector<float> unit(std::uint64_t dim, std::size_t i, float scale = 1.0f) {
  std::vector<float> v(dim, 0.0f);
  v[i % dim] = scale;
  return v;
}

inline std::vector<float> random_vector(std::mt19937& rng, std::uint64_t dim) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

struct ChunkSpec {
  std::string chunk_id;
  std::vector<float> vector;
};

// Stores (or replaces) one document the way the engine's writes do.
inline CoreResult<void> write_document(VectorOnlyIndex& index, const std::string& document_id,
                                       const filter::Metadata& metadata,
                                       const std::vector<ChunkSpec>& chunks,
                                       std::vector<std::vector<std::string>> tokens = {}) {
  std::set<std::string> touched;
  std::vector<std::string> gone;
  std::set<std::string> new_chunk_ids;
  for (const ChunkSpec& c : chunks) new_chunk_ids.insert(c.chunk_id);

  DocumentRecord record;
  record.metadata = metadata;
  record.chunk_tokens = tokens;
  for (const ChunkSpec& c : chunks) record.chunks.push_back(ChunkRecord{c.chunk_id, c.vector});

  // Extracted, not erased: the index's document lookup holds views of the
  // map's keys until remove_document_indexes has dropped this one.
  if (auto node = index.documents.extract(document_id); !node.empty()) {
    const DocumentRecord& previous = node.mapped();
    index.remove_document_indexes(document_id, previous.metadata, previous.chunks, touched);
    for (const ChunkRecord& c : previous.chunks) {
      if (new_chunk_ids.count(c.chunk_id) == 0) gone.push_back(c.chunk_id);
    }
  }
  std::vector<lexical::Bm25Unit> units;
  std::vector<std::string> unit_ids;
  for (std::size_t i = 0; i < tokens.size(); ++i)
    unit_ids.push_back(document_id + "#" + std::to_string(i));
  for (std::size_t i = 0; i < tokens.size(); ++i) units.push_back({unit_ids[i], tokens[i]});
  index.bm25.replace_group(document_id, units);

  index.documents.emplace(document_id, record);
  index.add_document_indexes(document_id, metadata, record.chunks, touched);
  index.sync_vector_index_remove(gone);
  std::vector<CoreVectorChunk> upserts;
  for (const ChunkSpec& c : chunks)
    upserts.push_back(CoreVectorChunk{c.chunk_id, document_id, c.vector});
  auto synced = index.sync_vector_index_upsert(upserts);
  index.finalize_filter_fields(touched);
  return synced;
}

inline void delete_document(VectorOnlyIndex& index, const std::string& document_id) {
  // Extracted, not erased: the index's document lookup holds views of the
  // map's keys until remove_document_indexes has dropped this one.
  auto node = index.documents.extract(document_id);
  if (node.empty()) return;
  std::set<std::string> touched;
  DocumentRecord& previous = node.mapped();
  index.bm25.remove_group(document_id);
  index.remove_document_indexes(document_id, previous.metadata, previous.chunks, touched);
  std::vector<std::string> gone;
  for (const ChunkRecord& c : previous.chunks) gone.push_back(c.chunk_id);
  index.sync_vector_index_remove(gone);
  index.finalize_filter_fields(touched);
}

// What a successful commit does to the change record.
inline void commit(VectorOnlyIndex& index) {
  index.changed_documents.clear();
  index.deleted_documents.clear();
  index.removed_stable_ids.clear();
  index.new_stable_ids.clear();
  index.native_changed = false;
}

}  // namespace mirldb::engine::testing
