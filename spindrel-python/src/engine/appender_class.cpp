/*
 * Wraps a native write-ahead-log appender as a Python class whose methods take JSON text. An
 * instance comes from the static `open` and owns one native appender until it is deallocated. The
 * methods parse their whole input first, then call the appender, and return either a log sequence
 * number or, for prepare_documents, a plan as JSON. That plan goes back through the caller, who
 * adds the embeddings, into append_embedded_documents. The bodies run under `guarded`, apart from
 * `open`, which leaves its work to open_instance.
 */
#include "spindrel-python/src/engine/appender_class.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mirldb-core/src/engine/appender.h"
#include "mirldb-core/src/engine/plan.h"
#include "mirldb-core/src/types.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/instances.h"
#include "spindrel-python/src/binding/json_bridge.h"
#include "spindrel-python/src/binding/registry.h"

namespace spindrel_py::engine {
namespace {

using mirldb::CoreDocument;
using mirldb::CoreVectorDocument;
using mirldb::engine::CoreAppender;
using mirldb::engine::IngestPlan;

// PyObject_HEAD must stay first, because the code casts between PyObject* and this struct.
// `native` is owned by the instance and deleted in dealloc.
struct CoreAppenderObject {
  PyObject_HEAD
  CoreAppender* native;
};

// Holds the class's type object once core_appender_type has created it, and is null until then.
PyObject* type_cell = nullptr;

// Dereferences `native` without a test, so it relies on `self` being an instance that `open`
// completed. Because the type forbids direct instantiation, Python code cannot make an empty one
// by calling the class.
const CoreAppender& appender_of(PyObject* self) {
  return *reinterpret_cast<CoreAppenderObject*>(self)->native;
}

void dealloc(PyObject* self) {
  // Safe on any thread: the appender holds nothing between calls.
  delete reinterpret_cast<CoreAppenderObject*>(self)->native;
  // Must come last, since the `native` pointer read above lives in the memory this releases.
  // Deleting a null pointer does nothing, so an instance without an appender can pass through here
  // as well.
  free_instance(self);
}

// An LSN as a Python int, or the mapped core error.
PyObject* lsn_result(mirldb::CoreResult<std::uint64_t>&& result) {
  // Returning null with the mapped exception set is how CPython learns of the failure; the value
  // may be read just when this test has passed.
  if (!result) return failed(native_core_error_to_py(result.error()));
  return PyLong_FromUnsignedLongLong(*result);
}

// Declared static in the method table, so the first parameter carries no instance. The helper gets
// the function that yields the type and the native open function.
PyObject* open(PyObject*, PyObject* args, PyObject* kwargs) {
  return open_instance<CoreAppenderObject, CoreAppender>(args, kwargs, core_appender_type,
                                                         CoreAppender::open);
}

PyObject* append_vectors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("append_vectors", {{"documents_json"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    // The full list is parsed before the appender is called, so a malformed document anywhere in
    // it means nothing is appended.
    auto documents =
        native_from_json<std::vector<CoreVectorDocument>>((*bound)[0], "documents_json");
    if (!documents) return nullptr;
    return lsn_result(appender_of(self).append_vectors(*documents));
  });
}

// Works like append_vectors, but the JSON is a list of id strings, such as ["a", "b"], which goes
// to the appender in one call.
PyObject* append_deletes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("append_deletes", {{"document_ids_json"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    auto ids = native_from_json<std::vector<std::string>>((*bound)[0], "document_ids_json");
    if (!ids) return nullptr;
    return lsn_result(appender_of(self).append_deletes(*ids));
  });
}

// First half of a two-step ingest. It returns the plan as JSON rather than a sequence number, and
// the caller passes that plan to append_embedded_documents together with the embeddings.
PyObject* prepare_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("prepare_documents", {{"documents_json"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    auto documents = native_from_json<std::vector<CoreDocument>>((*bound)[0], "documents_json");
    if (!documents) return nullptr;
    auto plan = appender_of(self).prepare_documents(*documents);
    if (!plan) return failed(native_core_error_to_py(plan.error()));
    auto text = native_to_json(*plan);
    if (!text) return nullptr;
    return text->release();
  });
}

// Second half of the ingest begun by prepare_documents. A plan with three chunks to embed goes
// with three inner lists of floats.
PyObject* append_embedded_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("append_embedded_documents",
                                     {{"plan_json"}, {"embeddings_json"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    // Both arguments are checked to be str before either is read.
    auto plan_text = to_str((*bound)[0], "plan_json");
    if (!plan_text) return nullptr;
    auto embeddings_text = to_str((*bound)[1], "embeddings_json");
    if (!embeddings_text) return nullptr;
    // The plan is parsed first, so if both texts are malformed the error raised is about the plan.
    // The appender is reached once both have parsed.
    auto plan = native_from_json<IngestPlan>(*plan_text);
    if (!plan) return nullptr;
    auto embeddings = native_from_json<std::vector<std::vector<float>>>(*embeddings_text);
    if (!embeddings) return nullptr;
    return lsn_result(appender_of(self).append_embedded_documents(*plan, *embeddings));
  });
}

// CPython reads the table up to the entry with a null name, so new methods go before it. `open`
// has no $self in its signature text because it is a static method.
const PyMethodDef kMethods[] = {
    {"open", with_keywords<open>(), kArgs | METH_STATIC, "open(options_json)\n--\n\n"},
    {"append_vectors", with_keywords<append_vectors>(), kArgs,
     "append_vectors($self, documents_json)\n--\n\n"
     "Durably appends one upsert_vectors record built from the JSON list of vector\n"
     "documents to the store's WAL and returns its LSN."},
    {"append_deletes", with_keywords<append_deletes>(), kArgs,
     "append_deletes($self, document_ids_json)\n--\n\n"
     "Durably appends one delete_documents record built from the JSON list of document\n"
     "ids to the store's WAL and returns its LSN."},
    {"prepare_documents", with_keywords<prepare_documents>(), kArgs,
     "prepare_documents($self, documents_json)\n--\n\n"
     "Chunks the JSON documents into an IngestPlan for the caller to embed before\n"
     "append_embedded_documents. Pure: takes no lock, embeds nothing and captures no\n"
     "base generation."},
    {"append_embedded_documents", with_keywords<append_embedded_documents>(), kArgs,
     "append_embedded_documents($self, plan_json, embeddings_json)\n--\n\n"
     "Durably appends one apply_embedded_documents record built from the JSON plan\n"
     "(from prepare_documents) and embeddings (one per chunks_to_embed entry) and returns\n"
     "its LSN. The plan's text flags must match this appender."},
    {nullptr, nullptr, 0, nullptr},
};

// The slot type takes untyped, non-const pointers, hence the casts. The entry with slot number 0
// ends the list and must remain last.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_alloc, reinterpret_cast<void*>(instance_alloc)},
    {Py_tp_methods, const_cast<PyMethodDef*>(kMethods)},
    {Py_tp_doc,
     const_cast<char*>(
         "Python-owned shared-lock WAL appender. Many processes can each hold one to log\n"
         "vector records to a store's WAL concurrently, for the next exclusive writer (or\n"
         "the checkpointer) to fold in. Serves a store in WAL commit mode that holds exactly\n"
         "one index; usable and releasable from any thread.")},
    {0, nullptr},
};

// CPython splits the name at its last dot, so the class reports `builtins` as its module and
// CoreAppender as its name. The size given must be that of the full object struct, or `native`
// would lie outside the allocated memory.
PyType_Spec spec = {
    "builtins.CoreAppender",
    sizeof(CoreAppenderObject),
    0,
    // Instances come only from `open`.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

}  // namespace

PyResult<PyObject*> core_appender_type() { return class_type(type_cell, spec); }

}  // namespace spindrel_py::engine
