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

// Stores (or replaces) one document through the index's write entries:
// every chunk takes the given vector; `tokens`, one list per chunk, feed BM25.
inline CoreResult<void> write_document(VectorOnlyIndex& index, const std::string& document_id,
                                       const filter::Metadata& metadata,
                                       const std::vector<ChunkSpec>& chunks,
                                       std::vector<std::vector<std::string>> tokens = {}) {
  EmbeddedDocuments write;
  EmbeddedDocument& doc = write.documents.emplace_back();
  doc.document_id = document_id;
  doc.metadata = metadata;
  doc.tokens = std::move(tokens);
  for (const ChunkSpec& c : chunks) {
    write.added_chunks.push_back(AddedChunk{c.chunk_id, "", document_id, c.vector});
    doc.chunk_ids.push_back(c.chunk_id);
  }
  const Mutation mutation(std::move(write));
  RETURN_IF_ERROR(index.prepare(mutation));
  index.apply(mutation);
  return {};
}

inline void delete_document(VectorOnlyIndex& index, const std::string& document_id) {
  const Mutation mutation(DeleteDocuments{{document_id}});
  if (!index.prepare(mutation)) return;
  index.apply(mutation);
}

// What a successful commit does to the change record.
inline void commit(VectorOnlyIndex& index) { index.mark_committed(); }

}  // namespace mirldb::engine::testing
