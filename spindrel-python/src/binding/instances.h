// Instances of the classes whose object is the header and one pointer to a
// native part it owns (`Object::native`): made by `new_instance`, and by
// `open_instance` for the classes opened on a store from JSON options;
// released by the class's own dealloc, which settles the native part and
// then calls `free_instance`.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "mirldb-core/src/types.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/json_bridge.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

namespace detail {
// Set by new_instance just before it allocates on this thread.
inline thread_local bool making_instance = false;
}  // namespace detail

// The allocation slot (`Py_tp_alloc`) of those classes: it allocates only for
// new_instance. A `__new__` assigned to such a class from Python reaches
// object.__new__, whose instance would have no native part for its methods
// to use. The flag is taken at once, so that code a collection runs during
// the allocation cannot make one either.
inline PyObject* instance_alloc(PyTypeObject* type, Py_ssize_t items) {
  if (!std::exchange(detail::making_instance, false)) {
    PyRef name(PyType_GetName(type));
    if (name) PyErr_Format(PyExc_TypeError, "cannot create '%U' instances this way", name.get());
    return nullptr;
  }
  return PyType_GenericAlloc(type, items);
}

// A new instance of `type` (a class whose objects are `Object`) owning
// `native`; null with MemoryError set, and `native` destroyed, when the
// object cannot be allocated.
template <typename Object, typename Native>
PyObject* new_instance(PyTypeObject* type, std::unique_ptr<Native> native) {
  static_assert(std::is_same_v<decltype(Object::native), Native*>);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  detail::making_instance = true;
  PyObject* self = alloc(type, 0);
  detail::making_instance = false;
  if (self == nullptr) return nullptr;
  reinterpret_cast<Object*>(self)->native = native.release();
  return self;
}

// The last step of a dealloc, once the native part is dealt with: frees the
// object and drops the reference that an instance of a heap type holds to it.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// The static method `open(options_json)` of a class over a store: reads the
// open options, opens the store with `open` (its error raises as the core
// error's exception) and wraps the result, as `Native`, in a new instance
// of the class `class_type` gives.
template <typename Object, typename Native, typename Opened>
PyObject* open_instance(PyObject* args, PyObject* kwargs, PyResult<PyObject*> (*class_type)(),
                        mirldb::CoreResult<Opened> (*open)(const mirldb::CoreOpenOptions&)) {
  return guarded([&]() -> PyObject* {
    static const Signature signature("open", {{"options_json"}});
    auto bound = signature.bind(args, kwargs);
    if (!bound) return nullptr;
    auto options = native_from_json<mirldb::CoreOpenOptions>((*bound)[0], "options_json");
    if (!options) return nullptr;
    auto type_object = class_type();
    if (!type_object) return nullptr;
    auto opened = open(*options);
    if (!opened) return failed(native_core_error_to_py(opened.error()));
    return new_instance<Object>(reinterpret_cast<PyTypeObject*>(*type_object),
                                std::make_unique<Native>(std::move(*opened)));
  });
}

}  // namespace spindrel_py
