// Text queries in two calls around the caller's embedding model: the plan
// says whether to embed, the search runs the plan's mode (BM25, vector, or
// both fused by reciprocal rank) with the interpreter lock released.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirldb-core/src/engine/plan.h"
#include "mirldb-core/src/engine/text_query.h"
#include "mirldb-core/src/engine/text_search.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/engine/engine_object.h"
#include "spindrel-python/src/engine/query_methods.h"

namespace spindrel_py::engine {
namespace {

using mirldb::CoreResult;
using mirldb::CoreSearchResults;
using mirldb::engine::CoreEngine;
using mirldb::engine::QueryPlan;
namespace json = mirldb::json;

// Turns an optional filter into the pointer form the engine takes, null meaning no filter. The
// pointer borrows from the argument, which has to outlive the search.
const json::Value* filter_ptr(const std::optional<json::Value>& filter) {
  return filter ? &*filter : nullptr;
}

PyObject* prepare_query_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("prepare_query_text", {{"query"}, {"mode"}});
    auto taken = shared_args(self, signature, args, kwargs, to_str, to_str);
    if (!taken) return nullptr;
    // The engine itself is not consulted: the plan follows from the query text and mode alone, and
    // no index id is involved.
    auto& [access, query, mode] = *taken;
    return json_result(mirldb::engine::prepare_query_text(query, mode));
  });
}

// Runs one plan with the lock released.
PyObject* run_plan(PyObject* self, std::string_view index_id, const QueryPlan& plan,
                   const std::vector<float>* embedding, std::uint64_t top_k,
                   const std::optional<json::Value>& filter) {
  CoreEngine& engine = native_of(self).engine;
  // Copied while the lock is still held, so the search does not rely on the memory of a Python
  // string.
  const std::string owned_id(index_id);
  std::optional<std::span<const float>> query;
  // A null pointer leaves the query absent, while an empty vector becomes a present span of length
  // zero. The search can therefore tell "no embedding" from "an embedding without values".
  if (embedding != nullptr) query.emplace(*embedding);
  CoreResult<CoreSearchResults> results;
  {
    // Everything used inside this block is native: the plan, embedding and filter belong to the
    // caller's frame, which also holds the shared access to the engine. The lock returns at the
    // closing brace, before the reply is built.
    ReleaseGil unlocked;
    results = mirldb::engine::search_embedded_text(engine, owned_id, plan, query, top_k,
                                                   filter_ptr(filter));
  }
  return json_result(std::move(results));
}

PyObject* search_embedded_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("search_embedded_text",
                                     {{"index_id"},
                                      {"query_plan_json"},
                                      {"query_embedding_json"},
                                      {"top_k"},
                                      {"filter_json"}});
    // The plan and the embedding are accepted as text first and parsed below, so a wrong argument
    // type is reported before any malformed plan or embedding.
    auto taken = shared_args(self, signature, args, kwargs, to_str, json_text_arg,
                             to_optional_str, to_u64, filter_arg);
    if (!taken) return nullptr;
    auto& [access, index_id, plan_text, embedding_text, top_k, filter_json] = *taken;

    auto plan = native_from_json<QueryPlan>(plan_text);
    if (!plan) return nullptr;
    std::optional<std::vector<float>> embedding;
    // None is a valid embedding here and reaches `run_plan` as a null pointer.
    if (embedding_text) {
      auto parsed = native_from_json<std::vector<float>>(*embedding_text);
      if (!parsed) return nullptr;
      embedding = std::move(*parsed);
    }
    auto filter = native_optional_value(filter_json, "filter_json");
    if (!filter) return nullptr;
    return run_plan(self, index_id, *plan, embedding ? &*embedding : nullptr, top_k, *filter);
  });
}

PyObject* search_embedded_text_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("search_embedded_text_array",
                                     {{"index_id"},
                                      {"query_plan_json"},
                                      {"query_embedding"},
                                      {"top_k"},
                                      {"filter_json"}});
    // Binds and converts step by step instead of through `shared_args`, because the array view has
    // to end before the search starts, while the engine access must last beyond it.
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    auto access = enter_shared(self);
    if (!access) return nullptr;
    auto index_id = to_str((*bound)[0], "index_id");
    if (!index_id) return nullptr;
    auto plan_text = json_text_arg((*bound)[1], "query_plan_json");
    if (!plan_text) return nullptr;
    // Declared outside the inner block because they have to survive the array view, which ends
    // with that block.
    std::vector<float> embedding;
    std::optional<QueryPlan> plan;
    std::uint64_t top_k = 0;
    {
      // The array is given back before the lock is released.
      auto array = array_arg<float, 1>((*bound)[2], "query_embedding");
      if (!array) return nullptr;
      auto k = to_u64((*bound)[3], "top_k");
      if (!k) return nullptr;
      top_k = *k;
      // Only checks that the argument is a string or None, and drops the result. A wrong type is
      // thus reported before the plan is parsed, while the filter itself is parsed after the array
      // is gone.
      if (!to_optional_str((*bound)[4], "filter_json")) return nullptr;
      // `top_k`'s conversion may have resized the array (see ArrayView).
      if (!array->retake("query_embedding")) return nullptr;
      auto parsed = native_from_json<QueryPlan>(*plan_text);
      if (!parsed) return nullptr;
      plan = std::move(*parsed);
      if (!array->c_contiguous()) return failed(not_contiguous_err("query_embedding"));
      // Copies the values so the search owns them. Once the lock is released, other Python threads
      // may write to the array.
      embedding.assign(array->data(), array->data() + array->size());
    }
    auto filter = native_optional_value((*bound)[4], "filter_json");
    if (!filter) return nullptr;
    return run_plan(self, *index_id, *plan, &embedding, top_k, *filter);
  });
}

