/*
 * Binds a Python class over the library's id-map index. Each method runs inside `guarded`, enters
 * through `Class::enter` or `Class::read_only`, turns its arguments into checked array views or
 * integers, hands plain spans to the library and turns the answer into Python objects. Methods
 * that change rows take an exclusive borrow and those that only read take a shared one, held until
 * the result is built. Library failures become Python exceptions here, with KeyError kept for ids
 * the index lacks. The tables at the end join these functions to the shared ones of `IndexClass`,
 * and the type object made from them is cached in one process-wide pointer.
 */
#include "spindrel-python/src/index/id_map_index.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/ownership.h"
#include "spindrel-python/src/binding/registry.h"
#include "spindrel-python/src/index/index_class.h"
#include "spindrel-python/src/index/index_common.h"
#include "spindrel/src/error.h"
#include "spindrel/src/id_map.h"

namespace spindrel_py::index {
namespace {

using spindrel::id_map::IdMapIndex;

// The traits that fit `IndexClass` to this index. `kName` supplies the class name in the text form
// and in the argument errors of the shared methods, while `type()` tells `load` which class to
// instantiate. It can only forward to the function declared in the header, because the type's spec
// is built from `Class` and so comes after this struct.
struct IdMap {
  using Index = IdMapIndex;
  static constexpr const char* kName = "IdMapIndex";
  static PyResult<PyObject*> type() { return id_map_index_type(); }
};

using Class = IndexClass<IdMap>;

// Null until the first call of `id_map_index_type`, which passes it to `class_type` together with
// the spec; later calls find the same type object here.
PyObject* type_cell = nullptr;

// Encoded-row failures: an id the index does not hold is a KeyError, the
// rest ValueErrors.
Raised raise_encoded_rows_error(const spindrel::error::EncodedRowsError& error) {
  // Shared by the export, import and reconstruction methods, so the same kind of failure raises
  // the same exception type from each of them.
  PyObject* type = error.kind == spindrel::error::EncodedRowsError::Kind::kUnknownId
                       ? PyExc_KeyError
                       : PyExc_ValueError;
  return raise(type, error.message);
}

// Builds the (replaced, appended) pair of the two upserting methods. `PyTuple_Pack` takes its own
// references to the items, so the two `PyRef`s still drop theirs on return. A null result means
// that a Python exception is already set.
PyObject* tuple_of_sizes(std::size_t first, std::size_t second) {
  PyRef a(PyLong_FromSize_t(first));
  PyRef b(PyLong_FromSize_t(second));
  if (!a || !b) return nullptr;
  return PyTuple_Pack(2, a.get(), b.get());
}

// `vectors` and `ids` as add_with_ids and upsert_with_ids take them.
struct Batch {
  ArrayView<float, 2> vectors;
  ArrayView<std::uint64_t, 1> ids;
};

// Converts both arrays before it looks at either layout, so an `ids` array of the wrong kind is
// reported ahead of a non-contiguous `vectors`. Contiguity is required because the callers pass
// each array on as one flat span, which has no room for strides. The views travel back in the
// `Batch`, which the caller keeps alive while the library reads those spans.
PyResult<Batch> batch_args(const std::vector<PyObject*>& bound) {
  ASSIGN_OR_RETURN(auto vectors, (array_arg<float, 2>(bound[0], "vectors")));
  ASSIGN_OR_RETURN(auto ids, (array_arg<std::uint64_t, 1>(bound[1], "ids")));
  if (!vectors.c_contiguous()) return base::fail(not_contiguous_err("vectors"));
  if (!ids.c_contiguous()) return base::fail(not_contiguous_err("ids"));
  return Batch{std::move(vectors), std::move(ids)};
}

PyObject* add_with_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Built once, on the first call. Binding returns the arguments in the order declared here, so
    // `batch_args` can rely on index 0 being `vectors` and index 1 being `ids`; reordering the
    // list means changing those indices too.
    static const Signature signature("IdMapIndex.add_with_ids", {{"vectors"}, {"ids"}});
    auto call = Class::enter<ExclusiveBorrow>(self, signature, args, kwargs);
    if (!call) return nullptr;
    auto batch = batch_args(call->args);
    if (!batch) return nullptr;
    // The matrix goes down flat along with its column count: an array of shape (3, 8) arrives as
    // 24 floats and the width 8, to be matched with 3 ids.
    auto added = call->index.add_with_ids_2d(span_of(batch->vectors), batch->vectors.cols(),
                                             span_of(batch->ids));
    if (!added) return failed(raise(PyExc_ValueError, added.error().message));
    Py_RETURN_NONE;
  });
}

