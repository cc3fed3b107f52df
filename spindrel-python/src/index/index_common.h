// What the two quantized index classes share outside their object layout:
// the intake of searches, result arrays, the text form and the mapping of
// library failures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"
#include "spindrel-python/src/binding/registry.h"
#include "spindrel/src/error.h"

namespace spindrel_py::index {

// The values of a C-contiguous array in row-major order.
template <typename T, int Ndim>
std::span<const T> span_of(const ArrayView<T, Ndim>& array) {
  return std::span<const T>(array.data(), array.size());
}

// What every search takes: `queries`, `k` and a keyword-only filter of one
// element type (absent or None is no filter). Layouts are left to the
// caller, which checks them after the queries.
template <typename Filter>
struct SearchArgs {
  ArrayView<float, 2> queries;
  std::uint64_t k;
  std::optional<ArrayView<Filter, 1>> filter;
};

// Converts the bound (queries, k, filter) in order, naming the filter
// `filter_name` in its errors.
template <typename Filter>
PyResult<SearchArgs<Filter>> search_args(const std::vector<PyObject*>& bound,
                                         std::string_view filter_name) {
  ASSIGN_OR_RETURN(auto queries, (array_arg<float, 2>(bound[0], "queries")));
  ASSIGN_OR_RETURN(std::uint64_t k, to_u64(bound[1], "k"));
  std::optional<ArrayView<Filter, 1>> filter;
  if (bound[2] != nullptr && bound[2] != Py_None) {
    ASSIGN_OR_RETURN(auto view, (array_arg<Filter, 1>(bound[2], filter_name)));
    filter.emplace(std::move(view));
  }
  // `k`'s conversion may have resized the queries (see ArrayView).
  RETURN_IF_ERROR(queries.retake("queries"));
  return SearchArgs<Filter>{std::move(queries), k, std::move(filter)};
}

// Checks a query batch against an index: layout (when it has rows and
// columns), width against a committed dimension ("query dim {} does not match
// index dim {}"), then the values.
PyResult<void> check_queries(const ArrayView<float, 2>& queries, std::optional<std::size_t> dim);

// A tuple of two new arrays that take over `first` and `second` with the
// given shapes, as searches and row exports return them.
template <typename First, std::size_t FirstNdim, typename Second, std::size_t SecondNdim>
PyObject* array_pair(std::vector<First>&& first,
                     const std::array<std::size_t, FirstNdim>& first_shape,
                     std::vector<Second>&& second,
                     const std::array<std::size_t, SecondNdim>& second_shape) {
  auto first_array = adopt_array(std::move(first), first_shape);
  if (!first_array) return nullptr;
  auto second_array = adopt_array(std::move(second), second_shape);
  if (!second_array) return nullptr;
  return PyTuple_Pack(2, first_array->get(), second_array->get());
}

// Search results as (scores, rows), both of shape (nq, k).
template <typename Row>
PyObject* search_result(std::vector<float>&& scores, std::vector<Row>&& rows, std::size_t nq,
                        std::size_t k) {
  const std::array<std::size_t, 2> shape{nq, k};
  return array_pair(std::move(scores), shape, std::move(rows), shape);
}

// "spindrel.<Class>(dim=<dim or None>, bit_width=<b>, n_vectors=<n>)".
PyResult<PyRef> index_repr(std::string_view class_name, std::optional<std::size_t> dim,
                           std::size_t bit_width, std::size_t n_vectors);

// An int, or None for an absent value.
PyObject* optional_size(std::optional<std::size_t> value);

// Index file failures: OSError whose only argument is the failure's text; an
// operating-system error reads "<description> (os error <errno>)".
Raised raise_file_error(const spindrel::error::IoError& error);

}  // namespace spindrel_py::index
