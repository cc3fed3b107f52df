/*
 * Fills Python modules and creates type objects. A function is wrapped first and then goes through
 * register_object, which lists the name in `__all__` before it sets the attribute. A type is built
 * from its spec once and afterwards served from the caller's cell. Failures return with the Python
 * exception still pending, for the caller to pass on.
 */
#include "spindrel-python/src/binding/registry.h"

namespace spindrel_py {
namespace {

int append_to_all(PyObject* module, const char* name) {
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means a first registration; another error is passed on with its
    // exception pending.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    return -1;
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text) return -1;
  return PyList_Append(all.get(), text.get());
}

}  // namespace

int register_object(PyObject* module, const char* name, PyObject* object) {
  if (append_to_all(module, name) < 0) return -1;
  return PyObject_SetAttrString(module, name, object);
}

int register_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  // The function object keeps the pointer `def`, so the entry must outlive it.
  PyRef function(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return -1;
  return register_object(module, def->ml_name, function.get());
}

PyResult<PyObject*> class_type(PyObject*& cell, PyType_Spec& spec) {
  if (cell != nullptr) return cell;
  PyRef type(PyType_FromSpec(&spec));
  if (!type) return base::fail(Raised{});
  // Setting the bare name again also makes it the type's internal name, which
  // its text form and the interpreter's messages show.
  PyRef name(PyObject_GetAttrString(type.get(), "__name__"));
  if (!name || PyObject_SetAttrString(type.get(), "__name__", name.get()) < 0) {
    return base::fail(Raised{});
  }
  // Filled only once the rename has worked: a failed attempt drops the type, and the next call
  // starts again.
  cell = type.release();
  return cell;
}

PyResult<PyObject*> class_type(PyObject*& cell, PyType_Spec& spec, PyMethodDef* (*methods)()) {
  if (cell != nullptr) return cell;
  for (PyType_Slot* slot = spec.slots; slot->slot != 0; ++slot) {
    if (slot->slot == Py_tp_methods) slot->pfunc = methods();
  }
  return class_type(cell, spec);
}

}  // namespace spindrel_py