PyObject* upsert_with_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("IdMapIndex.upsert_with_ids", {{"vectors"}, {"ids"}});
    auto call = Class::enter<ExclusiveBorrow>(self, signature, args, kwargs);
    if (!call) return nullptr;
    auto batch = batch_args(call->args);
    if (!batch) return nullptr;
    // Same inputs as `add_with_ids`, but success carries two counts. If a batch of 5 rows names 2
    // ids already held, the result is (2, 3).
    auto counts = call->index.upsert_with_ids_2d(span_of(batch->vectors), batch->vectors.cols(),
                                                 span_of(batch->ids));
    if (!counts) return failed(raise(PyExc_ValueError, counts.error().message));
    return tuple_of_sizes(counts->first, counts->second);
  });
}

PyObject* remove(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("IdMapIndex.remove", {{"id"}});
    auto call = Class::enter<ExclusiveBorrow>(self, signature, args, kwargs);
    if (!call) return nullptr;
    auto id = to_u64(call->args[0], "id");
    if (!id) return nullptr;
    // An id that is not held is an ordinary False here, unlike in the encoded-row methods, where
    // it raises KeyError.
    return PyBool_FromLong(call->index.remove(*id));
  });
}

PyObject* remove_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("IdMapIndex.remove_many", {{"ids"}});
    auto call = Class::enter<ExclusiveBorrow>(self, signature, args, kwargs);
    if (!call) return nullptr;
    auto ids = contiguous_array_arg<std::uint64_t, 1>(call->args[0], "ids");
    if (!ids) return nullptr;
    // The result can be smaller than the input: removing [4, 4, 9] from an index that holds only 4
    // returns 1, as the repeat and the missing id do not count.
    return PyLong_FromSize_t(call->index.remove_many(span_of(*ids)));
  });
}

PyObject* contains_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("IdMapIndex.contains", {{"id"}});
    auto call = Class::enter<SharedBorrow>(self, signature, args, kwargs);
    if (!call) return nullptr;
    auto id = to_u64(call->args[0], "id");
    if (!id) return nullptr;
    return PyBool_FromLong(call->index.contains(*id));
  });
}

// `id in index`.
int contains_slot(PyObject* self, PyObject* key) {
  // The sequence protocol expects 1, 0 or -1, where -1 means that an exception is set. A key that
  // `to_u64` refuses therefore makes `in` raise instead of answering False.
  return guarded([&]() -> int {
    auto call = Class::enter<SharedBorrow>(self);
    if (!call) return -1;
    auto id = to_u64(key, "id");
    if (!id) return -1;
    return call->index.contains(*id) ? 1 : 0;
  });
}

