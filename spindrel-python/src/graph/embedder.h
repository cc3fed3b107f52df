// The bridge through which a caller's Python object embeds texts for the
// graph: `dimension` read once when the graph is made, `embed(texts, kind)`
// called whenever the semantic index needs vectors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mirldb-graph/src/model.h"
#include "spindrel-python/src/binding/errors.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py::graph {

// An exception that is not an `Exception` (KeyboardInterrupt, SystemExit)
// raised by an embedder on this thread: the graph call it ended raises it
// instead of an embedding error, so that Ctrl-C and exit are not turned
// into errors a caller may catch and carry on past. The first one is kept.
// REQUIRES (both): the interpreter lock is held.
PyRef take_embedder_interrupt();
void drop_embedder_interrupt();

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
