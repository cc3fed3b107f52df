// query_multivector: the binding of the engine's late-interaction search
// (`mirldb-core/src/engine/multivector_search.h`), run with the interpreter
// lock held throughout.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/multivector_search.h"
#include "mirldb-core/src/types.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/engine/engine_object.h"
#include "spindrel-python/src/engine/query_methods.h"

namespace spindrel_py::engine {

namespace {

using mirldb::CoreError;

PyObject* query_multivector(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("query_multivector",
                                     {{"index_id"}, {"query"}, {"top_k"}, {"filter_json"}});
    // Shared access is enough because the search only reads the index. It is held through `access`
    // until the lambda returns.
    auto taken = shared_args(self, signature, args, kwargs, to_str, array_arg<float, 2>, to_u64,
                             filter_arg);
    if (!taken) return nullptr;
    auto& [access, index_id, query, top_k, filter_json] = *taken;
    const std::size_t n_query = query.rows();
    const std::size_t width = query.cols();
    // An empty query has no elements to read, so its layout does not matter and it goes on to the
    // search as it is.
    if (n_query != 0 && width != 0 && !query.c_contiguous()) {
      return failed(not_contiguous_err("query"));
    }
    // The outer layer is a failed conversion, with the Python error already raised; the inner one
    // is a filter that was left out, passed below as a null pointer.
    auto filter = native_optional_value(filter_json, "filter_json");
    if (!filter) return nullptr;
    const auto& indexes = native_of(self).engine.indexes;
    const auto found = indexes.find(index_id);
    if (found == indexes.end()) {
      return failed(raise_core(CoreError::invalid_argument("index not found")));
    }
    // The search reads the caller's array in place through `query.data()`, with no copy made here,
    // so `query` has to stay alive until it returns.
    return json_result(mirldb::engine::search_multivector(found->second, query.data(), n_query, width, top_k,
                                          *filter ? &**filter : nullptr));
  });
}

const PyMethodDef kMultivectorMethods[] = {
    {"query_multivector", with_keywords<query_multivector>(), kArgs,
     "query_multivector($self, index_id, query, top_k, filter_json)\n--\n\n"},
};

}  // namespace

// Valid for the whole process, as the table behind it is static.
std::span<const PyMethodDef> multivector_query_methods() { return kMultivectorMethods; }

}  // namespace spindrel_py::engine
