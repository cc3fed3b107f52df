// Fixtures of the semantic-index tests: a deterministic embedder that can be
// told to fail, to return a wrong dimension or a chosen number of vectors,
// and that records its calls; an in-memory engine with the graph's index;
// and a readable snapshot of the live documents for comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/engine.h"
#include "mirldb-graph/src/index.h"
#include "mirldb-graph/src/model.h"

namespace mirldb::graph::testing {

inline constexpr std::uint64_t kTestDim = 8;

struct EmbedCall {
  std::vector<std::string> texts;
  EmbedKind kind;
};

// State shared between a test and the embedder it handed over to a graph.
struct EmbedderControl {
  std::vector<EmbedCall> calls;
  // Fails the call with this index (0-based over all calls), and every
  // call when `fail_always` is set.
  std::optional<std::size_t> fail_call;
  bool fail_always = false;
  std::optional<std::size_t> wrong_dimension;  // length of every returned vector
  std::optional<std::size_t> vector_count;     // vectors returned per call
  std::optional<float> poison;                 // written into every first component
};

// The same text always gives the same vector, different texts almost always
// different ones.
inline std::vector<float> text_vector(const std::string& text, std::size_t dim = kTestDim) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  std::vector<float> v(dim);
  for (std::size_t i = 0; i < dim; ++i) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    v[i] = static_cast<float>(static_cast<std::int64_t>(h >> 40) % 2001 - 1000) / 1000.0f;
  }
  // Unit length, so that a text's own vector is its best match.
  float norm = 0.0f;
  for (float x : v) norm += x * x;
  norm = std::sqrt(norm);
  if (norm > 0.0f) {
    for (float& x : v) x /= norm;
  }
  return v;
}

class TestEmbedder : public Embedder {
 public:
  explicit TestEmbedder(std::shared_ptr<EmbedderControl> control,
                        std::uint64_t dim = kTestDim)
      : control_(std::move(control)), dim_(dim) {}

  std::uint64_t dimension() const override { return dim_; }

  GraphResult<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts,
                                                     EmbedKind kind) override {
    const std::size_t call = control_->calls.size();
    control_->calls.push_back({texts, kind});
    if (control_->fail_always || control_->fail_call == call) {
      return base::fail(GraphError::embedding("test embedder failed on call " +
                                              std::to_string(call)));
    }
    std::vector<std::vector<float>> out;
    const std::size_t count = control_->vector_count.value_or(texts.size());
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& text = texts.empty() ? std::string() : texts[i % texts.size()];
      std::vector<float> v = text_vector(text, control_->wrong_dimension.value_or(dim_));
      if (control_->poison && !v.empty()) v[0] = *control_->poison;
      out.push_back(std::move(v));
    }
    return out;
  }

 private:
  std::shared_ptr<EmbedderControl> control_;
  std::uint64_t dim_;
};

inline engine::CoreEngine memory_engine(std::uint64_t dim = kTestDim) {
  engine::CoreEngine engine;
  auto created = engine.create_index_with_options(CoreIndexCreateOptions::native_default(dim));
  EXPECT_TRUE(created.has_value()) << created.error();
  return engine;
}

inline SemanticIndex memory_index(bool index_facts = true, bool index_text = true) {
  return SemanticIndex(memory_engine(), std::string(kSemanticIndexId), kTestDim, index_facts,
                       index_text);
}

// What a live document is, as far as the graph can tell: its text, its
// metadata and the vector of each chunk.
struct LiveDocument {
  std::optional<std::string> text;
  std::map<std::string, std::string> metadata;
  std::vector<std::vector<float>> vectors;
  friend bool operator==(const LiveDocument&, const LiveDocument&) = default;
  friend void PrintTo(const LiveDocument& doc, std::ostream* out) {
    *out << "{text " << (doc.text ? "\"" + *doc.text + "\"" : "null") << ", metadata {";
    for (const auto& [key, value] : doc.metadata) *out << key << "=" << value << " ";
    *out << "}, vectors [";
    for (const auto& v : doc.vectors) {
      *out << "(";
      for (float x : v) *out << x << " ";
      *out << ")";
    }
    *out << "]}";
  }
};

// The same documents with their vectors left out: a reopened engine holds
// dequantized rows, not the vectors it was given.
inline std::map<std::string, LiveDocument> without_vectors(
    std::map<std::string, LiveDocument> docs) {
  for (auto& [id, doc] : docs) {
    for (auto& v : doc.vectors) v.clear();
  }
  return docs;
}

inline std::map<std::string, LiveDocument> live_documents(const engine::CoreEngine& engine) {
  std::map<std::string, LiveDocument> out;
  const auto found = engine.indexes.find(kSemanticIndexId);
  if (found == engine.indexes.end()) return out;
  for (const auto& [id, record] : found->second.documents) {
    LiveDocument doc;
    doc.text = record.text;
    doc.metadata = std::map<std::string, std::string>(record.metadata.begin(),
                                                      record.metadata.end());
    for (const auto& chunk : record.chunks) doc.vectors.push_back(chunk.embedding);
    out.emplace(id, std::move(doc));
  }
  return out;
}

inline std::vector<std::string> live_ids(const engine::CoreEngine& engine) {
  std::vector<std::string> ids;
  for (const auto& [id, doc] : live_documents(engine)) ids.push_back(id);
  return ids;
}

inline Entity make_entity(const std::string& id, const std::string& label = "",
                          TimeMs created_at = 1) {
  Entity entity;
  entity.id = id;
  entity.type = "person";
  entity.label = label.empty() ? "label " + id : label;
  entity.properties = json::Value(json::Object{});
  entity.created_at = created_at;
  return entity;
}

}  // namespace mirldb::graph::testing