// "[12, 40]": the bracketed decimal list of the allowlist message.
std::string decimal_list(const std::vector<std::uint64_t>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

// Refuses an allowlist that names ids the index does not hold, listing the
// first five; the scan stops at the sixth.
PyResult<void> check_allowlist(const IdMapIndex& index, std::span<const std::uint64_t> allowlist) {
  // With eight missing ids the loop collects six and stops, `more` becomes true, the list is cut
  // back to five and ", ..." follows it. With exactly five missing, all are shown and nothing
  // follows. The sixth entry serves only to tell these cases apart. Repeats are not merged, so a
  // missing id given twice is listed twice.
  constexpr std::size_t kShown = 5;
  std::vector<std::uint64_t> missing;
  for (std::uint64_t id : allowlist) {
    if (index.contains(id)) continue;
    missing.push_back(id);
    if (missing.size() > kShown) break;
  }
  if (missing.empty()) return {};
  const bool more = missing.size() > kShown;
  if (more) missing.resize(kShown);
  return base::fail(raise(PyExc_KeyError, "allowlist contains id(s) not present in index: " +
                                              decimal_list(missing) + (more ? ", ..." : "")));
}

// The allowlist's ids once it is known to be non-empty, contiguous and held
// entirely by the index, in that order.
PyResult<std::optional<std::span<const std::uint64_t>>> allowed_ids(
    const IdMapIndex& index, const std::optional<ArrayView<std::uint64_t, 1>>& allowlist) {
  // An omitted allowlist yields an empty optional, meaning no restriction, and is a success. An
  // allowlist of length zero is an error instead, so the two cannot be confused further on.
  if (!allowlist) return std::nullopt;
  if (allowlist->size() == 0) return base::fail(raise(PyExc_ValueError, "allowlist is empty"));
  if (!allowlist->c_contiguous()) return base::fail(not_contiguous_err("allowlist"));
  // The span points into the caller's array view and copies nothing, so the search request that
  // holds the view must outlive the returned value.
  const std::span<const std::uint64_t> allowed = span_of(*allowlist);
  RETURN_IF_ERROR(check_allowlist(index, allowed));
  return allowed;
}

// The result width of a search without queries, for which the library
// reports none: k capped by the rows a query could reach.
std::size_t width_without_queries(const IdMapIndex& index, std::uint64_t k,
                                  std::optional<std::span<const std::uint64_t>> allowed) {
  std::size_t reachable = index.n_vectors();
  if (allowed) {
    // Counts distinct ids, since a repeated id still names one row: an allowlist of [7, 7, 9] with
    // k = 5 gives a width of 2, not 3. The ids are already known to be held, so each distinct one
    // is reachable.
    reachable = std::unordered_set<std::uint64_t>(allowed->begin(), allowed->end()).size();
  }
  // The explicit template argument is needed because `std::uint64_t` and `std::size_t` may be
  // different types on some platforms, where deduction would fail.
  return std::min<std::size_t>(k, reachable);
}

PyObject* search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("IdMapIndex.search",
                                     {{"queries"},
                                      {"k"},
                                      {"allowlist", Param::Kind::kKeywordOnly}});
    // The shared borrow lasts until the result arrays are built, so the index cannot change
    // between checking the allowlist and scanning the rows.
    auto call = Class::enter<SharedBorrow>(self, signature, args, kwargs);
    if (!call) return nullptr;
    auto request = search_args<std::uint64_t>(call->args, "allowlist");
    if (!request) return nullptr;
    // The entered reference is mutable even under a shared borrow; binding it as const keeps this
    // method to the library's reading operations.
    const IdMapIndex& index = call->index;
    // Query shape is checked before the allowlist, so when both are wrong the error about the
    // queries is the one raised.
    if (!check_queries(request->queries, index.dim())) return nullptr;
    auto allowed = allowed_ids(index, request->filter);
    if (!allowed) return nullptr;

    const std::size_t nq = request->queries.rows();
    auto found = index.search_with_allowlist(span_of(request->queries), request->k, *allowed);
    // Excluded by the checks above; reported rather than trusted.
    if (!found) return failed(raise(PyExc_ValueError, found.error().message));
    std::size_t k_effective = found->k;
    // Keeps the second axis meaningful for an empty batch: with 3 rows held, no allowlist, k = 10
    // and no queries, the arrays have shape (0, 3). While the dimension is unset, the library's
    // own width stands.
    if (nq == 0 && index.dim()) k_effective = width_without_queries(index, request->k, *allowed);
    return search_result(std::move(found->scores), std::move(found->ids), nq, k_effective);
  });
}