// Copies the rows of a float32 matrix, one list per row. Every row is copied
// anyway, so any layout is taken: a transposed, sliced or unaligned view is
// read element by element.
PyResult<std::vector<std::vector<float>>> matrix_rows(PyObject* object, std::string_view arg) {
  // The extra parentheses keep the comma in `<float, 2>` from splitting the macro's argument in
  // two.
  ASSIGN_OR_RETURN(auto view, (any_layout_array_arg<float, 2>(object, arg)));
  std::vector<std::vector<float>> rows(view.rows());
  // Copying a row through a float pointer needs both properties: contiguity so that neighbouring
  // elements are adjacent, and alignment so that the pointer may be read as floats.
  const bool contiguous = view.c_contiguous() && view.aligned();
  for (std::size_t r = 0; r < view.rows(); ++r) {
    if (contiguous) {
      // With 3 columns, row 1 is the range from offset 3 up to, but not including, 6.
      rows[r].assign(view.data() + r * view.cols(), view.data() + (r + 1) * view.cols());
      continue;
    }
    rows[r].resize(view.cols());
    for (std::size_t c = 0; c < view.cols(); ++c) rows[r][c] = view.at(r, c);
  }
  return rows;
}

PyObject* search_embedded_text_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("search_embedded_text_batch",
                                     {{"index_id"},
                                      {"query_plans_json"},
                                      {"query_embeddings"},
                                      {"top_k"},
                                      {"filter_json"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    auto access = enter_shared(self);
    if (!access) return nullptr;
    auto index_id = to_str((*bound)[0], "index_id");
    if (!index_id) return nullptr;
    auto plans_text = json_text_arg((*bound)[1], "query_plans_json");
    if (!plans_text) return nullptr;
    PyObject* embeddings_arg = (*bound)[2];
    // A type check only; the view is dropped at once. It is taken again below because converting
    // `top_k` can run Python code that changes the array in between.
    if (embeddings_arg != Py_None &&
        !any_layout_array_arg<float, 2>(embeddings_arg, "query_embeddings")) {
      return nullptr;
    }
    auto top_k = to_u64((*bound)[3], "top_k");
    if (!top_k) return nullptr;
    if (!to_optional_str((*bound)[4], "filter_json")) return nullptr;

    auto plans = native_from_json<std::vector<QueryPlan>>(*plans_text);
    if (!plans) return nullptr;
    // Stays empty when the argument is None, which the search sees as no embeddings given at all.
    std::optional<std::vector<std::vector<float>>> embeddings;
    if (embeddings_arg != Py_None) {
      auto view = any_layout_array_arg<float, 2>(embeddings_arg, "query_embeddings");
      if (!view) return nullptr;
      // Rows that cannot pair with the plans are refused by the search (or
      // ignored, in lexical mode) without being read: a broadcast view of
      // one row can claim any number of them.
      if (view->rows() != plans->size()) {
        embeddings.emplace();
      } else {
        // The row count is known to equal the number of plans by now, so the copying is bounded by
        // the plans the caller actually sent.
        auto rows = matrix_rows(embeddings_arg, "query_embeddings");
        if (!rows) return nullptr;
        embeddings = std::move(*rows);
      }
    }
    auto filter = native_optional_value((*bound)[4], "filter_json");
    if (!filter) return nullptr;

    CoreEngine& engine = native_of(self).engine;
    const std::string owned_id(*index_id);
    std::optional<std::span<const std::vector<float>>> rows;
    // A span over the copied rows, not another copy; `embeddings` has to stay unchanged until the
    // search is done.
    if (embeddings) rows.emplace(*embeddings);
    CoreResult<std::vector<CoreSearchResults>> results;
    {
      // All the plans run in one unlocked stretch, sharing one index id, one `top_k` and one
      // filter.
      ReleaseGil unlocked;
      results = mirldb::engine::search_embedded_text_batch(engine, owned_id, *plans, rows,
                                                           *top_k, filter_ptr(*filter));
    }
    return json_result(std::move(results));
  });
}

// The names in each signature line are what Python's introspection shows, so a parameter renamed
// in a method's `Signature` has to be renamed here too.
const PyMethodDef kTextQueryMethods[] = {
    {"prepare_query_text", with_keywords<prepare_query_text>(), kArgs,
     "prepare_query_text($self, query, mode)\n--\n\n"
     "Plans a text query; embed the query text when the plan's requires_embedding is true."},
    {"search_embedded_text", with_keywords<search_embedded_text>(), kArgs,
     "search_embedded_text($self, index_id, query_plan_json, query_embedding_json, top_k, "
     "filter_json)\n--\n\n"},
    {"search_embedded_text_array", with_keywords<search_embedded_text_array>(), kArgs,
     "search_embedded_text_array($self, index_id, query_plan_json, query_embedding, top_k, "
     "filter_json)\n--\n\n"},
    {"search_embedded_text_batch", with_keywords<search_embedded_text_batch>(), kArgs,
     "search_embedded_text_batch($self, index_id, query_plans_json, query_embeddings, top_k, "
     "filter_json)\n--\n\n"},
};

}  // namespace

// Exposes the static table to the code that assembles the class's methods; the span carries the
// length, so no end marker is needed here.
std::span<const PyMethodDef> text_query_methods() { return kTextQueryMethods; }

}  // namespace spindrel_py::engine
