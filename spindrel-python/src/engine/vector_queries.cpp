// Vector queries: one query or a batch, given as JSON text or as float32
// arrays, answered as JSON results or, for batches, as flat arrays. The
// queries are copied into owned memory before the interpreter lock is
// released, so other threads may even write to the caller's array meanwhile.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirldb-core/src/engine/batch_query.h"
#include "mirldb-core/src/engine/vector_query.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/records.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/engine/engine_object.h"
#include "spindrel-python/src/engine/query_methods.h"

namespace spindrel_py::engine {
namespace {

using mirldb::CoreResult;
using mirldb::CoreSearchResults;
using mirldb::engine::VectorBatchArrays;
namespace json = mirldb::json;

// The pointer looks into the caller's optional, so that optional must outlive the engine call that
// uses it. An empty optional becomes null, which stands for no filter.
const json::Value* filter_ptr(const std::optional<json::Value>& filter) {
  return filter ? &*filter : nullptr;
}

// The arguments every vector query shares besides its query.
struct CommonArgs {
  // An owned copy of the converter's view, so the engine call does not read a Python string's
  // memory while the lock is released.
  std::string index_id;
  std::uint64_t top_k = 0;
  PyObject* filter_json = nullptr;  // borrowed; parsed after the query is checked
};

// The rows of a query matrix, checked: no columns is refused whatever the
// rows, then the layout, then every value.
PyResult<std::vector<float>> checked_matrix(const ArrayView<float, 2>& queries) {
  // Without this check a (3, 0) matrix would pass as zero floats, split_rows would return no rows,
  // and three queries would get no answers.
  if (queries.cols() == 0) {
    return base::fail(raise(PyExc_ValueError, "query_vectors must have a non-zero dimension"));
  }
  // The check and the copy below both read size() consecutive floats from data(). In a strided or
  // transposed view the next element of a row lies elsewhere, so the layout has to be settled
  // first.
  if (!queries.c_contiguous()) return base::fail(not_contiguous_err("query_vectors"));
  RETURN_IF_ERROR(validate_queries(queries.data(), queries.size(), queries.cols()));
  return std::vector<float>(queries.data(), queries.data() + queries.size());
}

// Cuts a row-major run into one vector per row: 6 floats with width 3 give starts 0 and 3, so the
// rows are [0, 3) and [3, 6). The length must be a multiple of width, or the last row's end would
// lie past the end of `flat`.
std::vector<std::vector<float>> split_rows(const std::vector<float>& flat, std::size_t width) {
  std::vector<std::vector<float>> rows;
  // A zero width would divide by zero in the reserve below and would keep the loop from advancing.
  if (width == 0) return rows;
  rows.reserve(flat.size() / width);
  for (std::size_t start = 0; start < flat.size(); start += width) {
    rows.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(start),
                      flat.begin() + static_cast<std::ptrdiff_t>(start + width));
  }
  return rows;
}

// The common end of both single-query methods. It is entered with the interpreter lock held and a
// query already converted, and parses the filter only now, so when both are bad the query's error
// is the one raised.
PyObject* run_single(PyObject* self, const CommonArgs& args, const std::vector<float>& query) {
  auto filter = native_optional_value(args.filter_json, "filter_json");
  if (!filter) return nullptr;
  auto& engine = native_of(self).engine;
  CoreResult<CoreSearchResults> results;
  {
    // No Python object or API may be touched inside this block. `results` is declared outside it
    // so that the answer survives, and the lock is held again by the time json_result builds
    // Python objects.
    ReleaseGil unlocked;
    results = mirldb::engine::query_vector(engine, args.index_id, query, args.top_k,
                                           filter_ptr(*filter));
  }
  return json_result(std::move(results));
}

// Follows the same order as run_single, but the filter is parsed once and applies to the whole
// batch, and one failure from the engine fails the whole call instead of a single query.
PyObject* run_batch(PyObject* self, const CommonArgs& args,
                    const std::vector<std::vector<float>>& queries) {
  auto filter = native_optional_value(args.filter_json, "filter_json");
  if (!filter) return nullptr;
  auto& engine = native_of(self).engine;
  CoreResult<std::vector<CoreSearchResults>> results;
  {
    ReleaseGil unlocked;
    results = mirldb::engine::query_vectors_batch(engine, args.index_id, queries, args.top_k,
                                                  filter_ptr(*filter));
  }
  return json_result(std::move(results));
}

PyObject* query_vector(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature(
        "query_vector", {{"index_id"}, {"query_vector_json"}, {"top_k"}, {"filter_json"}});
    // The converters pair with the signature's names by position, and the binding below adds
    // `access` in front of them. A new argument has to be inserted at the same place in all three
    // lists.
    auto taken =
        shared_args(self, signature, args, kwargs, to_str, json_text_arg, to_u64, filter_arg);
    if (!taken) return nullptr;
    // These names refer into `taken`, which lives until the lambda returns, so whatever `access`
    // holds is kept through the engine call even though it is not mentioned again.
    auto& [access, index_id, text, top_k, filter_json] = *taken;
    auto query = native_from_json<std::vector<float>>(text);
    if (!query) return nullptr;
    return run_single(self, {std::string(index_id), top_k, filter_json}, *query);
  });
}