PyObject* export_encoded(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("IdMapIndex.export_encoded", {{"ids"}});
    auto call = Class::enter<SharedBorrow>(self, signature, args, kwargs);
    if (!call) return nullptr;
    auto ids = contiguous_array_arg<std::uint64_t, 1>(call->args[0], "ids");
    if (!ids) return nullptr;
    auto exported = call->index.export_encoded(span_of(*ids));
    if (!exported) return failed(raise_encoded_rows_error(exported.error()));
    const std::size_t n = ids->size();
    // The row width is absent while the dimension is unset; 0 then stands in, so an empty request
    // still gets a two-dimensional shape, (0, 0).
    const std::size_t row_bytes = call->index.bytes_per_vector().value_or(0);
    return array_pair(std::move(exported->first), std::array<std::size_t, 2>{n, row_bytes},
                      std::move(exported->second), std::array<std::size_t, 1>{n});
  });
}

PyObject* add_encoded(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("IdMapIndex.add_encoded", {{"ids"}, {"codes"}, {"scales"}});
    auto call = Class::enter<ExclusiveBorrow>(self, signature, args, kwargs);
    if (!call) return nullptr;
    // Every kind is checked before any layout.
    auto ids = array_arg<std::uint64_t, 1>(call->args[0], "ids");
    if (!ids) return nullptr;
    auto codes = array_arg<std::uint8_t, 2>(call->args[1], "codes");
    if (!codes) return nullptr;
    auto scales = array_arg<float, 1>(call->args[2], "scales");
    if (!scales) return nullptr;
    if (!ids->c_contiguous()) return failed(not_contiguous_err("ids"));
    if (!codes->c_contiguous()) return failed(not_contiguous_err("codes"));
    if (!scales->c_contiguous()) return failed(not_contiguous_err("scales"));
    auto counts = call->index.add_encoded(span_of(*ids), span_of(*codes), span_of(*scales));
    if (!counts) return failed(raise_encoded_rows_error(counts.error()));
    return tuple_of_sizes(counts->first, counts->second);
  });
}

PyObject* reconstruct_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("IdMapIndex.reconstruct_rows", {{"ids"}});
    auto call = Class::enter<SharedBorrow>(self, signature, args, kwargs);
    if (!call) return nullptr;
    auto ids = contiguous_array_arg<std::uint64_t, 1>(call->args[0], "ids");
    if (!ids) return nullptr;
    auto rows = call->index.reconstruct_rows(span_of(*ids));
    if (!rows) return failed(raise_encoded_rows_error(rows.error()));
    // One row per requested id, in request order, with repeats counted in `ids->size()`. The shape
    // is computed separately from the buffer, so the two must agree on the number of floats: 2 ids
    // at dimension 8 need 16.
    const std::array<std::size_t, 2> shape{ids->size(), call->index.dim().value_or(0)};
    auto array = adopt_array(std::move(*rows), shape);
    if (!array) return nullptr;
    return array->release();
  });
}

PyObject* reconstruct_all(PyObject* self, PyObject*) {
  return Class::read_only(self, [](const IdMapIndex& index) {
    auto [ids, rows] = index.reconstruct_all();
    // The count has to be read before `ids` is moved from, because both shapes in the call below
    // depend on it and a moved-from vector no longer reports it.
    const std::size_t n = ids.size();
    return array_pair(std::move(ids), std::array<std::size_t, 1>{n}, std::move(rows),
                      std::array<std::size_t, 2>{n, index.dim().value_or(0)});
  });
}

