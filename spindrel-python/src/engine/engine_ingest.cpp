// Text ingest in two calls around the caller's embedding step: planning
// against an index, then applying the plan with one embedding per chunk to
// embed, given as JSON or as a float32 matrix.
#include <cstdint>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/plan.h"
#include "mirldb-core/src/engine/text_ingest.h"
#include "mirldb-core/src/types.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/engine/engine_object.h"

namespace spindrel_py::engine {
namespace {

using mirldb::CoreDocument;
using mirldb::engine::IngestPlan;

using Embeddings = std::vector<std::vector<float>>;

PyObject* prepare_text_upsert(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("prepare_text_upsert",
                                     {{"index_id"},
                                      {"documents_json"},
                                      {"store_text"},
                                      {"index_text"},
                                      {"chunk_character_limit"}});
    // All five arguments are converted here, with the documents taken only as text. A wrong type
    // in a later argument, such as the int 1 for `store_text`, is therefore reported before
    // malformed document JSON.
    auto taken = exclusive_args(self, signature, args, kwargs, to_str, to_str, to_bool_flag,
                                to_bool_flag, to_u64);
    if (!taken) return nullptr;
    auto& [access, index_id, documents_text, store_text, index_text, limit] = *taken;

    auto documents = native_from_json<std::vector<CoreDocument>>(documents_text);
    if (!documents) return nullptr;
    // The exclusive borrow in `access` is still held, so planning and the conversion of its result
    // finish before another call can change the handle.
    return json_result(mirldb::engine::prepare_text_upsert(
        native_of(self).engine, index_id, *documents, store_text, index_text, limit));
  });
}

// Both apply methods end here once their arguments are converted.
PyObject* apply(PyObject* self, const IngestPlan& plan, const Embeddings& embeddings,
                double embedding_time_ms) {
  // Makes no thread check and takes no borrow itself: it relies on the exclusive borrow that the
  // calling method still holds in its own frame.
  return json_result(
      native_of(self).engine.apply_text_upsert(plan, embeddings, embedding_time_ms));
}

PyObject* apply_text_upsert(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("apply_text_upsert",
                                     {{"plan_json"}, {"embeddings_json"}, {"embedding_time_ms"}});
    // Both JSON arguments stay plain text at this point, so a bad `embedding_time_ms` is reported
    // before either text is parsed.
    auto taken = exclusive_args(self, signature, args, kwargs, to_str, to_str, to_double);
    if (!taken) return nullptr;
    auto& [access, plan_text, embeddings_text, time_ms] = *taken;

    // The plan first: its error is the one reported when both are malformed.
    auto plan = native_from_json<IngestPlan>(plan_text);
    if (!plan) return nullptr;
    // The outer list holds one embedding per chunk to embed and the inner lists hold their values:
    // [[0.5, 1.0], [0.25, 0.0]] gives two embeddings of two values each.
    auto embeddings = native_from_json<Embeddings>(embeddings_text);
    if (!embeddings) return nullptr;
    return apply(self, *plan, *embeddings, time_ms);
  });
}

PyObject* apply_text_upsert_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("apply_text_upsert_array",
                                     {{"plan_json"}, {"embeddings"}, {"embedding_time_ms"}});
    auto taken =
        exclusive_args(self, signature, args, kwargs, to_str, array_arg<float, 2>, to_double);
    if (!taken) return nullptr;
    auto& [access, plan_text, matrix, time_ms] = *taken;

    auto plan = native_from_json<IngestPlan>(plan_text);
    if (!plan) return nullptr;
    // Brings the matrix into the nested form that the JSON route produces, so both routes share
    // `apply`. A matrix of 3 rows and 4 columns stands for three embeddings of four values.
    auto embeddings = embeddings_from_array(matrix);
    if (!embeddings) return nullptr;
    return apply(self, *plan, *embeddings, time_ms);
  });
}

const PyMethodDef kIngestMethods[] = {
    {"prepare_text_upsert", with_keywords<prepare_text_upsert>(), kArgs,
     "prepare_text_upsert($self, index_id, documents_json, store_text, index_text, "
     "chunk_character_limit)\n--\n\n"},
    {"apply_text_upsert", with_keywords<apply_text_upsert>(), kArgs,
     "apply_text_upsert($self, plan_json, embeddings_json, embedding_time_ms)\n--\n\n"},
    {"apply_text_upsert_array", with_keywords<apply_text_upsert_array>(), kArgs,
     "apply_text_upsert_array($self, plan_json, embeddings, embedding_time_ms)\n--\n\n"},
};

}  // namespace

// Like the other groups, this one ends without a sentinel, so that the methods joined after it
// stay visible on the class.
std::span<const PyMethodDef> ingest_methods() { return kIngestMethods; }

}  // namespace spindrel_py::engine
