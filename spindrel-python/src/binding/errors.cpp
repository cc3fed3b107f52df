/*
 * Builds the Python exceptions that report the binding layer's failures. The helpers put together
 * a message and pass it to raise, which sets the exception and returns an empty marker; the error
 * itself lives in the interpreter's error indicator, so the interpreter lock must be held.
 * type_qualname and str_of supply text for such messages and clear their own failures, falling
 * back to a placeholder.
 */
#include "spindrel-python/src/binding/errors.h"

#include <string>

namespace spindrel_py {

Raised raise(PyObject* type, std::string_view text) {
  PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return {};  // the decoding error stays set
  // Set as the value itself (never a tuple), so the exception gets exactly
  // one argument; KeyError in particular must not unpack it.
  PyRef args(PyTuple_Pack(1, message.get()));
  if (!args) return {};
  // Calling the type makes the instance up front, with the text as its sole argument, and
  // PyErr_SetObject then uses it as it stands. If the call fails, its own exception is left set,
  // so the returned marker still holds true.
  PyRef exception(PyObject_Call(type, args.get(), nullptr));
  if (!exception) return {};
  PyErr_SetObject(type, exception.get());
  return {};
}

Raised native_core_error_to_py(const mirldb::CoreError& error) {
  // The initial value also covers a code outside the listed cases, so the type is never null at
  // the raise.
  PyObject* type = PyExc_RuntimeError;
  switch (error.code) {
    case mirldb::CoreErrorCode::InvalidArgument:
    case mirldb::CoreErrorCode::PlanStale:
      type = PyExc_ValueError;
      break;
    case mirldb::CoreErrorCode::NotFound:
      type = PyExc_KeyError;
      break;
    case mirldb::CoreErrorCode::CorruptStore:
    case mirldb::CoreErrorCode::Unsupported:
    case mirldb::CoreErrorCode::Internal:
      type = PyExc_RuntimeError;
      break;
  }
  return raise(type, error.to_string());
}

Raised not_contiguous_err(std::string_view name) {
  std::string text(name);
  text += "; must be C-contiguous; call np.ascontiguousarray(...) first";
  return raise(PyExc_ValueError, text);
}

Raised not_aligned_err(std::string_view arg) {
  std::string text = "argument '";
  text += arg;
  text +=
      "': array data is not aligned to its element size; pass a copy "
      "(np.require(a, requirements=\"CA\")) instead";
  return raise(PyExc_ValueError, text);
}

Raised shape_err(std::string_view description) {
  std::string text = "internal error: malformed search result shape: ";
  text += description;
  return raise(PyExc_RuntimeError, text);
}

std::string type_qualname(PyTypeObject* type) {
  PyRef name(PyType_GetQualName(type));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::string str_of(PyObject* object) {
  PyRef text(PyObject_Str(object));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
      return std::string(utf8, static_cast<std::size_t>(size));
    }
  }
  // Reached when str() raised or its text has no UTF-8 form, such as a lone surrogate. The clear
  // drops whatever is pending, so a caller holding an exception must fetch it first, as
  // name_argument_in_type_error does.
  PyErr_Clear();
  return "<unprintable>";
}

Raised cast_error(std::string_view arg, PyObject* given, std::string_view expected) {
  std::string text = "argument '";
  text += arg;
  text += "': '";
  text += type_qualname(Py_TYPE(given));
  text += "' object cannot be cast as '";
  text += expected;
  text += "'";
  return raise(PyExc_TypeError, text);
}

Raised name_argument_in_type_error(std::string_view arg) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return {};
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching takes over the three references and leaves nothing pending, which str_of needs
  // because it may run a Python __str__. Normalizing makes the value a real instance that can
  // carry a traceback and serve as a cause.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef original_type(type);
  PyRef original(value);
  PyRef original_traceback(traceback);
  if (original && original_traceback) {
    PyException_SetTraceback(original.get(), original_traceback.get());
  }
  std::string text = "argument '";
  text += arg;
  text += "': ";
  text += original ? str_of(original.get()) : std::string();
  // For arg "k" and an original text "bad type" this raises "argument 'k': bad type". The new
  // exception is fetched again below because the cause has to be attached to its instance, then
  // restored so that it is pending on return.
  raise(PyExc_TypeError, text);
  if (original) {
    PyObject* new_type = nullptr;
    PyObject* new_value = nullptr;
    PyObject* new_traceback = nullptr;
    PyErr_Fetch(&new_type, &new_value, &new_traceback);
    PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
    if (new_value != nullptr) {
      // SetCause steals the reference it is given.
      PyException_SetCause(new_value, original.release());
    }
    PyErr_Restore(new_type, new_value, new_traceback);
  }
  return {};
}

PyObject* panic_exception_type() {
  // Created under the interpreter lock on first use and kept for the life of
  // the process.
  static PyObject* type = nullptr;
  // A failed creation leaves the pointer null with an exception set, so the next call tries again
  // and callers must check for null.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "_spindrel.PanicException",
        "A native invariant was broken, such as a thread-bound object used from another thread.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

Raised raise_sent_to_other_thread(std::string_view type_name) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return {};
  std::string text(type_name);
  text += " is unsendable, but sent to another thread";
  return raise(type, text);
}

}  // namespace spindrel_py