PyObject* rotation_matrix(PyObject* self, PyObject*) {
  // The return type is spelled out because the body returns None through a macro, a null pointer
  // and a released reference, from which a lambda cannot deduce a single type.
  return Class::read_only(self, [](const IdMapIndex& index) -> PyObject* {
    std::optional<std::vector<float>> rotation = index.rotation_matrix();
    if (!rotation) Py_RETURN_NONE;
    const std::size_t dim = index.dim().value_or(0);
    auto array = adopt_array(std::move(*rotation), std::array<std::size_t, 2>{dim, dim});
    if (!array) return nullptr;
    return array->release();
  });
}

PyObject* bytes_per_vector(PyObject* self, PyObject*) {
  return Class::read_only(
      self, [](const IdMapIndex& index) { return optional_size(index.bytes_per_vector()); });
}

PyObject* calibration_fitted(PyObject* self, PyObject*) {
  return Class::read_only(
      self, [](const IdMapIndex& index) { return PyBool_FromLong(index.calibration_fitted()); });
}

PyObject* calibration_fingerprint(PyObject* self, PyObject*) {
  return Class::read_only(self, [](const IdMapIndex& index) {
    // Converted as unsigned so that all 64 bits survive; through a signed type, a fingerprint with
    // its top bit set would reach Python as a negative number.
    return PyLong_FromUnsignedLongLong(index.calibration_fingerprint());
  });
}

// Python keeps pointers into this table, so it needs static storage. Functions that take arguments
// go through `with_keywords`, while the METH_NOARGS entries are listed directly. The first line of
// each docstring, up to the "--" separator, is what CPython parses into the signature shown by
// `help` and `inspect`, so it must match the parameters declared in the function's `Signature`.
// The all-null entry ends the table.
PyMethodDef methods[] = {
    {"add_with_ids", with_keywords<add_with_ids>(), kArgs,
     "add_with_ids($self, vectors, ids)\n--\n\n"
     "Adds float32 vectors of shape (n, dim) under the uint64 ids, one per row. Ids\n"
     "already held or repeated in the call are refused; the first add of a lazy index\n"
     "sets its dimension. On failure nothing changes."},
    {"upsert_with_ids", with_keywords<upsert_with_ids>(), kArgs,
     "upsert_with_ids($self, vectors, ids)\n--\n\n"
     "Adds or replaces rows by id and returns (replaced, appended). Ids held already keep\n"
     "their rows, which get the new vectors; new ids are appended. Rows are encoded with\n"
     "the index's frozen calibration. An id repeated in the call is refused."},
    {"remove", with_keywords<remove>(), kArgs,
     "remove($self, id)\n--\n\n"
     "Removes the id and returns whether it was held. The last row moves into its place."},
    {"remove_many", with_keywords<remove_many>(), kArgs,
     "remove_many($self, ids)\n--\n\n"
     "Removes the ids in order and returns how many were held; missing or repeated ids\n"
     "are skipped."},
    {"contains", with_keywords<contains_method>(), kArgs, "contains($self, id)\n--\n\n"},
    {"search", with_keywords<search>(), kArgs,
     "search($self, queries, k, *, allowlist=None)\n--\n\n"
     "Searches float32 queries of shape (nq, dim) for their k best ids.\n\n"
     "Returns (scores, ids): float32 and uint64 arrays of shape (nq, k'), each row by\n"
     "descending score, where k' is k capped by the number of ids (or of distinct ids in\n"
     "the allowlist). `allowlist`, a uint64 array, restricts the results to its ids; it\n"
     "must not be empty and every id in it must be held (KeyError otherwise)."},
    {"prepare", Class::prepare, METH_NOARGS, "prepare($self)\n--\n\n"},
    {"write", with_keywords<Class::write>(), kArgs,
     "write($self, path)\n--\n\n"
     "Serialize the index and id-map side-tables to a `.spim` file."},
    {"load", with_keywords<Class::load>(), kArgs | METH_CLASS,
     "load($cls, path)\n--\n\n"
     "Loads an IdMapIndex from a `.spim` file previously written by `IdMapIndex.write`."},
    {"export_encoded", with_keywords<export_encoded>(), kArgs,
     "export_encoded($self, ids)\n--\n\n"
     "Returns (codes, scales) of the ids in order: uint8 codes of shape\n"
     "(len(ids), bytes_per_vector()) and float32 scales of shape (len(ids),), exactly as\n"
     "the index holds them. KeyError names the first id not held."},
    {"add_encoded", with_keywords<add_encoded>(), kArgs,
     "add_encoded($self, ids, codes, scales)\n--\n\n"
     "Imports encoded rows by id with upsert semantics and returns (replaced, appended).\n"
     "Nothing is re-encoded: the rows must come from an index with an equal\n"
     "calibration_fingerprint(), which is the caller's check. Only the total number of\n"
     "code bytes is compared with len(ids) * bytes_per_vector()."},
    {"reconstruct_rows", with_keywords<reconstruct_rows>(), kArgs,
     "reconstruct_rows($self, ids)\n--\n\n"
     "Returns the dequantized rows of the ids in rotated space, float32 of shape\n"
     "(len(ids), dim): a search score for query q is about (q @ rotation_matrix().T)\n"
     "dotted with the row. KeyError names the first id not held."},
    {"reconstruct_all", reconstruct_all, METH_NOARGS,
     "reconstruct_all($self)\n--\n\n"
     "Returns (ids, rows) for every row in row order: uint64 ids of shape (len,) and the\n"
     "dequantized float32 rows of shape (len, dim)."},
    {"rotation_matrix", rotation_matrix, METH_NOARGS,
     "rotation_matrix($self)\n--\n\n"
     "Returns a copy of the rotation, float32 of shape (dim, dim); queries are rotated as\n"
     "q @ rotation_matrix().T. None while the dimension is not set."},
    {"bytes_per_vector", bytes_per_vector, METH_NOARGS,
     "bytes_per_vector($self)\n--\n\n"
     "Returns bit_width * dim / 8, the code bytes of one row, or None while the dimension\n"
     "is not set."},
    {"calibration_fitted", calibration_fitted, METH_NOARGS,
     "calibration_fitted($self)\n--\n\n"
     "Returns whether the frozen calibration differs from the identity. The first add\n"
     "fixes it; only a first batch of at least 1000 rows fits one."},
    {"calibration_fingerprint", calibration_fingerprint, METH_NOARGS,
     "calibration_fingerprint($self)\n--\n\n"
     "Returns a 64-bit fingerprint of dimension, bit width and calibration. Encoded rows\n"
     "are portable between two indexes exactly when their fingerprints are equal."},
    {nullptr, nullptr, 0, nullptr},
};

