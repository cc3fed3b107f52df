// NumPy arrays in and out without the NumPy C API (which the stable ABI
// excludes): inputs are read in place through the buffer protocol, results
// are NumPy arrays over native buffers handed over without a copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

// Element types the arrays crossing the boundary may have.
template <typename T>
struct ElementType;
template <>
struct ElementType<float> {
  static constexpr std::string_view kFormats = "f";
};
template <>
struct ElementType<std::uint64_t> {
  static constexpr std::string_view kFormats = "LQ";
};
template <>
struct ElementType<std::int64_t> {
  static constexpr std::string_view kFormats = "lq";
};
template <>
struct ElementType<std::uint8_t> {
  static constexpr std::string_view kFormats = "B";
};
// NumPy's bool, one byte 0 or 1.
struct BoolByte {
  std::uint8_t value;
};
template <>
struct ElementType<BoolByte> {
  static constexpr std::string_view kFormats = "?";
};

// A read-only view of a NumPy array of element type T and exactly `Ndim`
// dimensions. Holds the array's buffer until destroyed; the caller holds the
// interpreter lock for as long as it reads through it. Python code that runs
// after the view is taken (a later argument's `__index__`) can resize the
// array or replace its data, which NumPy allows while a buffer is exported:
// a call takes its views again (`retake`) once every argument is converted,
// and reads only those.
template <typename T, int Ndim>
class ArrayView {
 public:
  static_assert(Ndim == 1 || Ndim == 2);

  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;
  ArrayView(ArrayView&& other) noexcept
      : view_(other.view_), held_(std::exchange(other.held_, false)) {}
  ArrayView& operator=(ArrayView&&) = delete;
  ~ArrayView() {
    if (held_ && holds_interpreter_lock()) PyBuffer_Release(&view_);
  }

  std::size_t dim(int axis) const { return static_cast<std::size_t>(view_.shape[axis]); }
  std::size_t rows() const { return dim(0); }
  std::size_t cols() const {
    if constexpr (Ndim == 2) {
      return dim(1);
    } else {
      return 1;
    }
  }
  std::size_t size() const { return rows() * cols(); }

  // The C-contiguity rule: a 1-D array with fewer than two elements or a step
  // of one element; a 2-D array with no rows or no columns, or whose column
  // step is one element (unless it has one column) and whose row step is the
  // column count (unless it has one row).
  bool c_contiguous() const {
    const Py_ssize_t item = static_cast<Py_ssize_t>(sizeof(T));
    if constexpr (Ndim == 1) {
      return view_.shape[0] < 2 || view_.strides[0] == item;
    } else {
      const Py_ssize_t rows = view_.shape[0];
      const Py_ssize_t cols = view_.shape[1];
      if (rows == 0 || cols == 0) return true;
      return (cols == 1 || view_.strides[1] == item) &&
             (rows == 1 || view_.strides[0] == cols * item);
    }
  }

  // Whether the data starts where a T may: read in place, it must.
  bool aligned() const { return reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(T) == 0; }

  // The values in row-major order; valid only when `c_contiguous()` and
  // `aligned()`.
  const T* data() const { return static_cast<const T*>(view_.buf); }

  // The value at (row, col) of a 2-D view of any layout: its steps may be
  // negative or leave the element unaligned.
  T at(std::size_t row, std::size_t col) const
    requires(Ndim == 2)
  {
    const char* element = static_cast<const char*>(view_.buf) +
                          static_cast<Py_ssize_t>(row) * view_.strides[0] +
                          static_cast<Py_ssize_t>(col) * view_.strides[1];
    T value;
    std::memcpy(&value, element, sizeof(T));
    return value;
  }

  // Takes the array's buffer again, checked as `array_arg` checks it.
  PyResult<void> retake(std::string_view arg);

  // Wraps a filled buffer; used by `array_arg`.
  explicit ArrayView(const Py_buffer& view) : view_(view), held_(true) {}

 private:
  Py_buffer view_;
  bool held_;
};

// numpy.ndarray, imported once.
PyResult<PyObject*> ndarray_type();

// Takes `object` as a NumPy array of element type T with exactly `Ndim`
// dimensions; anything else (another object, dtype, byte order or number of
// dimensions) is TypeError "argument '<arg>': '<type>' object cannot be cast
// as 'ndarray'". Its values are read in place: a non-empty array whose data
// is not aligned to T is ValueError (`not_aligned_err`). Nothing is copied;
// the rest of the layout is left to the caller to check.
template <typename T, int Ndim>
PyResult<ArrayView<T, Ndim>> array_arg(PyObject* object, std::string_view arg);

