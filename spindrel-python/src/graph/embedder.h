// The bridge through which a caller's Python object embeds texts for the
// graph: `dimension` read once when the graph is made, `embed(texts, kind)`
// called whenever the semantic index needs vectors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mirldb-graph/src/model.h"
#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py::graph {

// An exception that is not an `Exception` (KeyboardInterrupt, SystemExit)
// raised by an embedder reaches the caller of the graph method as it was,
// in place of the method's result or error: Ctrl-C and exit must not turn
// into errors a caller may catch and carry on past. The first one is kept
// until the thread's outermost graph call ends (an embedder may itself call
// into a graph).
class GraphCallDepth {
 public:
  GraphCallDepth();
  GraphCallDepth(const GraphCallDepth&) = delete;
  GraphCallDepth& operator=(const GraphCallDepth&) = delete;
  ~GraphCallDepth();
  bool outermost() const { return outermost_; }

 private:
  bool outermost_;
};

// `result` (a new reference or null), or null with the kept interrupt
// raised when there is one.
// REQUIRES: the interpreter lock is held.
PyObject* raise_embedder_interrupt(PyObject* result);

// Every entry point of a graph object: its body runs through `guarded`, and
// the outermost call raises the kept interrupt.
template <typename Body>
PyObject* graph_entry(Body&& body) {
  GraphCallDepth depth;
  PyObject* result = guarded(std::forward<Body>(body));
  return depth.outermost() ? raise_embedder_interrupt(result) : result;
}

class PyEmbedder final : public mirldb::graph::Embedder {
 public:
  // Reads `object.dimension` (called with no arguments when callable) as an
  // unsigned integer; whatever Python raises on the way is left set.
  // REQUIRES: the interpreter lock is held.
  static PyResult<std::unique_ptr<PyEmbedder>> from_object(PyObject* object);

  // Releases the object, taking the interpreter lock for it if need be.
  ~PyEmbedder() override;

  std::uint64_t dimension() const override { return dimension_; }

  // Calls `object.embed(list_of_texts, "document" | "query")` and reads the
  // result as a sequence of sequences of numbers. Callable with or without
  // the interpreter lock: it is taken for the call when this thread lacks it
  // and given back as it was. Failures are Embedding errors.
  mirldb::graph::GraphResult<std::vector<std::vector<float>>> embed(
      const std::vector<std::string>& texts, mirldb::graph::EmbedKind kind) override;

 private:
  PyEmbedder(PyObject* object, std::uint64_t dimension) : object_(object), dimension_(dimension) {}

  PyObject* object_;  // a strong reference
  std::uint64_t dimension_;
};

}  // namespace spindrel_py::graph
