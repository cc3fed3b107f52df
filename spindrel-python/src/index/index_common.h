// What the two quantized index classes share: the intake of
// query batches, the text form and the mapping of library failures.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"
#include "spindrel/src/error.h"

namespace spindrel_py::index {

// Checks a query batch against an index: layout (when it has rows and
// columns), width against a committed dimension ("query dim {} does not match
// index dim {}"), then the values.
PyResult<void> check_queries(const ArrayView<float, 2>& queries, std::optional<std::size_t> dim);

// "spindrel.<Class>(dim=<dim or None>, bit_width=<b>, n_vectors=<n>)".
PyResult<PyRef> index_repr(std::string_view class_name, std::optional<std::size_t> dim,
                           std::size_t bit_width, std::size_t n_vectors);

// An int, or None for an absent value.
PyObject* optional_size(std::optional<std::size_t> value);

// Index file failures: OSError whose only argument is the failure's text; an
// operating-system error reads "<description> (os error <errno>)".
Raised raise_file_error(const spindrel::error::IoError& error);

}  // namespace spindrel_py::index