// As `array_arg`, for a caller that reads every value through `at` when the
// view is not both C-contiguous and aligned: any alignment is taken.
template <typename T, int Ndim>
PyResult<ArrayView<T, Ndim>> any_layout_array_arg(PyObject* object, std::string_view arg);

// Takes a converted argument's array again (a view, or an optional view that
// holds one); any other converted value is left as it is.
template <typename T, int Ndim>
PyResult<void> retake_array(ArrayView<T, Ndim>& view, std::string_view arg) {
  return view.retake(arg);
}
template <typename T, int Ndim>
PyResult<void> retake_array(std::optional<ArrayView<T, Ndim>>& view, std::string_view arg) {
  return view ? view->retake(arg) : PyResult<void>();
}
template <typename Other>
PyResult<void> retake_array(Other&, std::string_view) {
  return {};
}

// As `array_arg`, then refuses a layout that is not C-contiguous with
// `not_contiguous_err(arg)`.
template <typename T, int Ndim>
PyResult<ArrayView<T, Ndim>> contiguous_array_arg(PyObject* object, std::string_view arg) {
  ASSIGN_OR_RETURN(auto view, (array_arg<T, Ndim>(object, arg)));
  if (!view.c_contiguous()) return base::fail(not_contiguous_err(arg));
  return view;
}

// Query values must be finite and of magnitude below 1e16 (compared in single
// precision); the first that is not is ValueError "invalid query value at
// query {}, coord {}: {} (must be finite and |value| < 1e16)".
PyResult<void> validate_queries(const float* values, std::size_t count, std::size_t dim);

// Copies a float32 matrix into one list per row; an array without rows gives
// no rows whatever its layout, one that is not C-contiguous is refused with
// `not_contiguous_err("embeddings")`.
PyResult<std::vector<std::vector<float>>> embeddings_from_array(const ArrayView<float, 2>& array);

namespace detail {
// Native bytes that a result array takes over.
struct OwnedBytes {
  virtual ~OwnedBytes() = default;
  virtual void* data() = 0;
  virtual std::size_t byte_size() const = 0;
};

// Wraps `owner`'s bytes as a NumPy array of `dtype_name` ("float32", "int64",
// "uint64", "uint8") and the given shape; the array keeps `owner` alive.
PyResult<PyRef> adopt_bytes(std::unique_ptr<OwnedBytes> owner, const char* dtype_name,
                            const Py_ssize_t* shape, int ndim);

template <typename T>
struct OwnedVector final : OwnedBytes {
  explicit OwnedVector(std::vector<T>&& v) : values(std::move(v)) {}
  void* data() override { return values.data(); }
  std::size_t byte_size() const override { return values.size() * sizeof(T); }
  std::vector<T> values;
};

template <typename T>
constexpr const char* dtype_name() {
  if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "uint64";
  } else {
    static_assert(std::is_same_v<T, std::uint8_t>);
    return "uint8";
  }
}
}  // namespace detail

// A new writable, C-contiguous NumPy array of the given shape that takes over
// `values` without copying them. A shape that `values` does not fill exactly
// raises `shape_err`.
template <typename T, std::size_t Ndim>
PyResult<PyRef> adopt_array(std::vector<T>&& values, const std::array<std::size_t, Ndim>& shape) {
  std::array<Py_ssize_t, Ndim> dims;
  std::size_t expected = 1;
  for (std::size_t i = 0; i < Ndim; ++i) {
    dims[i] = static_cast<Py_ssize_t>(shape[i]);
    expected *= shape[i];
  }
  if (expected != values.size()) {
    std::string description = std::to_string(values.size()) + " elements do not fill shape (";
    for (std::size_t i = 0; i < Ndim; ++i) {
      if (i > 0) description += ", ";
      description += std::to_string(shape[i]);
    }
    if (Ndim == 1) description += ",";
    description += ")";
    return base::fail(shape_err(description));
  }
  return detail::adopt_bytes(std::make_unique<detail::OwnedVector<T>>(std::move(values)),
                             detail::dtype_name<T>(), dims.data(), static_cast<int>(Ndim));
}

}  // namespace spindrel_py