PyObject* query_vector_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature(
        "query_vector_array", {{"index_id"}, {"query_vector"}, {"top_k"}, {"filter_json"}});
    auto taken = shared_args(self, signature, args, kwargs, to_str, array_arg<float, 1>, to_u64,
                             filter_arg);
    if (!taken) return nullptr;
    auto& [access, index_id, array, top_k, filter_json] = *taken;
    if (!array.c_contiguous()) return failed(not_contiguous_err("query_vector"));
    const std::size_t length = array.size();
    // The length is passed both as the count and as the width, so an array of 384 values is
    // checked as one row of 384. An empty array would mean a width of zero, so it skips the check
    // and goes to the engine as an empty query, unlike a matrix without columns, which is refused
    // here.
    if (length > 0 && !validate_queries(array.data(), length, length)) return nullptr;
    std::vector<float> query(array.data(), array.data() + length);
    return run_single(self, {std::string(index_id), top_k, filter_json}, query);
  });
}

PyObject* query_vectors_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature(
        "query_vectors_batch", {{"index_id"}, {"query_vectors_json"}, {"top_k"}, {"filter_json"}});
    auto taken =
        shared_args(self, signature, args, kwargs, to_str, json_text_arg, to_u64, filter_arg);
    if (!taken) return nullptr;
    auto& [access, index_id, text, top_k, filter_json] = *taken;
    auto queries = native_from_json<std::vector<std::vector<float>>>(text);
    if (!queries) return nullptr;
    return run_batch(self, {std::string(index_id), top_k, filter_json}, *queries);
  });
}

PyObject* query_vectors_batch_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature(
        "query_vectors_batch_array", {{"index_id"}, {"query_vectors"}, {"top_k"}, {"filter_json"}});
    auto taken = shared_args(self, signature, args, kwargs, to_str, array_arg<float, 2>, to_u64,
                             filter_arg);
    if (!taken) return nullptr;
    auto& [access, index_id, array, top_k, filter_json] = *taken;
    auto flat = checked_matrix(array);
    if (!flat) return nullptr;
    // The width cannot be zero here because checked_matrix has refused that case. A (2, 3) matrix
    // arrives as 6 floats and leaves as two vectors of three.
    return run_batch(self, {std::string(index_id), top_k, filter_json},
                     split_rows(*flat, array.cols()));
  });
}

// The metadata of every slot as one JSON array of objects.
std::string slot_metadata_json(const std::vector<mirldb::Metadata>& metadata) {
  // Element i of the array describes slot i, so slots must not be skipped. An empty vector gives
  // "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) out += ',';
    mirldb::records::append_json(out, metadata[i]);
  }
  out += ']';
  return out;
}

