// The boundary that C++ exceptions may not cross: every entry point from the
// interpreter runs its body through `guarded`, which turns anything thrown
// into a Python exception instead of unwinding into the interpreter.
#pragma once

#include <cfenv>
#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <type_traits>

#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

// Raises the binding layer's panic exception: RuntimeError "internal error: {}".
void raise_panic(const char* what);

// An entry point's body in progress on this thread. While one is, the long
// waits of the native code (lock retries, network transfers) on the main
// thread run Python's signal handlers now and then, as the interpreter does
// between bytecodes, and stop once a handler raises (Ctrl-C's
// KeyboardInterrupt): the exception is kept for the entry point to raise, in
// place of whatever the stopped wait made of it.
class CallInProgress {
 public:
  CallInProgress();
  CallInProgress(const CallInProgress&) = delete;
  CallInProgress& operator=(const CallInProgress&) = delete;
  ~CallInProgress();
  // True, with the exception set, when a handler raised during the body.
  bool raise_kept() const;
};

// The native waits' check (installed with the module): whether a signal
// handler raised during this thread's call in progress, or an interrupt
// raised elsewhere in it waits to be raised (see note_other_interrupt).
bool signal_handler_raised();

// The pause between two attempts of a native wait. A call that keeps the
// interpreter lock lets it go for the pause: the thread holding what the call
// waits for (a writer's store lock) may be one of this process's, which
// needs the lock to let go.
void pause_letting_threads_run(std::chrono::nanoseconds interval);

// Marks an interrupt that a call keeps for itself (one a graph's embedder
// raised) as waiting on this thread, or no longer: the waits stop for it too.
void note_other_interrupt(bool waiting);

// Runs the scope in the default floating-point environment (round to
// nearest, no flush to zero, exceptions masked) and gives the host's back
// afterwards. What the module stores must not depend on the host's: under
// upward rounding the rotation, the codes and the numbers parsed from JSON
// would differ from every other process's, and the rotation is cached for
// the process by whichever call builds it first.
class DefaultFloatingPoint {
 public:
  DefaultFloatingPoint() {
    std::fegetenv(&host_);
    std::fesetenv(FE_DFL_ENV);
  }
  DefaultFloatingPoint(const DefaultFloatingPoint&) = delete;
  DefaultFloatingPoint& operator=(const DefaultFloatingPoint&) = delete;
  ~DefaultFloatingPoint() { std::fesetenv(&host_); }

 private:
  std::fenv_t host_;
};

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
  const CallInProgress call;
  const DefaultFloatingPoint floating_point;
  Result result = kFailed;
  try {
    result = body();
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
  if (call.raise_kept()) {
    if constexpr (std::is_pointer_v<Result>) Py_XDECREF(result);
    return kFailed;
  }
  return result;
}

}  // namespace spindrel_py
