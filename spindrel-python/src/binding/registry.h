// Registration of module members: every registered name is appended to the
// module's `__all__` (created on first use) and then set as an attribute.
#pragma once

#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {

// Appends `name` to `module.__all__` and sets `module.<name>` to `object`.
// Steals nothing. Returns 0, or -1 with an exception set (TypeError when
// `__all__` exists and is not a list).
int register_object(PyObject* module, const char* name, PyObject* object);

// Makes a built-in function from `def` bound to `module` and registers it.
int register_function(PyObject* module, PyMethodDef* def);

// A class's type object, created from its PyType_Spec on first use and cached
// in `cell` for the rest of the process. Classes carry bare names: the type is
// created as "builtins.<Name>" and then renamed "<Name>", so that its name,
// text form and messages are bare while `__module__` exists (a type name
// without a dot leaves the type without `__module__` and makes its creation
// warn, which fails the import under `-W error`).
PyResult<PyObject*> class_type(PyObject*& cell, PyType_Spec& spec);
// As above, for a class whose method table is built at run time: `methods`
// fills the PyType_Spec's Py_tp_methods slot before the type is created.
PyResult<PyObject*> class_type(PyObject*& cell, PyType_Spec& spec, PyMethodDef* (*methods)());

// `Function` called with a copy of its keyword arguments. A caller may pass a
// dict that Python code can still reach (operator.methodcaller passes its
// own), and converting one argument can run Python code (`__index__`,
// `__float__`): emptying that dict from there would free the other arguments
// while they are bound, and their text while it is read.
template <auto Function>
struct KeywordsCopied;
template <typename Self, PyObject* (*Function)(Self, PyObject*, PyObject*)>
struct KeywordsCopied<Function> {
  static PyObject* call(Self self, PyObject* args, PyObject* kwargs) {
    if (kwargs == nullptr) return Function(self, args, nullptr);
    PyRef copy(PyDict_Copy(kwargs));
    if (!copy) return nullptr;
    return Function(self, args, copy.get());
  }
};

// A method table entry that takes positional and keyword arguments.
template <auto Function>
PyCFunction with_keywords() {
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(&KeywordsCopied<Function>::call));
}
inline constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// A type's Py_tp_new slot, called as methods are (see KeywordsCopied).
template <auto Construct>
void* new_slot() {
  return reinterpret_cast<void*>(&KeywordsCopied<Construct>::call);
}

// A module function (for `with_keywords`) from a body that binds `(args,
// kwargs)` and builds its value; a failed body has already raised.
template <PyResult<PyRef> (*Body)(PyObject*, PyObject*)>
PyObject* function_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto result = Body(args, kwargs);
    if (!result) return nullptr;
    return result->release();
  });
}

}  // namespace spindrel_py
