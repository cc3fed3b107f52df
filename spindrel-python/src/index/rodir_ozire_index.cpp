/*
 * Defines the Python class for a quantized index whose rows are addressed by position. Each method
 * written here runs inside a guard, binds its arguments while borrowing the object, converts and
 * checks them, calls the library and turns a refusal into a Python exception. Methods that change
 * the index borrow it exclusively, while search takes a shared borrow. The class template supplies
 * construction, file access, repr, length and deallocation, and the tables at the end join both
 * sets into one type.
 */
#include "spindrel-python/src/index/rodir_ozire_index.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/ownership.h"
#include "spindrel-python/src/binding/registry.h"
#include "spindrel-python/src/index/index_class.h"
#include "spindrel-python/src/index/index_common.h"
#include "spindrel/src/error.h"
#include "spindrel/src/lib.h"

namespace spindrel_py::index {
namespace {

using spindrel::RodirOzireIndex;

// Tells the shared class template which library index to wrap, under which name, and how to find
// the type object.
struct RodirOzire {
  using Index = RodirOzireIndex;
  static constexpr const char* kName = "RodirOzireIndex";
  static PyResult<PyObject*> type() { return rodir_ozire_index_type(); }
};

using Class = IndexClass<RodirOzire>;

// Holds the type object between calls; it is handed to class_type together with the spec.
PyObject* type_cell = nullptr;

// The library's own refusals of a batch width, checked before it sees the
// values so that a bad width wins over a bad value.
PyResult<void> check_batch_width(const RodirOzireIndex& index, std::size_t cols) {
  using spindrel::error::AddError;
  // With a dimension set, the width must equal it. Otherwise this batch decides the dimension, so
  // the general limits apply: 0 and 12 are refused (12 % 8 is 4), while 16 goes on to the upper
  // limit.
  if (index.dim()) {
    if (cols != *index.dim()) {
      return base::fail(
          raise(PyExc_ValueError, AddError::dim_mismatch(*index.dim(), cols).message));
    }
  } else if (cols == 0 || cols % 8 != 0) {
    return base::fail(raise(PyExc_ValueError, AddError::dim_not_multiple_of_8(cols).message));
  } else if (cols > spindrel::error::kMaxDim) {
    return base::fail(raise(PyExc_ValueError, AddError::dim_too_large(cols).message));
  }
  return {};
}

// The exclusive borrow is taken before the array is converted and lasts until the lambda returns,
// so the index cannot be used through another borrow while rows are being added. Any null result
// means that a Python exception is already set.
PyObject* add(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("RodirOzireIndex.add", {{"vectors"}});
    auto call = Class::enter<ExclusiveBorrow>(self, signature, args, kwargs);
    if (!call) return nullptr;
    auto vectors = contiguous_array_arg<float, 2>(call->args[0], "vectors");
    if (!vectors) return nullptr;
    if (!check_batch_width(call->index, vectors->cols())) return nullptr;
    // The library checks the values, then commits a lazy dimension (also for
    // zero rows) and encodes; nothing changes when a check fails.
    auto added = call->index.add_2d(span_of(*vectors), vectors->cols());
    if (!added) return failed(raise(PyExc_ValueError, added.error().message));
    Py_RETURN_NONE;
  });
}

// The mask as bytes, one per row; its length is checked before its layout.
PyResult<std::optional<std::span<const std::uint8_t>>> mask_bytes(
    const std::optional<ArrayView<BoolByte, 1>>& mask, std::size_t n_vectors) {
  // No mask and an empty mask differ: the first gives an empty optional and lets every row take
  // part, while the second is a mask of length 0 and fits only an index without rows.
  if (!mask) return std::nullopt;
  if (mask->rows() != n_vectors) {
    return base::fail(raise(PyExc_ValueError, "mask length " + std::to_string(mask->rows()) +
                                                  " does not match index size " +
                                                  std::to_string(n_vectors)));
  }
  if (!mask->c_contiguous()) return base::fail(not_contiguous_err("mask"));
  // The span points into the array's own memory without a copy, so the array view must outlive it.
  // In search the request keeps the view until the results have been built.
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(mask->data()),
                                       mask->rows());
}

