// The graph's one error type. Failures of SQLite, of the JSON reader and of
// the engine convert into it implicitly, so `RETURN_IF_ERROR` and
// `ASSIGN_OR_RETURN` carry them out of graph functions unchanged in meaning.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/src/expected.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-graph/src/sqlite.h"

namespace mirldb::graph {

enum class GraphErrorKind : std::uint8_t {
  InvalidArgument = 0,
  NotFound = 1,
  Topology = 2,
  Index = 3,
  Embedding = 4,
  Internal = 5,
};

struct GraphError {
  GraphErrorKind kind;
  std::string message;

  GraphError(GraphErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  // Topology kind, SQLite's (or the binding's) text.
  GraphError(const sqlite::Error& error);  // NOLINT(google-explicit-constructor)
  // Internal kind, "json: {}".
  GraphError(const json::ParseError& error);  // NOLINT(google-explicit-constructor)
  // Index kind, "{code name}: {message}".
  GraphError(const CoreError& error);  // NOLINT(google-explicit-constructor)

  static GraphError invalid_argument(std::string m) {
    return {GraphErrorKind::InvalidArgument, std::move(m)};
  }
  static GraphError not_found(std::string m) { return {GraphErrorKind::NotFound, std::move(m)}; }
  static GraphError topology(std::string m) { return {GraphErrorKind::Topology, std::move(m)}; }
  static GraphError index(std::string m) { return {GraphErrorKind::Index, std::move(m)}; }
  static GraphError embedding(std::string m) {
    return {GraphErrorKind::Embedding, std::move(m)};
  }
  static GraphError internal(std::string m) { return {GraphErrorKind::Internal, std::move(m)}; }

  // The kind's prefix ("topology store error: " and so on) and the message.
  std::string to_string() const;

  friend bool operator==(const GraphError&, const GraphError&) = default;
};

std::ostream& operator<<(std::ostream& out, const GraphError& error);

template <typename T>
using GraphResult = base::Expected<T, GraphError>;

// A caller's text as messages quote it: between double quotes, with
// backslash escapes for quotes, backslashes and control characters.
std::string quoted_form(std::string_view text);

}  // namespace mirldb::graph
