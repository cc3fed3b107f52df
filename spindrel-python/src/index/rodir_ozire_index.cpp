#include "spindrel-python/src/index/rodir_ozire_index.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/ownership.h"
#include "spindrel-python/src/binding/registry.h"
#include "spindrel-python/src/index/index_common.h"
#include "spindrel-python/src/index/index_files.h"
#include "spindrel/src/error.h"
#include "spindrel/src/lib.h"

namespace spindrel_py::index {
namespace {

struct Native {
  BorrowFlag borrow;
  spindrel::RodirOzireIndex index;
};

struct RodirOzireIndexObject {
  PyObject_HEAD
  Native* native;
};

PyObject* type_cell = nullptr;

Native& native_of(PyObject* self) {
  return *reinterpret_cast<RodirOzireIndexObject*>(self)->native;
}

// Wraps a finished index in a new object of `type`.
PyObject* wrap(PyTypeObject* type, spindrel::RodirOzireIndex&& index) {
  auto native = std::make_unique<Native>(Native{BorrowFlag{}, std::move(index)});
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<RodirOzireIndexObject*>(self)->native = native.release();
  return self;
}

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<RodirOzireIndexObject*>(self)->native;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("RodirOzireIndex.__new__",
                                     {{"dim", Param::Kind::kOptional},
                                      {"bit_width", Param::Kind::kOptional}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    auto dim = to_optional_u64((*bound)[0], "dim");
    if (!dim) return nullptr;
    std::uint64_t bit_width = 4;
    if ((*bound)[1] != nullptr) {
      auto given = to_u64((*bound)[1], "bit_width");
      if (!given) return nullptr;
      bit_width = *given;
    }
    auto index = spindrel::RodirOzireIndex::create(*dim, bit_width);
    if (!index) return failed(raise(PyExc_ValueError, index.error().message));
    return wrap(type, std::move(*index));
  });
}

PyObject* add(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("RodirOzireIndex.add", {{"vectors"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    Native& native = native_of(self);
    auto access = ExclusiveBorrow::take(native.borrow);
    if (!access) return nullptr;
    auto vectors = array_arg<float, 2>((*bound)[0], "vectors");
    if (!vectors) return nullptr;
    if (!vectors->c_contiguous()) return failed(not_contiguous_err("vectors"));

    spindrel::RodirOzireIndex& index = native.index;
    const std::size_t rows = vectors->rows();
    const std::size_t cols = vectors->cols();
    if (index.dim()) {
      if (cols != *index.dim()) {
        return failed(raise(PyExc_ValueError,
                            spindrel::error::AddError::dim_mismatch(*index.dim(), cols).message));
      }
    } else if (cols == 0 || cols % 8 != 0) {
      return failed(
          raise(PyExc_ValueError, spindrel::error::AddError::dim_not_multiple_of_8(cols).message));
    } else if (cols > spindrel::error::kMaxDim) {
      return failed(
          raise(PyExc_ValueError, spindrel::error::AddError::dim_too_large(cols).message));
    }
    // The library checks the values, then commits a lazy dimension (also for
    // zero rows) and encodes; nothing changes when a check fails.
    auto added = index.add_2d(std::span<const float>(vectors->data(), rows * cols), cols);
    if (!added) return failed(raise(PyExc_ValueError, added.error().message));
    Py_RETURN_NONE;
  });
}

PyObject* search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("RodirOzireIndex.search",
                                     {{"queries"}, {"k"}, {"mask", Param::Kind::kKeywordOnly}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    Native& native = native_of(self);
    auto access = SharedBorrow::take(native.borrow);
    if (!access) return nullptr;
    auto queries = array_arg<float, 2>((*bound)[0], "queries");
    if (!queries) return nullptr;
    auto k = to_u64((*bound)[1], "k");
    if (!k) return nullptr;
    std::optional<ArrayView<BoolByte, 1>> mask;
    PyObject* mask_object = (*bound)[2];
    if (mask_object != nullptr && mask_object != Py_None) {
      auto view = array_arg<BoolByte, 1>(mask_object, "mask");
      if (!view) return nullptr;
      mask.emplace(std::move(*view));
    }

    const spindrel::RodirOzireIndex& index = native.index;
    if (!check_queries(*queries, index.dim())) return nullptr;
    if (mask) {
      if (mask->rows() != index.n_vectors()) {
        return failed(raise(PyExc_ValueError, "mask length " + std::to_string(mask->rows()) +
                                                  " does not match index size " +
                                                  std::to_string(index.n_vectors())));
      }
      if (!mask->c_contiguous()) return failed(not_contiguous_err("mask"));
    }

    const std::size_t nq = queries->rows();
    std::optional<std::span<const std::uint8_t>> mask_bytes;
    if (mask) {
      mask_bytes.emplace(reinterpret_cast<const std::uint8_t*>(mask->data()), mask->rows());
    }
    auto found = index.search_with_mask(
        std::span<const float>(queries->data(), queries->size()), *k, mask_bytes);
    // Excluded by the checks above; reported rather than trusted.
    if (!found) return failed(raise(PyExc_ValueError, found.error().message));
    spindrel::SearchResults& results = *found;
    // A lazy index reports no queries; the shape still has one row per query.
    const std::size_t k_effective = results.k;
    const std::array<std::size_t, 2> shape{nq, k_effective};
    auto scores = adopt_array(std::move(results.scores), shape);
    if (!scores) return nullptr;
    auto rows = adopt_array(std::move(results.indices), shape);
    if (!rows) return nullptr;
    return PyTuple_Pack(2, scores->get(), rows->get());
  });
}

PyObject* prepare(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Native& native = native_of(self);
    auto access = SharedBorrow::take(native.borrow);
    if (!access) return nullptr;
    native.index.prepare();
    Py_RETURN_NONE;
  });
}

