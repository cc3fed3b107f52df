// Result-or-error values shared by every library. Each component aliases
// `base::Expected<T, ItsError>` once and propagates failures with the two
// macros below instead of exceptions.
#pragma once

#include <tl/expected.hpp>

#include <utility>

namespace base {

template <typename T, typename E>
using Expected = tl::expected<T, E>;

template <typename E>
using Unexpected = tl::unexpected<E>;

template <typename E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace base

#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)

// Returns the error of `expr` (an Expected<void or T, E>) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                 \
  do {                                                        \
    auto&& base_result_ = (expr);                             \
    if (!base_result_) {                                      \
      return ::tl::unexpected(std::move(base_result_).error()); \
    }                                                         \
  } while (false)

#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)          \
  auto tmp = (expr);                                    \
  if (!tmp) {                                           \
    return ::tl::unexpected(std::move(tmp).error());    \
  }                                                     \
  lhs = std::move(tmp).value()

// `ASSIGN_OR_RETURN(auto x, f());` declares x from the value of f() or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_assign_or_return_, __LINE__), lhs, expr)
