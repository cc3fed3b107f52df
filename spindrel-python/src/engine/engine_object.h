// What every `CoreEngine` method shares: the object layout, the way into a
// handle (thread check, then borrow), argument helpers specific to the
// engine's methods and the conversion of core results.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/error.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/json_bridge.h"
#include "spindrel-python/src/binding/method_args.h"
#include "spindrel-python/src/binding/ownership.h"
#include "spindrel-python/src/binding/python.h"
#include "spindrel-python/src/binding/registry.h"

namespace spindrel_py::engine {

// The name that thread-binding failures report.
inline constexpr std::string_view kInternalTypeName = "_spindrel::PyCoreEngine";

// The native part of one Python `CoreEngine`. Bound to the creating thread:
// the engine has no locks of its own.
struct EngineNative {
  BorrowFlag borrow;
  ThreadBinding thread;
  mirldb::engine::CoreEngine engine;
};

struct CoreEngineObject {
  PyObject_HEAD
  EngineNative* native;
};

inline EngineNative& native_of(PyObject* self) {
  return *reinterpret_cast<CoreEngineObject*>(self)->native;
}

// The entry of a method that changes the handle: refuses another thread, then
// another borrow on this one.
inline PyResult<ExclusiveBorrow> enter_exclusive(PyObject* self) {
  return take_exclusive(native_of(self), kInternalTypeName);
}

// The entry of a method that only reads the handle.
inline PyResult<SharedBorrow> enter_shared(PyObject* self) {
  return take_shared(native_of(self), kInternalTypeName);
}

// The opening of a method that changes the handle: binds the arguments, enters
// with `enter_exclusive`, converts the arguments (see `take_args`).
template <typename... Convert>
auto exclusive_args(PyObject* self, const Signature& signature, PyObject* args,
                    PyObject* kwargs, Convert... convert) {
  return take_args(signature, args, kwargs, [self] { return enter_exclusive(self); }, convert...);
}

// The same for a method that only reads the handle.
template <typename... Convert>
auto shared_args(PyObject* self, const Signature& signature, PyObject* args, PyObject* kwargs,
                 Convert... convert) {
  return take_args(signature, args, kwargs, [self] { return enter_shared(self); }, convert...);
}

// A flag: True or False, or a NumPy boolean scalar; an int is refused with
// TypeError naming `arg`.
PyResult<bool> to_bool_flag(PyObject* object, std::string_view arg);

// Anything the interpreter converts with float(); failure: TypeError naming `arg`.
PyResult<double> to_double(PyObject* object, std::string_view arg);

// A filter argument as a converter: only its type (None or a str) is checked
// in parameter order; the caller parses its text (`native_optional_value`)
// once the query has passed its own checks.
inline PyResult<PyObject*> filter_arg(PyObject* object, std::string_view arg) {
  RETURN_IF_ERROR(to_optional_str(object, arg));
  return object;
}

// Raises a core error and returns the failure for `return failed(...)`.
inline Raised raise_core(const mirldb::CoreError& error) { return native_core_error_to_py(error); }

// The record of a successful core call as a compact JSON str, or the mapped
// core error.
template <typename V>
PyObject* json_result(mirldb::CoreResult<V>&& result) {
  if (!result) return failed(raise_core(result.error()));
  auto text = native_to_json(*result);
  if (!text) return nullptr;
  return text->release();
}

// None, or the mapped core error.
inline PyObject* none_result(const mirldb::CoreResult<void>& result) {
  if (!result) return failed(raise_core(result.error()));
  Py_RETURN_NONE;
}

// The methods, one group per file; each table ends before the sentinel.
std::span<const PyMethodDef> lifecycle_methods();
std::span<const PyMethodDef> index_methods();
std::span<const PyMethodDef> write_methods();
std::span<const PyMethodDef> ingest_methods();

}  // namespace spindrel_py::engine
