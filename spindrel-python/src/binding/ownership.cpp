/*
 * Guards native objects against conflicting use: borrows are recorded in a flag, and a thread
 * binding checks the calling thread against the owner. Refusals become Python exceptions, except
 * in may_drop, which only reports them.
 */
#include "spindrel-python/src/binding/ownership.h"

#include <atomic>
#include <string>

namespace spindrel_py {

PyResult<SharedBorrow> SharedBorrow::take(BorrowFlag& flag) {
  if (!flag.shared_free()) return base::fail(raise(PyExc_RuntimeError, "Already mutably borrowed"));
  ++flag.state_;
  return SharedBorrow(&flag);
}

PyResult<ExclusiveBorrow> ExclusiveBorrow::take(BorrowFlag& flag) {
  if (!flag.exclusive_free()) return base::fail(raise(PyExc_RuntimeError, "Already borrowed"));
  // -1 marks the exclusive borrow, while a shared one adds one to the same field.
  flag.state_ = -1;
  return ExclusiveBorrow(&flag);
}

std::uint64_t ThreadBinding::current_thread_token() {
  static std::atomic<std::uint64_t> next{1};
  // Each thread draws its number once, the first to ask getting 1 and the next 2. Relaxed order is
  // enough because only uniqueness matters.
  thread_local const std::uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

PyResult<void> ThreadBinding::check(std::string_view type_name) const {
  if (on_owner_thread()) return {};
  return base::fail(raise_sent_to_other_thread(type_name));
}

bool ThreadBinding::may_drop(std::string_view type_name) const {
  if (on_owner_thread()) return true;
  // Keep whatever exception the interpreter is handling around the report.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  std::string text(type_name);
  text += " is unsendable, but is being dropped on another thread";
  raise(PyExc_RuntimeError, text);
  // Reports the exception and clears it, so nothing new is pending when the earlier one is
  // restored.
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
  return false;
}

}  // namespace spindrel_py
