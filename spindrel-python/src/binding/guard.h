// The boundary that C++ exceptions may not cross: every entry point from the
// interpreter runs its body through `guarded`, which turns anything thrown
// into a Python exception instead of unwinding into the interpreter.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <type_traits>

#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

// Raises the binding layer's panic exception: RuntimeError "internal error: {}".
void raise_panic(const char* what);

// The unwind by which the interpreter ends a thread carries no object: the
// undefined-behaviour checker's null-reference check would flag the handler
// that catches it by name.
template <typename Body>
__attribute__((no_sanitize_undefined)) auto guarded(Body&& body) noexcept -> decltype(body()) {
  using Result = decltype(body());
  static_assert(std::is_pointer_v<Result> || std::is_integral_v<Result>,
                "entry points return an object pointer, a status int or a length");
  constexpr Result kFailed = [] {
    if constexpr (std::is_pointer_v<Result>) {
      return static_cast<Result>(nullptr);
    } else {
      return -1;
    }
  }();
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    // The interpreter ends this thread at shutdown from Python code the
    // body ran: it waits for the process to end (see run_or_park_at_shutdown).
    park_until_the_process_ends();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown native exception");
  }
  return kFailed;
}

}  // namespace spindrel_py
