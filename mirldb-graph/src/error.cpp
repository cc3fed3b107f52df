/*
 * Turns failures of SQLite, the JSON reader and the engine into the graph's error type and renders
 * it as text. Each converting constructor fixes the kind by the source of the failure and keeps
 * only a message, so the original error object is not available later.
 */
#include "mirldb-graph/src/error.h"

#include "mirldb-core/src/filter/validate.h"

namespace mirldb::graph {

GraphError::GraphError(const sqlite::Error& error)
    : kind(GraphErrorKind::Topology), message(error.to_string()) {}

GraphError::GraphError(const json::ParseError& error)
    : kind(GraphErrorKind::Internal), message("json: " + error.description) {}

GraphError::GraphError(const CoreError& error)
    : kind(GraphErrorKind::Index), message(error.to_string()) {}

// The prefix is added only here and `message` stays bare, so building a new error from this text
// would repeat it.
std::string GraphError::to_string() const {
  // Stays empty for a value outside the enum, which then prints the bare message.
  std::string_view prefix;
  switch (kind) {
    case GraphErrorKind::InvalidArgument:
      prefix = "invalid argument: ";
      break;
    case GraphErrorKind::NotFound:
      prefix = "not found: ";
      break;
    case GraphErrorKind::Topology:
      prefix = "topology store error: ";
      break;
    case GraphErrorKind::Index:
      prefix = "semantic index error: ";
      break;
    case GraphErrorKind::Embedding:
      prefix = "embedding error: ";
      break;
    case GraphErrorKind::Internal:
      prefix = "internal error: ";
      break;
  }
  return std::string(prefix) + message;
}

std::ostream& operator<<(std::ostream& out, const GraphError& error) {
  return out << error.to_string();
}

// The filter's quoting is the system's one quoted form.
std::string quoted_form(std::string_view text) { return filter::quoted(text); }

}  // namespace mirldb::graph