// Unlike the other batch methods, this one keeps the matrix as a single flat vector and passes the
// row count and width beside it, so no vector is allocated per query. The checks keep the same
// order: matrix first, then filter.
PyObject* query_vectors_batch_array_out(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature(
        "query_vectors_batch_array_out",
        {{"index_id"}, {"query_vectors"}, {"top_k"}, {"filter_json"}, {"want_metadata"}});
    auto taken = shared_args(self, signature, args, kwargs, to_str, array_arg<float, 2>, to_u64,
                             filter_arg, to_flag);
    if (!taken) return nullptr;
    auto& [access, index_id, array, top_k, filter_json, want_metadata] = *taken;
    auto flat = checked_matrix(array);
    if (!flat) return nullptr;
    auto filter = native_optional_value(filter_json, "filter_json");
    if (!filter) return nullptr;
    const std::string owned_id(index_id);
    const std::size_t nq = array.rows();
    const std::size_t width = array.cols();
    auto& engine = native_of(self).engine;
    CoreResult<VectorBatchArrays> packed;
    {
      ReleaseGil unlocked;
      packed = mirldb::engine::query_matrix_batch_arrays(engine, owned_id, *flat, nq, width, top_k,
                                         filter_ptr(*filter));
    }
    if (!packed) return failed(raise_core(packed.error()));

    std::string metadata_text;
    // Without want_metadata the text stays empty, so the caller receives an empty str and not
    // "[]".
    if (want_metadata) metadata_text = slot_metadata_json(packed->metadata);
    // The size is read before the vector is moved from on the next line, since afterwards it could
    // no longer be relied on.
    const std::size_t slots = packed->scores.size();
    auto scores = adopt_array<float, 1>(std::move(packed->scores), {slots});
    if (!scores) return nullptr;
    // The list is created at full length with null slots, which the loop must fill before Python
    // code can see it. On an early return the list is simply released, which copes with slots
    // still null.
    PyRef ids(PyList_New(static_cast<Py_ssize_t>(packed->document_ids.size())));
    if (!ids) return nullptr;
    for (std::size_t i = 0; i < packed->document_ids.size(); ++i) {
      const std::string& id = packed->document_ids[i];
      PyObject* item = PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
      if (item == nullptr) return nullptr;
      // PyList_SetItem takes over the reference to `item`, so it must not be released here as
      // well.
      PyList_SetItem(ids.get(), static_cast<Py_ssize_t>(i), item);
    }
    PyRef metadata(PyUnicode_FromStringAndSize(metadata_text.data(),
                                               static_cast<Py_ssize_t>(metadata_text.size())));
    if (!metadata) return nullptr;
    // This is the k of the engine's answer, not the requested top_k. The caller needs it to
    // reshape: 12 scores with k 4 are 3 queries.
    PyRef k(PyLong_FromUnsignedLongLong(packed->k));
    if (!k) return nullptr;
    // PyTuple_Pack takes references of its own, so the local owners can still release theirs on
    // return.
    return PyTuple_Pack(4, scores->get(), ids.get(), metadata.get(), k.get());
  });
}

// The table has no null entry at its end, so it must be walked by the span's length and not handed
// to an API that looks for a terminator. The "--" line in each docstring ends the part that Python
// exposes as the text signature.
const PyMethodDef kVectorQueryMethods[] = {
    {"query_vector", with_keywords<query_vector>(), kArgs,
     "query_vector($self, index_id, query_vector_json, top_k, filter_json)\n--\n\n"},
    {"query_vector_array", with_keywords<query_vector_array>(), kArgs,
     "query_vector_array($self, index_id, query_vector, top_k, filter_json)\n--\n\n"
     "Array-input twin of `query_vector`: `query_vector` is a 1-D float32 array."},
    {"query_vectors_batch", with_keywords<query_vectors_batch>(), kArgs,
     "query_vectors_batch($self, index_id, query_vectors_json, top_k, filter_json)\n--\n\n"},
    {"query_vectors_batch_array", with_keywords<query_vectors_batch_array>(), kArgs,
     "query_vectors_batch_array($self, index_id, query_vectors, top_k, filter_json)\n--\n\n"
     "Array-input twin of `query_vectors_batch`: a (n_query, dim) float32 matrix."},
    {"query_vectors_batch_array_out", with_keywords<query_vectors_batch_array_out>(), kArgs,
     "query_vectors_batch_array_out($self, index_id, query_vectors, top_k, filter_json, "
     "want_metadata)\n--\n\n"
     "Batch query returning (scores, document_ids, metadata_json, k): flat arrays of\n"
     "n_query * k slots, query by query, padded with score 0.0 and empty ids; reshape by k."},
};

}  // namespace

std::span<const PyMethodDef> vector_query_methods() { return kVectorQueryMethods; }

}  // namespace spindrel_py::engine
