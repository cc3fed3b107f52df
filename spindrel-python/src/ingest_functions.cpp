/*
 * Exposes three stateless steps of document ingest to Python, with JSON text carrying records
 * between them. One function turns a single document into JSON, the next plans a batch of such
 * documents into chunks, and the last joins a plan with its embedding matrix into a payload. Each
 * call binds and converts its Python arguments, builds native values, calls the engine where
 * needed and returns a new object. A plan passes through Python between the last two steps, so it
 * is parsed again from its text.
 */
#include "spindrel-python/src/ingest_functions.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mirldb-core/src/engine/embedded_payload.h"
#include "mirldb-core/src/engine/plan.h"
#include "mirldb-core/src/engine/text_ingest.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/types.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/json_bridge.h"
#include "spindrel-python/src/binding/registry.h"

namespace spindrel_py {
namespace {

using mirldb::CoreDocument;
using mirldb::engine::IngestPlan;

// Builds one native document from Python strings and serialises it. No engine call is involved, so
// the only failures are those of argument conversion and of JSON output.
PyObject* core_document_to_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("core_document_to_json",
                                     {{"document_id"}, {"text"}, {"metadata"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    auto document_id = to_str((*bound)[0], "document_id");
    if (!document_id) return nullptr;
    auto text = to_str((*bound)[1], "text");
    if (!text) return nullptr;
    PyObject* metadata = (*bound)[2];
    // PyDict_Next below works on dicts alone, so other mappings are refused here.
    if (!PyDict_Check(metadata)) return failed(cast_error("metadata", metadata, "dict"));

    // The document owns copies of its strings, so it does not depend on the Python objects once it
    // is filled.
    CoreDocument document;
    document.document_id = std::string(*document_id);
    document.text = std::string(*text);
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // The key and value are borrowed references and the dict must not change size during the walk.
    // Testing for str before converting keeps the step free of calls into user code.
    while (PyDict_Next(metadata, &position, &key, &value)) {
      // Every key and value must be a str; the error names the argument.
      if (!PyUnicode_Check(key)) return failed(cast_error("metadata", key, "str"));
      if (!PyUnicode_Check(value)) return failed(cast_error("metadata", value, "str"));
      auto key_text = to_str(key, "metadata");
      if (!key_text) return nullptr;
      auto value_text = to_str(value, "metadata");
      if (!value_text) return nullptr;
      // Should two keys convert to the same text, the later one replaces the earlier.
      document.metadata.insert_or_assign(std::string(*key_text), std::string(*value_text));
    }
    auto result = native_to_json(document);
    if (!result) return nullptr;
    // Hands the reference to Python; from here on the caller owns the result.
    return result->release();
  });
}

// Converts the four arguments in order before parsing any JSON, so a wrong flag or limit is
// reported ahead of malformed documents. A parse failure and an engine refusal take separate
// paths: the first has already set its exception, the second is translated from the core error.
PyObject* plan_segment_documents(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature(
        "plan_segment_documents",
        {{"documents_json"}, {"store_text"}, {"index_text"}, {"chunk_character_limit"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    auto documents_text = to_str((*bound)[0], "documents_json");
    if (!documents_text) return nullptr;
    auto store_text = to_flag((*bound)[1], "store_text");
    if (!store_text) return nullptr;
    auto index_text = to_flag((*bound)[2], "index_text");
    if (!index_text) return nullptr;
    auto limit = to_u64((*bound)[3], "chunk_character_limit");
    if (!limit) return nullptr;

    auto documents = native_from_json<std::vector<CoreDocument>>(*documents_text);
    if (!documents) return nullptr;
    auto plan = mirldb::engine::plan_documents(*documents, *store_text, *index_text, *limit);
    if (!plan) return failed(native_core_error_to_py(plan.error()));
    auto result = native_to_json(*plan);
    if (!result) return nullptr;
    return result->release();
  });
}

// Joins a plan with the vectors computed for its chunks. Rows are matched to chunks by position
// alone, so a caller that reorders the matrix attaches vectors to the wrong chunks without
// changing any count.
PyObject* build_embedded_documents_payload(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("build_embedded_documents_payload",
                                     {{"plan_json"}, {"embeddings"}, {"vector_dim"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    auto plan_text = to_str((*bound)[0], "plan_json");
    if (!plan_text) return nullptr;
    auto matrix = array_arg<float, 2>((*bound)[1], "embeddings");
    if (!matrix) return nullptr;
    auto vector_dim = to_u64((*bound)[2], "vector_dim");
    if (!vector_dim) return nullptr;
    // `vector_dim`'s conversion may have resized the array (see ArrayView).
    if (!matrix->retake("embeddings")) return nullptr;

    // Parsing waits until the arguments are converted and the matrix has been taken again, so a
    // bad argument is reported before a bad plan.
    auto plan = native_from_json<IngestPlan>(*plan_text);
    if (!plan) return nullptr;
    auto embeddings = embeddings_from_array(*matrix);
    if (!embeddings) return nullptr;
    // The dimension is passed on as its own value, not derived from the matrix, so the engine can
    // compare the two.
    auto payload =
        mirldb::engine::build_embedded_documents_payload(*plan, *embeddings, *vector_dim);
    if (!payload) return failed(native_core_error_to_py(payload.error()));
    // The payload is written as compact JSON and returned as a Python str, not as a dict.
    auto result = json_str(mirldb::json::write_compact(*payload));
    if (!result) return nullptr;
    return result->release();
  });
}

// Python keeps a pointer to a method definition for as long as the function object lives, so these
// definitions need static storage and must not be built on the stack.
PyMethodDef kCoreDocumentToJson = {"core_document_to_json", with_keywords<core_document_to_json>(),
                                   kArgs,
                                   "core_document_to_json(document_id, text, metadata)\n--\n\n"};

PyMethodDef kPlanSegmentDocuments = {
    "plan_segment_documents", with_keywords<plan_segment_documents>(), kArgs,
    "plan_segment_documents(documents_json, store_text, index_text, chunk_character_limit)\n"
    "--\n\n"
    "Store-free ingest planning: chunks a JSON `CoreDocument` array into the\n"
    "appender-shaped `IngestPlan` (every chunk marked for embedding). The text\n"
    "flags and chunk limit must match the target store's writer, or chunk ids and\n"
    "text retention diverge at fold time."};

// The leading line has no $self because this is a module function and not a method.
PyMethodDef kBuildEmbeddedDocumentsPayload = {
    "build_embedded_documents_payload", with_keywords<build_embedded_documents_payload>(), kArgs,
    "build_embedded_documents_payload(plan_json, embeddings, vector_dim)\n--\n\n"
    "Builds the `apply_embedded_documents` WAL payload (as JSON) for an\n"
    "`IngestPlan` JSON plus a contiguous `(n, dim)` f32 embedding matrix, one row\n"
    "per `plan.chunks_to_embed` in order. Count, dimension, and finiteness are\n"
    "validated natively so a poison record can never be encoded and uploaded."};

}  // namespace

// The definitions are local to this source, so these accessors are the way for the registering
// code to reach them. Each returns the same pointer on every call, and the caller must not free
// it.
PyMethodDef* core_document_to_json_function() { return &kCoreDocumentToJson; }
PyMethodDef* plan_segment_documents_function() { return &kPlanSegmentDocuments; }
PyMethodDef* build_embedded_documents_payload_function() {
  return &kBuildEmbeddedDocumentsPayload;
}

}  // namespace spindrel_py
