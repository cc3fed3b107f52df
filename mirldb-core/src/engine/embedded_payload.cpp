#include "mirldb-core/src/engine/embedded_payload.h"

#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/text/hash.h"

namespace mirldb::engine {
namespace {

CoreError invalid(const char* message) { return CoreError::invalid_argument(message); }

json::Value string_array(std::span<const std::string> values) {
  json::Array array;
  array.reserve(values.size());
  for (const std::string& value : values) array.emplace_back(value);
  return array;
}

json::Value embedding_array(std::span<const float> values) {
  json::Array array;
  array.reserve(values.size());
  for (const float value : values) array.push_back(json::Value::from_double(value));
  return array;
}

json::Value metadata_object(const Metadata& metadata) {
  json::Object object;
  object.reserve(metadata.size());
  for (const auto& [key, value] : metadata) object.push_back({key, json::Value(value)});
  return object;
}

}  // namespace

CoreResult<json::Value> build_embedded_documents_payload(
    const IngestPlan& plan, std::span<const std::vector<float>> embeddings,
    std::uint64_t vector_dim) {
  if (plan.documents.empty()) return base::fail(invalid("the ingest plan holds no documents"));
  std::unordered_set<std::string_view> document_ids;
  document_ids.reserve(plan.documents.size());
  for (const PlanDocument& document : plan.documents) {
    if (!document_ids.insert(document.document_id).second) {
      return base::fail(invalid("the ingest plan repeats document id"));
    }
  }
  if (embeddings.size() != plan.chunks_to_embed.size()) {
    return base::fail(invalid("embedding count does not match the prepared plan"));
  }
  constexpr float kMagnitudeLimit = 1e16f;
  for (const std::vector<float>& embedding : embeddings) {
    if (embedding.size() != vector_dim) {
      return base::fail(invalid("embedding dimension does not match index"));
    }
    for (const float value : embedding) {
      // Also false for NaN.
      if (!(std::fabs(value) < kMagnitudeLimit)) {
        return base::fail(invalid("embedding contains a non-finite or out-of-range value"));
      }
    }
  }
  std::unordered_map<std::string_view, const std::vector<float>*> embedding_of;
  embedding_of.reserve(embeddings.size());
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    embedding_of.insert_or_assign(plan.chunks_to_embed[i].chunk_id, &embeddings[i]);
  }

  const bool tokenized = plan.store_text || plan.index_text;
  json::Array added_chunks;
  json::Array documents;
  documents.reserve(plan.documents.size());
  for (const PlanDocument& document : plan.documents) {
    json::Array tokens;
    json::Array chunk_ids;
    tokens.reserve(document.chunks.size());
    chunk_ids.reserve(document.chunks.size());
    std::string joined;
    for (std::size_t c = 0; c < document.chunks.size(); ++c) {
      const PlanDocumentChunk& chunk = document.chunks[c];
      tokens.push_back(tokenized ? string_array(lexical::tokenize(chunk.text)) : json::Array{});
      const auto embedding = embedding_of.find(chunk.chunk_id);
      if (embedding == embedding_of.end()) {
        return base::fail(invalid("prepared plan chunk is missing its embedding"));
      }
      added_chunks.push_back(json::Object{
          {"chunk_id", json::Value(chunk.chunk_id)},
          {"content_hash", json::Value(text::sha256_hex(chunk.text))},
          {"document_id", json::Value(document.document_id)},
          {"embedding", embedding_array(*embedding->second)},
      });
      chunk_ids.emplace_back(chunk.chunk_id);
      if (c > 0) joined += '\n';
      joined += chunk.text;
    }
    const bool keeps_text = plan.store_text && document.text.has_value();
    const std::string content_hash = text::sha256_hex(keeps_text ? *document.text : joined);
    documents.push_back(json::Object{
        {"chunk_ids", std::move(chunk_ids)},
        {"content_hash", json::Value(content_hash)},
        {"document_id", json::Value(document.document_id)},
        {"metadata", metadata_object(document.metadata)},
        {"text", keeps_text ? json::Value(*document.text) : json::Value()},
        {"tokens", std::move(tokens)},
    });
  }
  return json::Value(json::Object{
      {"added_chunks", std::move(added_chunks)},
      {"documents", std::move(documents)},
      {"removed_chunk_ids", json::Array{}},
  });
}

}  // namespace mirldb::engine

