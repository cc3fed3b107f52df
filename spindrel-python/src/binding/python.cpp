#include "spindrel-python/src/binding/python.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace spindrel_py {

namespace {

// Threads inside released native work. Entries are counted with the lock
// held, so that they are ordered with the exit hook, which sets `exiting`
// under the lock too.
std::atomic<std::int64_t> in_flight{0};
std::atomic<bool> exiting{false};
std::atomic<unsigned long> exiting_thread{0};

// Released sections this thread is inside: an embedder called back from
// native work may call native work again, and only the outermost section
// may park, or the exit would wait for it forever.
thread_local int depth = 0;

bool must_stay_out() {
  return exiting.load() && PyThread_get_thread_ident() != exiting_thread.load();
}

[[noreturn]] void wait_until_the_process_ends() {
  for (;;) ::pause();
}

// A forked child holds none of its parent's other threads, whatever they
// were doing.
[[maybe_unused]] const int fork_hook =
    ::pthread_atfork(nullptr, nullptr, [] { in_flight.store(0); });

}  // namespace

ReleaseGil::ReleaseGil() {
  mirldb::vector::refresh_gpu_scan_switch();
  if (depth == 0 && must_stay_out()) {
    PyEval_SaveThread();
    wait_until_the_process_ends();
  }
  if (depth++ == 0) in_flight.fetch_add(1);
  state_ = PyEval_SaveThread();
}

ReleaseGil::~ReleaseGil() {
  const bool outermost = --depth == 0;
  if (outermost && must_stay_out()) {
    in_flight.fetch_sub(1);
    wait_until_the_process_ends();
  }
  PyEval_RestoreThread(state_);
  if (outermost) in_flight.fetch_sub(1);
}

void wait_for_native_calls_at_exit() {
  exiting_thread.store(PyThread_get_thread_ident());
  exiting.store(true);
  PyThreadState* state = PyEval_SaveThread();
  while (in_flight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PyEval_RestoreThread(state);
}

}  // namespace spindrel_py