// The order of checks decides which error a caller sees: argument conversion comes first, then the
// queries, then the mask. A call with both a wrong query width and a wrong mask length therefore
// reports the width.
PyObject* search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("RodirOzireIndex.search",
                                     {{"queries"}, {"k"}, {"mask", Param::Kind::kKeywordOnly}});
    auto call = Class::enter<SharedBorrow>(self, signature, args, kwargs);
    if (!call) return nullptr;
    auto request = search_args<BoolByte>(call->args, "mask");
    if (!request) return nullptr;
    const RodirOzireIndex& index = call->index;
    if (!check_queries(request->queries, index.dim())) return nullptr;
    auto mask = mask_bytes(request->filter, index.n_vectors());
    if (!mask) return nullptr;

    // The k that comes back may be smaller than the one requested, and the result arrays are
    // shaped with the returned one. With 10 rows, no mask and k = 50, three queries give arrays of
    // shape (3, 10).
    auto found = index.search_with_mask(span_of(request->queries), request->k, *mask);
    // Excluded by the checks above; reported rather than trusted.
    if (!found) return failed(raise(PyExc_ValueError, found.error().message));
    // A lazy index reports no queries; the shape still has one row per query.
    return search_result(std::move(found->scores), std::move(found->indices),
                         request->queries.rows(), found->k);
  });
}

PyObject* swap_remove(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("RodirOzireIndex.swap_remove", {{"idx"}});
    auto call = Class::enter<ExclusiveBorrow>(self, signature, args, kwargs);
    if (!call) return nullptr;
    auto idx = to_u64(call->args[0], "idx");
    if (!idx) return nullptr;
    const std::size_t length = call->index.n_vectors();
    // Indexes count from 0, so an empty index refuses every idx. The test comes before the library
    // call so that the message can name both the index and the length.
    if (*idx >= length) {
      return failed(raise(PyExc_IndexError, "index " + std::to_string(*idx) +
                                                " out of range for index of length " +
                                                std::to_string(length)));
    }
    // With 5 rows and idx 1, row 4 moves to position 1 and 4 is returned. A caller that keeps its
    // own data per position must make the same move.
    auto moved = call->index.swap_remove(*idx);
    if (!moved) return failed(raise(PyExc_IndexError, moved.error().message));
    return PyLong_FromSize_t(*moved);
  });
}

// The text before the "--" line in each docstring is what Python shows as the call signature, so
// it must be kept in step with the Signature objects above. The null entry ends the table.
PyMethodDef methods[] = {
    {"add", with_keywords<add>(), kArgs, "add($self, vectors)\n--\n\n"},
    {"search", with_keywords<search>(), kArgs,
     "search($self, queries, k, *, mask=None)\n--\n\n"
     "Searches float32 queries of shape (nq, dim) for their k best rows.\n\n"
     "Returns (scores, indices): float32 and int64 arrays of shape (nq, k'), each row by\n"
     "descending score, where k' is k capped by the number of rows (or of True mask\n"
     "elements). `mask`, a bool array with one element per row, admits the rows whose\n"
     "element is True. Places a query cannot fill hold score -inf and row 0."},
    {"write", with_keywords<Class::write>(), kArgs, "write($self, path)\n--\n\n"},
    {"load", with_keywords<Class::load>(), kArgs | METH_CLASS, "load($cls, path)\n--\n\n"},
    {"prepare", Class::prepare, METH_NOARGS,
     "prepare($self)\n--\n\n"
     "Builds the rotation, codebook and blocked-layout caches now, so that the next\n"
     "search pays no start-up cost. Does nothing while the dimension is not set."},
    {"swap_remove", with_keywords<swap_remove>(), kArgs,
     "swap_remove($self, idx)\n--\n\n"
     "Removes row idx by moving the last row into its place, and returns the former\n"
     "position of the moved row (len(index) - 1 before the call, idx when idx was last).\n"
     "Raises IndexError when idx is not below len(index)."},
    {nullptr, nullptr, 0, nullptr},
};

// The length slot serves len() and, as no truth slot is given, also makes an index without rows
// count as false. The zero entry ends the list.
PyType_Slot slots[] = {
    {Py_tp_new, new_slot<Class::construct>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(Class::dealloc)},
    {Py_tp_alloc, reinterpret_cast<void*>(instance_alloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Class::repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, Class::getset},
    {Py_sq_length, reinterpret_cast<void*>(Class::length)},
    {Py_tp_doc, const_cast<char*>("RodirOzireIndex(dim=None, bit_width=4)\n--\n\n")},
    {0, nullptr},
};

// The part of the name before the last dot becomes the type's __module__. Without the base-type
// flag, Python code cannot subclass the class.
PyType_Spec spec = {
    "builtins.RodirOzireIndex",
    sizeof(Class::Object),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace

PyResult<PyObject*> rodir_ozire_index_type() { return class_type(type_cell, spec); }

}  // namespace spindrel_py::index
