// A small index model for the generation tests: the state after generation
// g holds documents d<i> for the last four i <= g, so that each generation
// both adds and deletes, and every generation's state is known exactly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/generation_delta.h"

namespace mirldb::storage::testing {

// A memory file system when there is one: fsync is free there, while the
// file steps a commit takes stay the same.
inline std::filesystem::path memory_scratch_root() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                        : std::filesystem::temp_directory_path();
}

inline json::Value model_chunk(std::uint64_t i) {
  return json::Value(json::Object{{"chunk_id", json::Value("c" + std::to_string(i))},
                                  {"text", json::Value("chunk text " + std::to_string(i))}});
}

inline std::uint64_t model_first(std::uint64_t g) { return g >= 4 ? g - 3 : 1; }

inline json::Value model_header(std::uint64_t g) {
  return json::Value(json::Object{{"ann", json::Value("ivf")},
                                  {"counter", json::Value::from_u64(g)},
                                  {"native_dim", json::Value::from_u64(8)}});
}

// The sidecar entries of document d<i>.
inline std::string model_text(std::uint64_t i) { return "text of d" + std::to_string(i); }
inline lexical_store::TokenLists model_tokens(std::uint64_t i) {
  return {{"tok" + std::to_string(i), "shared"}};
}
inline multivec_store::MultiVecRecord model_multivec(std::uint64_t i) {
  return {"float32", 2, std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(i))};
}
inline std::string model_codes(std::uint64_t i) { return std::string(32, static_cast<char>(i)); }

// The normalised state after generation g (as a replay leaves it).
inline json::Value model_state(std::uint64_t g) {
  json::Array chunks;
  json::Object hashes, chunk_ids, metadata;
  for (std::uint64_t i = model_first(g); i <= g; ++i) {
    const std::string id = "d" + std::to_string(i);
    chunks.push_back(model_chunk(i));
    hashes.push_back({id, json::Value("h" + std::to_string(i))});
    chunk_ids.push_back({id, json::Value(json::Array{json::Value("c" + std::to_string(i))})});
    metadata.push_back({id, json::Value(json::Object{{"n", json::Value::from_u64(i)}})});
  }
  // Ids as text sort by bytes, as the replay orders them.
  auto by_key = [](const json::Member& a, const json::Member& b) { return a.key < b.key; };
  std::sort(hashes.begin(), hashes.end(), by_key);
  std::sort(chunk_ids.begin(), chunk_ids.end(), by_key);
  std::sort(metadata.begin(), metadata.end(), by_key);
  std::sort(chunks.begin(), chunks.end(), [](const json::Value& a, const json::Value& b) {
    return a.find("chunk_id")->as_string() < b.find("chunk_id")->as_string();
  });
  json::Value state = model_header(g);
  state.as_object().push_back({"chunks", json::Value(std::move(chunks))});
  state.as_object().push_back({"document_chunk_ids", json::Value(std::move(chunk_ids))});
  state.as_object().push_back({"document_hashes", json::Value(std::move(hashes))});
  state.as_object().push_back({"document_metadata", json::Value(std::move(metadata))});
  return state;
}

inline std::uint64_t model_documents(std::uint64_t g) { return g == 0 ? 0 : g - model_first(g) + 1; }

struct ModelSidecars {
  TextDocuments texts;
  LexicalDocuments tokens;
  MultiVecDocuments multivecs;
};

inline ModelSidecars model_sidecars(std::uint64_t g) {
  ModelSidecars sidecars;
  for (std::uint64_t i = model_first(g); i <= g && g > 0; ++i) {
    const std::string id = "d" + std::to_string(i);
    sidecars.texts[id] = model_text(i);
    sidecars.tokens[id] = model_tokens(i);
    sidecars.multivecs[id] = model_multivec(i);
  }
  return sidecars;
}

// Base of generation g; with sidecars it also writes texts, token lists,
// multi-vector payloads and ANN postings.
inline GenerationCommitWrite model_base(std::string key, std::uint64_t g, bool sidecars = false) {
  GenerationCommitWrite write;
  write.index_key = std::move(key);
  write.generation = g;
  write.applied_lsn = g;
  write.base_epoch = g;
  write.state_snapshot = model_state(g);
  write.spim_bytes = "spim image of generation " + std::to_string(g);
  write.spim_rows = model_documents(g);
  write.calibration_fingerprint = 77;
  if (sidecars) {
    ModelSidecars model = model_sidecars(g);
    write.text_documents = std::move(model.texts);
    write.lexical_documents = std::move(model.tokens);
    write.multivec_documents = std::move(model.multivecs);
    write.ann_postings = LoadedAnn{"ivf", {{"c" + std::to_string(g)}}, 8, 77};
    write.compress_text = g % 2 == 0;
  }
  return write;
}

// The delta from generation g - 1 to g on base `base`, with the sidecars'
// and quantized index's changes when asked.
inline GenerationDeltaWrite model_delta(std::string key, std::uint64_t base, std::uint64_t g,
                                        bool sidecars = false) {
  GenerationDeltaWrite write;
  write.index_key = std::move(key);
  write.base_epoch = base;
  write.generation_after = g;
  write.applied_lsn = g;
  const std::string id = "d" + std::to_string(g);
  write.journal.upserted_documents = {json::Value(json::Object{
      {"document_id", json::Value(id)},
      {"document_hash", json::Value("h" + std::to_string(g))},
      {"chunk_ids", json::Value(json::Array{json::Value("c" + std::to_string(g))})},
      {"metadata", json::Value(json::Object{{"n", json::Value::from_u64(g)}})},
      {"chunks", json::Value(json::Array{model_chunk(g)})},
  })};
  if (g >= 5) write.journal.deleted_document_ids = {"d" + std::to_string(g - 4)};
  write.journal.state_header = model_header(g);
  write.journal.document_count_after = model_documents(g);
  write.journal.chunk_count_after = model_documents(g);
  if (sidecars) {
    write.text_documents = TextDocuments{{id, model_text(g)}};
    write.lexical_documents = LexicalDocuments{{id, model_tokens(g)}};
    write.multivec_documents = MultiVecDocuments{{id, model_multivec(g)}};
    write.compress_text = g % 2 == 1;
    SpimDeltaWrite spim;
    spim.upsert_stable_ids = {g};
    const std::string codes = model_codes(g);
    spim.upsert_codes.assign(codes.begin(), codes.end());
    spim.upsert_scales = {static_cast<float>(g)};
    if (g >= 5) spim.removed_stable_ids = {g - 4};
    spim.rows_after = model_documents(g);
    spim.calibration_fingerprint = 77;
    write.spim = std::move(spim);
  }
  return write;
}

// Whether a loaded store holds the model's sidecars of generation g.
template <typename Store>
bool holds_model_sidecars(const Store& store, std::uint64_t g) {
  const ModelSidecars model = model_sidecars(g);
  return store.texts == model.texts && store.lexical_tokens == model.tokens &&
         store.multivectors == model.multivecs && store.spim_path.has_value();
}

}  // namespace mirldb::storage::testing
