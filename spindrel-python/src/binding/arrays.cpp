#include "spindrel-python/src/binding/arrays.h"

#include <cassert>
#include <cmath>
#include <string>

#include "base/src/float_text.h"
#include "base/src/value_bound.h"

namespace spindrel_py {
namespace {

PyObject* numpy_module = nullptr;

PyResult<PyObject*> numpy() {
  // Imported under the interpreter lock on first use and kept for the life of
  // the process, like the module itself.
  if (numpy_module == nullptr) {
    numpy_module = PyImport_ImportModule("numpy");
    if (numpy_module == nullptr) return base::fail(Raised{});
  }
  return numpy_module;
}

PyResult<PyObject*> numpy_attr(const char* name) {
  ASSIGN_OR_RETURN(PyObject* module, numpy());
  PyObject* attr = PyObject_GetAttrString(module, name);
  if (attr == nullptr) return base::fail(Raised{});
  return attr;  // a new reference; callers cache it for the life of the process
}

bool format_matches(const char* format, std::string_view accepted) {
  if (format == nullptr) return false;
  std::string_view text(format);
  if (!text.empty() && (text.front() == '@' || text.front() == '=' || text.front() == '<')) {
    text.remove_prefix(1);
  }
  return text.size() == 1 && accepted.find(text.front()) != std::string_view::npos;
}

// The object behind every result array: it owns the native bytes and lends
// them out through the buffer protocol.
struct NativeBufferObject {
  PyObject_HEAD
  detail::OwnedBytes* owner;
};

// A valid address for an empty buffer.
char empty_bytes[1];

int native_buffer_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* object = reinterpret_cast<NativeBufferObject*>(self);
  if (object->owner == nullptr) {
    PyErr_SetString(PyExc_BufferError, "native buffer is empty");
    return -1;
  }
  std::size_t size = object->owner->byte_size();
  void* data = size == 0 ? empty_bytes : object->owner->data();
  return PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(size), 0, flags);
}

void native_buffer_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<NativeBufferObject*>(self);
  delete object->owner;
  object->owner = nullptr;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyType_Slot native_buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(native_buffer_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(native_buffer_getbuffer)},
    {Py_tp_doc, const_cast<char*>("Native memory behind a result array.")},
    {0, nullptr},
};

PyType_Spec native_buffer_spec = {
    "_spindrel.NativeBuffer",
    sizeof(NativeBufferObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    native_buffer_slots,
};

PyResult<PyTypeObject*> native_buffer_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyType_FromSpec(&native_buffer_spec);
    if (type == nullptr) return base::fail(Raised{});
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyResult<PyObject*> dtype(const char* name) {
  // Four fixed element types; each looked up once.
  static PyObject* cache[4] = {};
  static const char* const names[4] = {"float32", "int64", "uint64", "uint8"};
  for (int i = 0; i < 4; ++i) {
    if (std::string_view(names[i]) != name) continue;
    if (cache[i] == nullptr) {
      ASSIGN_OR_RETURN(cache[i], numpy_attr(name));
    }
    return cache[i];
  }
  return base::fail(raise(PyExc_SystemError, std::string("unknown result dtype ") + name));
}

}  // namespace

PyResult<PyObject*> ndarray_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    ASSIGN_OR_RETURN(type, numpy_attr("ndarray"));
  }
  return type;
}

namespace {

// Whether the caller reads the values in place through `data()`, which an
// array at an odd byte offset cannot serve, or element by element (`at`).
enum class ReadsValues { kInPlace, kByElement };

template <typename T, int Ndim>
PyResult<ArrayView<T, Ndim>> take_array(PyObject* object, std::string_view arg,
                                        ReadsValues reads) {
  ASSIGN_OR_RETURN(PyObject * ndarray, ndarray_type());
  // By type, not isinstance: an object whose `__class__` claims ndarray is
  // none, and reading `__class__` would run Python code between the takes
  // of a call's arrays.
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(ndarray))) {
    return base::fail(cast_error(arg, object, "ndarray"));
  }
  // Nor one whose type serves its buffer itself (a subclass's `__buffer__`):
  // that Python code would run inside the take, and could resize or free an
  // array the call took before this one.
  static void* const ndarray_buffer =
      PyType_GetSlot(reinterpret_cast<PyTypeObject*>(ndarray), Py_bf_getbuffer);
  if (PyType_GetSlot(Py_TYPE(object), Py_bf_getbuffer) != ndarray_buffer) {
    return base::fail(cast_error(arg, object, "ndarray"));
  }
  Py_buffer buffer;
  if (PyObject_GetBuffer(object, &buffer, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
    // Arrays whose dtype has no buffer form (datetimes, objects) are of the
    // wrong dtype all the same.
    PyErr_Clear();
    return base::fail(cast_error(arg, object, "ndarray"));
  }
  ArrayView<T, Ndim> view(buffer);
  if (buffer.ndim != Ndim || buffer.itemsize != static_cast<Py_ssize_t>(sizeof(T)) ||
      !format_matches(buffer.format, ElementType<T>::kFormats)) {
    return base::fail(cast_error(arg, object, "ndarray"));
  }
  // An array over a buffer at an odd offset (np.frombuffer, a packed record
  // field) cannot be read in place as T. An empty one is never read.
  const bool empty = buffer.shape[0] == 0 || (Ndim == 2 && buffer.shape[1] == 0);
  if (reads == ReadsValues::kInPlace && !empty && !view.aligned()) {
    return base::fail(not_aligned_err(arg));
  }
  return view;
}

}  // namespace

