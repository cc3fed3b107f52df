#include "spindrel-python/src/graph/embedder.h"

#include <string_view>
#include <utility>

#include "spindrel-python/src/binding/args.h"

namespace spindrel_py::graph {
namespace {

using mirldb::graph::GraphError;

// The interrupt an embedder raised during this thread's outermost graph
// call (a strong reference, or null), and how deep in graph calls the thread
// is: calls made from inside an embedder leave the interrupt to the
// outermost one. Never released at thread exit: that call takes it.
thread_local PyObject* pending_interrupt = nullptr;
thread_local int graph_call_depth = 0;

// Keeps `value` when it is not an `Exception` and no interrupt is kept yet.
void keep_if_interrupt(PyObject* value, PyObject* traceback) {
  if (value == nullptr || pending_interrupt != nullptr) return;
  if (PyObject_IsInstance(value, PyExc_Exception) == 0) {
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    pending_interrupt = Py_NewRef(value);
    note_other_interrupt(true);
  }
  PyErr_Clear();  // what the instance check may have raised
}

// The pending exception, normalized and cleared; an interrupt is also kept
// for the graph call to raise.
struct Fetched {
  PyRef type;
  PyRef value;
  PyRef traceback;
};
Fetched fetch_keeping_interrupt() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Fetched fetched{PyRef(type), PyRef(value), PyRef(traceback)};
  keep_if_interrupt(value, traceback);
  return fetched;
}

// "<type qualname>: <str(value)>" of the pending exception, which is cleared.
std::string take_exception_text() {
  const Fetched fetched = fetch_keeping_interrupt();
  PyObject* type = fetched.type.get();
  PyObject* value = fetched.value.get();
  std::string text = type != nullptr ? type_qualname(reinterpret_cast<PyTypeObject*>(type)) : "?";
  text += ": ";
  PyRef shown(value != nullptr ? PyObject_Str(value) : nullptr);
  Py_ssize_t size = 0;
  const char* utf8 = shown ? PyUnicode_AsUTF8AndSize(shown.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    fetch_keeping_interrupt();
    text += "<exception str() failed>";
  } else {
    text.append(utf8, static_cast<std::size_t>(size));
  }
  return text;
}

// Refuses a str and anything that is not a sequence, with a TypeError.
bool sequence_or_raise(PyObject* object) {
  if (!PyUnicode_Check(object) && PySequence_Check(object)) return true;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'",
               type_qualname(Py_TYPE(object)).c_str());
  return false;
}

// The embedder's result as vectors; false with a Python exception set.
bool read_vectors(PyObject* result, std::vector<std::vector<float>>& vectors) {
  if (!sequence_or_raise(result)) return false;
  PyRef rows(PyObject_GetIter(result));
  if (!rows) return false;
  while (PyRef row{PyIter_Next(rows.get())}) {
    if (!sequence_or_raise(row.get())) return false;
    PyRef items(PyObject_GetIter(row.get()));
    if (!items) return false;
    std::vector<float> vector;
    while (PyRef item{PyIter_Next(items.get())}) {
      const double value = PyFloat_AsDouble(item.get());
      if (value == -1.0 && PyErr_Occurred()) return false;
      vector.push_back(narrow_to_f32(value));
    }
    if (PyErr_Occurred()) return false;
    vectors.push_back(std::move(vector));
  }
  return PyErr_Occurred() == nullptr;
}

}  // namespace

GraphCallDepth::GraphCallDepth() : outermost_(graph_call_depth++ == 0) {
  // One left by an embedder called outside any graph call is not this call's.
  if (outermost_) {
    Py_XDECREF(std::exchange(pending_interrupt, nullptr));
    note_other_interrupt(false);
  }
}

GraphCallDepth::~GraphCallDepth() { --graph_call_depth; }

PyObject* raise_embedder_interrupt(PyObject* result) {
  PyObject* value = std::exchange(pending_interrupt, nullptr);
  if (value == nullptr) return result;
  note_other_interrupt(false);
  Py_XDECREF(result);
  PyErr_Clear();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                PyException_GetTraceback(value));
  return nullptr;
}

PyResult<std::unique_ptr<PyEmbedder>> PyEmbedder::from_object(PyObject* object) {
  PyRef value(PyObject_GetAttrString(object, "dimension"));
  if (!value) return base::fail(Raised{});
  if (PyCallable_Check(value.get())) {
    value = PyRef(PyObject_CallNoArgs(value.get()));
    if (!value) return base::fail(Raised{});
  }
  PyRef index(PyNumber_Index(value.get()));
  if (!index) return base::fail(Raised{});
  const unsigned long long dimension = PyLong_AsUnsignedLongLong(index.get());
  if (dimension == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return base::fail(Raised{});
  }
  return std::unique_ptr<PyEmbedder>(new PyEmbedder(Py_NewRef(object), dimension));
}

PyEmbedder::~PyEmbedder() {
  HoldGil hold;
  run_or_park_at_shutdown([this] { Py_DECREF(object_); });
}

mirldb::graph::GraphResult<std::vector<std::vector<float>>> PyEmbedder::embed(
    const std::vector<std::string>& texts, mirldb::graph::EmbedKind kind) {
  HoldGil hold;
  // Whatever the caller had pending is not ours to report or to lose.
  PyObject* saved_type = nullptr;
  PyObject* saved_value = nullptr;
  PyObject* saved_traceback = nullptr;
  PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);
  auto outcome = [&]() -> mirldb::graph::GraphResult<std::vector<std::vector<float>>> {
    PyRef list(PyList_New(0));
    if (!list) return base::fail(GraphError::embedding("python embedder failed: " +
                                                       take_exception_text()));
    for (const std::string& text : texts) {
      PyRef item(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (!item || PyList_Append(list.get(), item.get()) < 0) {
        return base::fail(
            GraphError::embedding("python embedder failed: " + take_exception_text()));
      }
    }
    const char* kind_text = kind == mirldb::graph::EmbedKind::Query ? "query" : "document";
    PyRef method(PyObject_GetAttrString(object_, "embed"));
    PyRef result;
    if (method) {
      result = PyRef(run_or_park_at_shutdown(
          [&] { return PyObject_CallFunction(method.get(), "Os", list.get(), kind_text); }));
    }
    if (!result) {
      return base::fail(
          GraphError::embedding("python embedder failed: " + take_exception_text()));
    }
    std::vector<std::vector<float>> vectors;
    if (!read_vectors(result.get(), vectors)) {
      return base::fail(GraphError::embedding("embedder must return list[list[float]]: " +
                                              take_exception_text()));
    }
    return vectors;
  }();
  PyErr_Restore(saved_type, saved_value, saved_traceback);
  return outcome;
}

}  // namespace spindrel_py::graph
