/*
 * Checks a query batch before a search and turns index state and index file failures into Python
 * values or exceptions. Functions that fail leave a Python exception set, so a caller has nothing
 * more to do than return null. The helpers keep no state of their own.
 */
#include "spindrel-python/src/index/index_common.h"

namespace spindrel_py::index {

// The value check reads the floats as one flat run from the data pointer, so a strided array has
// to be refused first. A lazy index passes no dimension and skips the width test; with dimension
// 128, a (3, 64) batch fails naming 64 and 128.
PyResult<void> check_queries(const ArrayView<float, 2>& queries, std::optional<std::size_t> dim) {
  if (!queries.c_contiguous()) return base::fail(not_contiguous_err("queries"));
  if (dim && queries.cols() != *dim) {
    return base::fail(raise(PyExc_ValueError, "query dim " + std::to_string(queries.cols()) +
                                                  " does not match index dim " +
                                                  std::to_string(*dim)));
  }
  return validate_queries(queries.data(), queries.size(), queries.cols());
}

PyResult<PyRef> index_repr(std::string_view class_name, std::optional<std::size_t> dim,
                           std::size_t bit_width, std::size_t n_vectors) {
  std::string text = "spindrel.";
  text += class_name;
  text += "(dim=";
  text += dim ? std::to_string(*dim) : std::string("None");
  text += ", bit_width=" + std::to_string(bit_width);
  text += ", n_vectors=" + std::to_string(n_vectors) + ")";
  PyRef result(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  // Python has already set the exception here, so the empty marker only passes that on.
  if (!result) return base::fail(Raised{});
  return result;
}

PyObject* optional_size(std::optional<std::size_t> value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromSize_t(*value);
}

Raised raise_file_error(const spindrel::error::IoError& error) {
  std::string text = error.message;
  if (error.kind == spindrel::error::IoError::Kind::kOs) {
    text += " (os error " + std::to_string(error.os_error) + ")";
  }
  // OSError with a single argument stays OSError (no errno, no subclass).
  return raise(PyExc_OSError, text);
}

}  // namespace spindrel_py::index