template <typename T, int Ndim>
PyResult<ArrayView<T, Ndim>> array_arg(PyObject* object, std::string_view arg) {
  return take_array<T, Ndim>(object, arg, ReadsValues::kInPlace);
}

template <typename T, int Ndim>
PyResult<ArrayView<T, Ndim>> any_layout_array_arg(PyObject* object, std::string_view arg) {
  return take_array<T, Ndim>(object, arg, ReadsValues::kByElement);
}

template <typename T, int Ndim>
PyResult<void> ArrayView<T, Ndim>::retake(std::string_view arg) {
  assert(held_);
  const PyRef array = PyRef::borrow(view_.obj);
  if (std::exchange(held_, false)) PyBuffer_Release(&view_);
  ASSIGN_OR_RETURN(ArrayView fresh, (array_arg<T, Ndim>(array.get(), arg)));
  view_ = fresh.view_;
  held_ = std::exchange(fresh.held_, false);
  return {};
}

template class ArrayView<float, 1>;
template class ArrayView<float, 2>;
template class ArrayView<std::uint64_t, 1>;
template class ArrayView<std::uint8_t, 1>;
template class ArrayView<std::uint8_t, 2>;
template class ArrayView<BoolByte, 1>;

template PyResult<ArrayView<float, 1>> array_arg(PyObject*, std::string_view);
template PyResult<ArrayView<float, 2>> array_arg(PyObject*, std::string_view);
template PyResult<ArrayView<std::uint64_t, 1>> array_arg(PyObject*, std::string_view);
template PyResult<ArrayView<std::uint8_t, 1>> array_arg(PyObject*, std::string_view);
template PyResult<ArrayView<std::uint8_t, 2>> array_arg(PyObject*, std::string_view);
template PyResult<ArrayView<BoolByte, 1>> array_arg(PyObject*, std::string_view);
template PyResult<ArrayView<float, 2>> any_layout_array_arg(PyObject*, std::string_view);

PyResult<void> validate_queries(const float* values, std::size_t count, std::size_t dim) {
  for (std::size_t i = 0; i < count; ++i) {
    float value = values[i];
    if (base::within_value_bound(value)) continue;
    std::size_t query = dim == 0 ? 0 : i / dim;
    std::size_t coord = dim == 0 ? i : i % dim;
    return base::fail(raise(PyExc_ValueError,
                            "invalid query value at query " + std::to_string(query) + ", coord " +
                                std::to_string(coord) + ": " + base::shortest_positional(value) +
                                " (must be finite and |value| < 1e16)"));
  }
  return {};
}

PyResult<std::vector<std::vector<float>>> embeddings_from_array(const ArrayView<float, 2>& array) {
  std::vector<std::vector<float>> rows;
  if (array.rows() == 0) return rows;
  if (!array.c_contiguous()) return base::fail(not_contiguous_err("embeddings"));
  const float* values = array.data();
  const std::size_t cols = array.cols();
  rows.reserve(array.rows());
  for (std::size_t r = 0; r < array.rows(); ++r) {
    rows.emplace_back(values + r * cols, values + (r + 1) * cols);
  }
  return rows;
}

namespace detail {

PyResult<PyRef> adopt_bytes(std::unique_ptr<OwnedBytes> owner, const char* dtype_name,
                            const Py_ssize_t* shape, int ndim) {
  ASSIGN_OR_RETURN(PyTypeObject * buffer_type, native_buffer_type());
  ASSIGN_OR_RETURN(PyObject * element_type, dtype(dtype_name));
  ASSIGN_OR_RETURN(PyObject * ndarray, ndarray_type());
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(buffer_type, Py_tp_alloc));
  PyRef holder(alloc(buffer_type, 0));
  if (!holder) return base::fail(Raised{});
  reinterpret_cast<NativeBufferObject*>(holder.get())->owner = owner.release();

  PyRef dims(PyTuple_New(ndim));
  if (!dims) return base::fail(Raised{});
  for (int i = 0; i < ndim; ++i) {
    PyObject* dim = PyLong_FromSsize_t(shape[i]);
    if (dim == nullptr) return base::fail(Raised{});
    PyTuple_SetItem(dims.get(), i, dim);  // steals `dim`
  }
  // ndarray(shape, dtype, buffer): a view of the holder's bytes, which the
  // array keeps alive as its base.
  PyRef array(
      PyObject_CallFunctionObjArgs(ndarray, dims.get(), element_type, holder.get(), nullptr));
  if (!array) return base::fail(Raised{});
  return array;
}

}  // namespace detail

}  // namespace spindrel_py