PyObject* swap_remove(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("RodirOzireIndex.swap_remove", {{"idx"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    Native& native = native_of(self);
    auto access = ExclusiveBorrow::take(native.borrow);
    if (!access) return nullptr;
    auto idx = to_u64((*bound)[0], "idx");
    if (!idx) return nullptr;
    const std::size_t length = native.index.n_vectors();
    if (*idx >= length) {
      return failed(raise(PyExc_IndexError, "index " + std::to_string(*idx) +
                                                " out of range for index of length " +
                                                std::to_string(length)));
    }
    auto moved = native.index.swap_remove(*idx);
    if (!moved) return failed(raise(PyExc_IndexError, moved.error().message));
    return PyLong_FromSize_t(*moved);
  });
}

PyObject* write(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("RodirOzireIndex.write", {{"path"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    Native& native = native_of(self);
    auto access = SharedBorrow::take(native.borrow);
    if (!access) return nullptr;
    auto path = to_str((*bound)[0], "path");
    if (!path) return nullptr;
    auto written = native.index.write(std::string(*path));
    if (!written) return failed(raise_file_error(written.error()));
    Py_RETURN_NONE;
  });
}

PyObject* load(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("RodirOzireIndex.load", {{"path"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    auto path = to_str((*bound)[0], "path");
    if (!path) return nullptr;
    auto loaded = load_sp(std::string(*path));
    if (!loaded) return failed(raise_file_error(loaded.error()));
    auto type = rodir_ozire_index_type();
    if (!type) return nullptr;
    return wrap(reinterpret_cast<PyTypeObject*>(*type), std::move(*loaded));
  });
}

PyObject* get_dim(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    Native& native = native_of(self);
    auto access = SharedBorrow::take(native.borrow);
    if (!access) return nullptr;
    return optional_size(native.index.dim());
  });
}

PyObject* get_bit_width(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    Native& native = native_of(self);
    auto access = SharedBorrow::take(native.borrow);
    if (!access) return nullptr;
    return PyLong_FromSize_t(native.index.bit_width());
  });
}

Py_ssize_t length(PyObject* self) {
  return guarded([&]() -> Py_ssize_t {
    Native& native = native_of(self);
    auto access = SharedBorrow::take(native.borrow);
    if (!access) return -1;
    return static_cast<Py_ssize_t>(native.index.n_vectors());
  });
}

PyObject* repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    Native& native = native_of(self);
    auto access = SharedBorrow::take(native.borrow);
    if (!access) return nullptr;
    auto text = index_repr("RodirOzireIndex", native.index.dim(), native.index.bit_width(),
                           native.index.n_vectors());
    if (!text) return nullptr;
    return text->release();
  });
}

PyMethodDef methods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add)),
     METH_VARARGS | METH_KEYWORDS,
     "add($self, vectors)\n--\n\n"},
    {"search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(search)),
     METH_VARARGS | METH_KEYWORDS,
     "search($self, queries, k, *, mask=None)\n--\n\n"
     "Searches float32 queries of shape (nq, dim) for their k best rows.\n\n"
     "Returns (scores, indices): float32 and int64 arrays of shape (nq, k'), each row by\n"
     "descending score, where k' is k capped by the number of rows (or of True mask\n"
     "elements). `mask`, a bool array with one element per row, admits the rows whose\n"
     "element is True. Places a query cannot fill hold score -inf and row 0."},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write)),
     METH_VARARGS | METH_KEYWORDS, "write($self, path)\n--\n\n"},
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, "load($cls, path)\n--\n\n"},
    {"prepare", prepare, METH_NOARGS,
     "prepare($self)\n--\n\n"
     "Builds the rotation, codebook and blocked-layout caches now, so that the next\n"
     "search pays no start-up cost. Does nothing while the dimension is not set."},
    {"swap_remove", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(swap_remove)),
     METH_VARARGS | METH_KEYWORDS,
     "swap_remove($self, idx)\n--\n\n"
     "Removes row idx by moving the last row into its place, and returns the former\n"
     "position of the moved row (len(index) - 1 before the call, idx when idx was last).\n"
     "Raises IndexError when idx is not below len(index)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"dim", get_dim, nullptr,
     "The dimension of the vectors, or None until the first add sets it.", nullptr},
    {"bit_width", get_bit_width, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(construct)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, reinterpret_cast<void*>(length)},
    {Py_tp_doc, const_cast<char*>("RodirOzireIndex(dim=None, bit_width=4)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec spec = {
    "builtins.RodirOzireIndex",
    sizeof(RodirOzireIndexObject),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace

PyResult<PyObject*> rodir_ozire_index_type() { return class_type(type_cell, spec); }

}  // namespace spindrel_py::index
