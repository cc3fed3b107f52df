// The records of the two-step text protocol with the caller's embedding
// model: an ingest plan (chunks, chunk ids, tokens, and which chunks still
// need a vector) and a query plan (whether the query needs an embedding).
// Both cross the Python boundary as compact JSON in the object or the array
// form of records.h; fields are listed in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/records.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine {

struct PlanDocumentChunk {
  std::string chunk_id;
  std::string text;
  // Lexical tokens of `text` when text is stored or indexed, else empty.
  std::vector<std::string> tokens;
  // Informational for the caller; consumers go by `chunks_to_embed`.
  bool needs_embedding = false;

  static const records::RecordSpec<PlanDocumentChunk>& record_spec();
  friend bool operator==(const PlanDocumentChunk&, const PlanDocumentChunk&) = default;
};

struct PlanEmbeddingChunk {
  std::string document_id;
  std::string chunk_id;
  std::string text;

  static const records::RecordSpec<PlanEmbeddingChunk>& record_spec();
  friend bool operator==(const PlanEmbeddingChunk&, const PlanEmbeddingChunk&) = default;
};

struct PlanDocument {
  std::string document_id;  // as the caller passed it, untrimmed
  Metadata metadata;
  // The whole document text when it is to be stored. Absent reads as null in
  // the object form; the array form must still hold it.
  std::optional<std::string> text;
  std::vector<PlanDocumentChunk> chunks;  // in text order

  static const records::RecordSpec<PlanDocument>& record_spec();
  friend bool operator==(const PlanDocument&, const PlanDocument&) = default;
};

struct IngestPlan {
  std::uint64_t plan_id = 0;          // the handle's plan counter; 0 when store-free
  std::string index_id;               // empty when store-free
  std::uint64_t base_generation = 0;  // the index generation the plan was made against
  std::vector<PlanDocument> documents;
  // The chunks the caller embeds, one embedding each, in this order.
  std::vector<PlanEmbeddingChunk> chunks_to_embed;
  bool store_text = false;
  bool index_text = false;

  static const records::RecordSpec<IngestPlan>& record_spec();
  friend bool operator==(const IngestPlan&, const IngestPlan&) = default;
};

struct QueryPlan {
  std::string query;                      // the caller's text, untrimmed
  std::string mode;                       // "lexical", "vector" or "hybrid"
  std::vector<std::string> query_tokens;  // informational
  bool requires_embedding = false;        // informational

  static const records::RecordSpec<QueryPlan>& record_spec();
  friend bool operator==(const QueryPlan&, const QueryPlan&) = default;
};

// Reads a plan text as handed back by the caller. A reader failure becomes
// InvalidArgument "invalid JSON payload: {}".
CoreResult<IngestPlan> ingest_plan_from_json(std::string_view text);
CoreResult<QueryPlan> query_plan_from_json(std::string_view text);

}  // namespace mirldb::engine
