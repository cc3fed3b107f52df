#include "spindrel-python/src/binding/guard.h"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace spindrel_py {

namespace {

// How deep in entry points this thread is, and the exception a signal
// handler raised during them (strong references, or null).
thread_local int call_depth = 0;
thread_local PyObject* kept_type = nullptr;
thread_local PyObject* kept_value = nullptr;
thread_local PyObject* kept_traceback = nullptr;
// Handlers run at most this often: a transfer asks on every step.
constexpr std::chrono::milliseconds kCheckInterval{20};
thread_local std::chrono::steady_clock::time_point next_check{};
thread_local bool other_interrupt = false;

// Only the main thread runs Python's signal handlers; on Linux its id is the
// process id (also in a fork's child, whose main thread is the forking one).
bool on_main_thread() { return ::gettid() == ::getpid(); }

}  // namespace

void raise_panic(const char* what) {
  PyErr_Format(PyExc_RuntimeError, "internal error: %s", what);
}

CallInProgress::CallInProgress() { ++call_depth; }

CallInProgress::~CallInProgress() { --call_depth; }

bool CallInProgress::raise_kept() const {
  if (kept_type == nullptr) return false;
  PyErr_Restore(kept_type, kept_value, kept_traceback);
  kept_type = kept_value = kept_traceback = nullptr;
  return true;
}

bool signal_handler_raised() {
  // Outside a call (a release, a worker of the pool) nothing would raise it.
  if (call_depth == 0) return false;
  if (kept_type != nullptr || other_interrupt || NativeWork::exiting()) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check) return false;
  next_check = now + kCheckInterval;
  if (!on_main_thread()) return false;
  // Taking the interpreter lock back may wait on a thread that waits for a
  // lock file this one holds (an appender behind a pull): such a wait lets
  // the interpreter lock go between its attempts (pause_letting_threads_run).
  if (!holds_interpreter_lock() && ReleaseGil::released() == nullptr) return false;
  const HoldGil hold;
  if (PyErr_CheckSignals() == 0) return false;
  PyErr_Fetch(&kept_type, &kept_value, &kept_traceback);
  return kept_type != nullptr;
}

void note_other_interrupt(bool waiting) { other_interrupt = waiting; }

void pause_letting_threads_run(std::chrono::nanoseconds interval) {
  if (!holds_interpreter_lock()) {
    std::this_thread::sleep_for(interval);
    return;
  }
  const ReleaseGil unlocked;
  std::this_thread::sleep_for(interval);
}

}  // namespace spindrel_py
