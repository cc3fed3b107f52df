// Access rules of the Python objects that own native state: a borrow flag
// (any number of readers or one writer, checked, never waited for) and, for
// objects that must stay on one thread, the binding to the creating thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

// Per-object borrow state. Only touched with the interpreter lock held, so it
// needs no atomics; it catches re-entrant use (a callback or `__index__` that
// calls back into the same object) and use from a thread that runs while the
// lock is released around native work.
class BorrowFlag {
 public:
  bool shared_free() const { return state_ >= 0; }
  bool exclusive_free() const { return state_ == 0; }

 private:
  friend class SharedBorrow;
  friend class ExclusiveBorrow;
  // > 0: that many readers; -1: one writer.
  std::int64_t state_ = 0;
};

// Read access for the guard's lifetime. Refused with RuntimeError
// "Already mutably borrowed" while a writer holds the object.
class SharedBorrow {
 public:
  static PyResult<SharedBorrow> take(BorrowFlag& flag);
  SharedBorrow(SharedBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (flag_ != nullptr) --flag_->state_;
  }

 private:
  explicit SharedBorrow(BorrowFlag* flag) : flag_(flag) {}
  BorrowFlag* flag_;
};

// Write access for the guard's lifetime. Refused with RuntimeError
// "Already borrowed" while anyone else holds the object.
class ExclusiveBorrow {
 public:
  static PyResult<ExclusiveBorrow> take(BorrowFlag& flag);
  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->state_ = 0;
  }

 private:
  explicit ExclusiveBorrow(BorrowFlag* flag) : flag_(flag) {}
  BorrowFlag* flag_;
};

// Binds an object to the thread that created it. Objects whose native part
// must not move between threads (it holds no locks of its own) check every
// method call and their release.
class ThreadBinding {
 public:
  ThreadBinding() : owner_(current_thread_token()) {}

  bool on_owner_thread() const { return current_thread_token() == owner_; }

  // Fails with the panic exception "<type_name> is unsendable, but sent to
  // another thread" when called from another thread; `type_name` is the
  // internal name such as "_spindrel::PyCoreEngine".
  PyResult<void> check(std::string_view type_name) const;

  // For the release of the object: true on the owning thread, where the
  // native part may be destroyed. Elsewhere it reports an unraisable
  // RuntimeError "<type_name> is unsendable, but is being dropped on another
  // thread" and returns false: the native part must then be leaked, since
  // destroying it here could race with the owning thread.
  bool may_drop(std::string_view type_name) const;

 private:
  // Unique to one thread for the life of the process. The interpreter's
  // thread ident is not: a thread started after the owner ended often gets
  // the owner's ident back, and would pass for it.
  static std::uint64_t current_thread_token();

  std::uint64_t owner_;
};

// The way into a thread-bound object's native part (one holding `thread` and
// `borrow`) for a method that changes it: another thread is refused first
// (the panic naming `type_name`), then any other borrow.
template <typename Native>
PyResult<ExclusiveBorrow> take_exclusive(Native& native, std::string_view type_name) {
  RETURN_IF_ERROR(native.thread.check(type_name));
  return ExclusiveBorrow::take(native.borrow);
}

// The same for a method that only reads: refused while a writer holds it.
template <typename Native>
PyResult<SharedBorrow> take_shared(Native& native, std::string_view type_name) {
  RETURN_IF_ERROR(native.thread.check(type_name));
  return SharedBorrow::take(native.borrow);
}

}  // namespace spindrel_py