// Construction happens wholly in `tp_new`, and there is no `tp_init` entry, so calling `__init__`
// again cannot replace the index. `sq_length` and `sq_contains` supply `len()` and `in`; without
// the latter, Python would try to iterate over the object to answer `in`. The zero entry ends the
// list.
PyType_Slot slots[] = {
    {Py_tp_new, new_slot<Class::construct>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(Class::dealloc)},
    {Py_tp_alloc, reinterpret_cast<void*>(instance_alloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Class::repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, Class::getset},
    {Py_sq_length, reinterpret_cast<void*>(Class::length)},
    {Py_sq_contains, reinterpret_cast<void*>(contains_slot)},
    {Py_tp_doc, const_cast<char*>("IdMapIndex(dim=None, bit_width=4)\n--\n\n")},
    {0, nullptr},
};

// The text before the last dot becomes the class's `__module__`. The basic size must be that of
// `Class::Object`, since the methods cast `self` to it. The flags leave out Py_TPFLAGS_BASETYPE,
// which forbids subclassing; `load` counts on this when it ignores the class it was called on and
// builds a plain `IdMapIndex`.
PyType_Spec spec = {
    "builtins.IdMapIndex",
    sizeof(Class::Object),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace

PyResult<PyObject*> id_map_index_type() { return class_type(type_cell, spec); }

}  // namespace spindrel_py::index
