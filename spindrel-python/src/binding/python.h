// The interpreter's stable ABI, and an owning reference to a Python object.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "mirldb-core/src/vector/gpu.h"

// Outside the stable ABI, but exported by every interpreter since 3.4.
extern "C" int PyGILState_Check(void);

namespace spindrel_py {

// The thread state this thread gave up (ReleaseGil) and has not taken back,
// or null.
inline thread_local PyThreadState* released_thread_state = nullptr;

// Whether this thread holds the interpreter lock. Cleanups that give Python
// objects back check it: a thread the interpreter ends at shutdown unwinds
// through them without the lock, and then leaves the objects be. A thread
// that let the lock go itself does not hold it, whatever the interpreter
// says: once any subinterpreter exists, its check answers yes on every
// thread.
inline bool holds_interpreter_lock() {
  return released_thread_state == nullptr && PyGILState_Check() != 0;
}

// Owns one strong reference. Not thread-safe: used with the interpreter lock held.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null, as returned by a failed API call).
  explicit PyRef(PyObject* owned) : object_(owned) {}
  static PyRef borrow(PyObject* borrowed) { return PyRef(Py_XNewRef(borrowed)); }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~PyRef() {
    if (object_ != nullptr && holds_interpreter_lock()) Py_DECREF(object_);
  }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// Native work in progress with the interpreter lock let go, counted so that
// the interpreter's exit can wait for it: the C library's exit that follows
// tears down the worker pool and the other libraries' state under any thread
// still using them (a daemon thread inside a call), which then crashes.
class NativeWork {
 public:
  static void enter() {
    ++depth_;
    in_flight_.fetch_add(1, std::memory_order_acq_rel);
  }
  static void leave() {
    --depth_;
    in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  }
  // This thread stops for good: its work no longer counts.
  static void abandon() {
    in_flight_.fetch_sub(std::exchange(depth_, 0), std::memory_order_acq_rel);
  }
  // In a forked child only the forking thread goes on: others' work is not there.
  static void after_fork_in_child() {
    in_flight_.store(depth_, std::memory_order_release);
    exiting_.store(false, std::memory_order_release);
  }
  // True while the exit waits: long waits (locks, the network) end at once.
  static bool exiting() { return exiting_.load(std::memory_order_acquire); }
  // Run by the interpreter's exit, after the last Python code: waits until no
  // thread is inside native work. Those leaving it stop for good as they take
  // the interpreter lock back.
  static void wait_at_exit() {
    exiting_.store(true, std::memory_order_release);
    while (in_flight_.load(std::memory_order_acquire) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An embedding program may start the interpreter again.
    exiting_.store(false, std::memory_order_release);
  }

 private:
  static inline std::atomic<int> in_flight_{0};
  static inline std::atomic<bool> exiting_{false};
  static inline thread_local int depth_ = 0;
};

// Runs `call`, which takes the interpreter lock back or runs Python code
// (which takes it back by itself now and then). While the interpreter shuts
// down it ends any other thread that takes the lock by unwinding its stack,
// which the native frames between here and the interpreter cannot let
// through: the process would abort, or their cleanups run without the lock.
// Such a thread (a daemon thread inside a call) waits here for the process
// to end instead; nothing waits for it. `call` should hold the Python call
// alone, so that nothing of the caller's is unwound before it gets here.
[[noreturn]] inline void park_until_the_process_ends() {
  NativeWork::abandon();
  for (;;) ::pause();
}

template <typename Call>
auto run_or_park_at_shutdown(Call&& call) noexcept {
  try {
    return call();
  } catch (...) {
    // Nothing else unwinds out of the interpreter's C functions.
    park_until_the_process_ends();
  }
}

// Lets other Python threads run while native work that touches no Python
// object is in progress. The environment switches that such work reads are
// taken first, while the lock still orders them after Python's own writes to
// os.environ.
class ReleaseGil {
 public:
  // Counted while the lock is still held: see HoldGil.
  ReleaseGil()
      : state_((NativeWork::enter(), mirldb::vector::refresh_gpu_scan_switch(),
                PyEval_SaveThread())),
        outer_(std::exchange(released_thread_state, state_)) {}
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;
  ~ReleaseGil() {
    NativeWork::leave();
    run_or_park_at_shutdown([this] { PyEval_RestoreThread(state_); });
    released_thread_state = outer_;
  }

  // The thread state this thread gave up and has not taken back, or null
  // when it holds the lock. Native code called back into Python takes the
  // lock with this one: the interpreter's own per-thread state would be the
  // main interpreter's, wrong in a subinterpreter and a deadlock when the
  // thread holds the lock under another state.
  static PyThreadState* released() { return released_thread_state; }
  static void set_released(PyThreadState* state) { released_thread_state = state; }

 private:
  PyThreadState* state_;
  PyThreadState* outer_;
};

// Holds the interpreter lock for its lifetime: a thread that holds it keeps
// it, one that released it (a method around its native work) takes it back
// with the state it gave up and gives it up again at the end.
class HoldGil {
 public:
  // Python code run meanwhile is no native work: the exit does not wait for
  // it (it may wait for anything). A thread counts itself while it still
  // holds the lock, before native work, so the exit, which takes the lock
  // last, never misses one; leaving the count needs no lock.
  HoldGil() : taken_(ReleaseGil::released()) {
    if (taken_ == nullptr) return;
    run_or_park_at_shutdown([this] { PyEval_RestoreThread(taken_); });
    NativeWork::leave();
    ReleaseGil::set_released(nullptr);
  }
  HoldGil(const HoldGil&) = delete;
  HoldGil& operator=(const HoldGil&) = delete;
  ~HoldGil() {
    if (taken_ == nullptr) return;
    // Unwound by the interpreter at shutdown, the thread holds no lock.
    if (holds_interpreter_lock()) {
      NativeWork::enter();
      PyEval_SaveThread();
    }
    ReleaseGil::set_released(taken_);
  }

 private:
  PyThreadState* taken_;
};

}  // namespace spindrel_py
