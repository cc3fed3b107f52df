// The semantic index: the graph's searchable copy of its topology, one
// engine document per entity ("n:" + id) and per fact ("e:" + id), each with
// its text, its type or relation, mirrors of its top-level properties and
// sortable keys of its four times. Every document is derived from a topology
// row and can be rebuilt from it; the graph's mutation protocol decides when
// (graph_mutations.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/types.h"
#include "mirldb-graph/src/error.h"
#include "mirldb-graph/src/model.h"
#include "mirldb-graph/src/topology.h"

namespace mirldb::graph {

inline constexpr std::string_view kSemanticIndexId = "default";
inline constexpr std::string_view kEntityDocPrefix = "n:";
inline constexpr std::string_view kFactDocPrefix = "e:";
// A missing `valid_at` (held since always) sorts before every time key; a
// missing `invalid_at` or `expired_at` (still open) after every one.
inline constexpr std::string_view kOpenStartKey = "a00000000000000000000";
inline constexpr std::string_view kOpenEndKey = "c00000000000000000000";
// Texts are chunked at this many characters, both when indexing and in plans.
inline constexpr std::uint64_t kIndexChunkCharacterLimit = 8192;

// "b" and the time's bits with the top bit flipped, in 20 zero-padded
// decimal digits: byte order of keys is the order of the times.
std::string time_key(TimeMs t);

// One document on its way to the engine; lives for one call. The text and
// the vector are borrowed from the record it was built from.
struct PendingDocument {
  std::string document_id;
  std::string_view text;
  Metadata metadata;
  const std::vector<float>* vector = nullptr;
};

// Consulted before every engine write and persist, with the operation's name
// ("upsert_vectors", "prepare_text_upsert", "apply_text_upsert",
// "delete_documents", "persist"); an error it returns stands for the
// engine's. Fault-injection seam for tests; unset in production.
using EngineFaultHook = std::function<std::optional<CoreError>(std::string_view op)>;

class SemanticIndex {
 public:
  // Takes over `engine`, which must hold the index `index_id` of `dimension`.
  SemanticIndex(engine::CoreEngine engine, std::string index_id, std::uint64_t dimension,
                bool index_facts, bool index_text);

  // One document per record, in record order, written by write_documents.
  GraphResult<void> index_entities(std::span<const EntityIndexRecord> records,
                                   Embedder* embedder);
  // The same for facts; with the index facts flag off their documents are
  // only deleted.
  GraphResult<void> index_facts(std::span<const FactIndexRecord> records, Embedder* embedder);
  // Deletes the documents of `fact_ids` (ids without prefix); none for none.
  GraphResult<void> remove_facts(std::span<const std::string> fact_ids);

  // Documents of `kind` whose id, with `prefix` stripped, is not among
  // `live_ids`: full document ids, in listing order.
  GraphResult<std::vector<std::string>> orphan_doc_ids(std::string_view kind,
                                                       std::string_view prefix,
                                                       std::span<const std::string> live_ids);

  // Vector documents are upserted, documents with a non-blank text embedded
  // through `embedder`, and the rest deleted: at most three engine writes, in
  // that order. Record vectors are all checked before the first. A later
  // failure leaves what earlier steps wrote; the mutation protocol repairs.
  GraphResult<void> write_documents(std::vector<PendingDocument> documents, Embedder* embedder);

  // "property:<name>" per scalar top-level member of an object.
  static void mirror_properties(Metadata& metadata, const json::Value& properties);
  // The four time keys and "expired_at_is_open".
  static void mirror_temporal(Metadata& metadata, std::optional<TimeMs> valid_at,
                              std::optional<TimeMs> invalid_at, TimeMs created_at,
                              std::optional<TimeMs> expired_at);

  // Fails (Embedding) on the first vector whose length is not the dimension.
  GraphResult<void> check_embedding_shape(const std::vector<std::vector<float>>& vectors) const;

  // Ranked ids (document ids minus `prefix`) for a query vector, or for a
  // query text embedded by `embedder` when no vector is given. `filter`
  // usually comes from asof_filter (search.h).
  GraphResult<std::vector<IndexHit>> search(std::optional<std::string_view> text,
                                            std::optional<std::span<const float>> vector,
                                            Embedder* embedder, std::uint64_t top_k,
                                            std::optional<json::Value> filter,
                                            std::string_view prefix);

  // Deletes documents by full id, one engine call; returns the count deleted.
  GraphResult<std::uint64_t> delete_documents(std::span<const std::string> document_ids);
  // Commits the engine (nothing for an in-memory engine).
  GraphResult<void> persist();
  // Fails unless this handle still holds the graph's writer lock: a write
  // made after another process took the directory over would be lost.
  GraphResult<void> check_owner() const;

  const std::string& index_id() const { return index_id_; }
  std::uint64_t dimension() const { return dimension_; }
  bool index_facts_enabled() const { return index_facts_; }
  bool index_text_enabled() const { return index_text_; }
  engine::CoreEngine& engine() { return engine_; }
  const engine::CoreEngine& engine() const { return engine_; }

  void set_engine_fault_hook(EngineFaultHook hook) { fault_hook_ = std::move(hook); }

 private:
  std::optional<CoreError> injected_fault(std::string_view op) const;

  engine::CoreEngine engine_;
  std::string index_id_;
  std::uint64_t dimension_;
  bool index_facts_;
  bool index_text_;
  EngineFaultHook fault_hook_;
};

}  // namespace mirldb::graph
