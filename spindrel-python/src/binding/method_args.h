// The opening every method of a native object shares, written once: bind the
// arguments, enter the object (thread check, borrow), then convert each
// argument in order. That order decides which exception a bad call gets, so
// methods do not spell it out themselves.
#pragma once

#include <cassert>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/arrays.h"
#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

// Binds `args` and `kwargs` to `signature`, then calls `enter()`, then converts
// bound argument i with `convert_i(object, name_i)`, where name_i is the
// parameter's name; converters are functions of the `to_str` shape and come
// in parameter order. Stops at the first failure with its exception set.
//
// The result is (access, value_0, value_1, ...): keep the access (the borrow
// guard) alive for as long as the object is used. Values that view into the
// arguments (a str's text, an array's buffer) live as long as `args` and
// `kwargs`.
template <typename Enter, typename... Convert>
auto take_args(const Signature& signature, PyObject* args, PyObject* kwargs, Enter&& enter,
               Convert... convert)
    -> PyResult<std::tuple<
        typename std::invoke_result_t<Enter>::value_type,
        typename std::invoke_result_t<Convert, PyObject*, std::string_view>::value_type...>> {
  assert(sizeof...(Convert) == signature.size());
  auto bound = signature.bind(args, kwargs);
  if (!bound) return base::fail(Raised{});
  auto access = enter();
  if (!access) return base::fail(Raised{});

  std::tuple<std::optional<
      typename std::invoke_result_t<Convert, PyObject*, std::string_view>::value_type>...>
      values;
  const std::tuple<Convert...> converters{convert...};
  auto convert_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    // `&&` folds left to right and stops at the first failure.
    return ([&] {
      auto value = std::get<I>(converters)((*bound)[I], signature.param_name(I));
      if (!value) return false;
      std::get<I>(values).emplace(std::move(*value));
      return true;
    }() && ...);
  };
  if (!convert_all(std::index_sequence_for<Convert...>{})) return base::fail(Raised{});
  // A conversion may have run Python code that resized or replaced an array
  // converted before it: arrays are taken again, now that nothing else runs.
  auto retake_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (retake_array(*std::get<I>(values), signature.param_name(I)).has_value() && ...);
  };
  if (!retake_all(std::index_sequence_for<Convert...>{})) return base::fail(Raised{});
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple(std::move(*access), std::move(*std::get<I>(values))...);
  }(std::index_sequence_for<Convert...>{});
}

}  // namespace spindrel_py
