/*
 * Describes the plan records to the JSON layer and reads plans back from text. Each record_spec()
 * pairs a JSON key with a struct member through a pointer to member, and the two readers at the
 * end share one template that turns a reader failure into a CoreError. The specs are
 * function-local statics, built on the first call and shared by later ones.
 */
#include "mirldb-core/src/engine/plan.h"

namespace mirldb::engine {

using records::field;
using records::Field;
using records::Presence;
using records::RecordSpec;

const RecordSpec<PlanDocumentChunk>& PlanDocumentChunk::record_spec() {
  using T = PlanDocumentChunk;
  // Keep this in field order, which the array form follows: a reordered entry changes what an
  // array payload means.
  static const Field<T> kFields[] = {
      field<&T::chunk_id>("chunk_id"),
      field<&T::text>("text"),
      field<&T::tokens>("tokens"),
      field<&T::needs_embedding>("needs_embedding"),
  };
  // Static like its table, so the returned reference outlives the call.
  static const RecordSpec<T> kSpec{"struct PlanDocumentChunk", kFields};
  return kSpec;
}

const RecordSpec<PlanEmbeddingChunk>& PlanEmbeddingChunk::record_spec() {
  using T = PlanEmbeddingChunk;
  static const Field<T> kFields[] = {
      field<&T::document_id>("document_id"),
      field<&T::chunk_id>("chunk_id"),
      field<&T::text>("text"),
  };
  static const RecordSpec<T> kSpec{"struct PlanEmbeddingChunk", kFields};
  return kSpec;
}

const RecordSpec<PlanDocument>& PlanDocument::record_spec() {
  using T = PlanDocument;
  static const Field<T> kFields[] = {
      field<&T::document_id>("document_id"),
      field<&T::metadata>("metadata"),
      // Optional in the object form, yet the array form must hold it.
      field<&T::text>("text", Presence::kOptional),
      field<&T::chunks>("chunks"),
  };
  static const RecordSpec<T> kSpec{"struct PlanDocument", kFields};
  return kSpec;
}

const RecordSpec<IngestPlan>& IngestPlan::record_spec() {
  using T = IngestPlan;
  // A default in the struct, such as store_text = false, doesn't make a field optional here; that
  // takes Presence::kOptional.
  static const Field<T> kFields[] = {
      field<&T::plan_id>("plan_id"),
      field<&T::index_id>("index_id"),
      field<&T::base_generation>("base_generation"),
      field<&T::documents>("documents"),
      field<&T::chunks_to_embed>("chunks_to_embed"),
      field<&T::store_text>("store_text"),
      field<&T::index_text>("index_text"),
  };
  static const RecordSpec<T> kSpec{"struct IngestPlan", kFields};
  return kSpec;
}

// Mode is listed as a plain string, with no check here that it names one of the three modes.
const RecordSpec<QueryPlan>& QueryPlan::record_spec() {
  using T = QueryPlan;
  static const Field<T> kFields[] = {
      field<&T::query>("query"),
      field<&T::mode>("mode"),
      field<&T::query_tokens>("query_tokens"),
      field<&T::requires_embedding>("requires_embedding"),
  };
  static const RecordSpec<T> kSpec{"struct QueryPlan", kFields};
  return kSpec;
}

namespace {

template <typename T>
CoreResult<T> read_payload(std::string_view text) {
  auto parsed = records::from_json<T>(text);
  if (!parsed) {
    return base::fail(
        CoreError::invalid_argument("invalid JSON payload: " + parsed.error().description));
  }
  // Moves the record out of the local result, sparing a copy of its strings and vectors.
  return std::move(*parsed);
}

}  // namespace

// Compares nothing with an index: base_generation comes back as the text gave it.
CoreResult<IngestPlan> ingest_plan_from_json(std::string_view text) {
  return read_payload<IngestPlan>(text);
}

CoreResult<QueryPlan> query_plan_from_json(std::string_view text) {
  return read_payload<QueryPlan>(text);
}

}  // namespace mirldb::engine
