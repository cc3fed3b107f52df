// The read side of the semantic index: the engine filter of a graph query
// (kind, type or relation, time scope, property predicate) and the rewrite
// of a property predicate onto the "property:" mirrors. `SemanticIndex::
// search` itself is declared in index.h and defined in search.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/expected.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-graph/src/error.h"
#include "mirldb-graph/src/model.h"

namespace mirldb::graph {

// {"$and": [{"kind": kind}, {key: value}?, scope clauses..., predicate?]}.
// The scope clauses over the time keys admit exactly the rows that
// `visible_in_scope` admits. A predicate refused by the filter validator or
// by the namespacing walk is InvalidArgument.
GraphResult<json::Value> asof_filter(std::string_view kind,
                                     const std::optional<std::pair<std::string, std::string>>& key,
                                     const TimeScope& scope, const json::Value* predicate);

namespace namespace_property_predicate {
// Moves every property name of a validated predicate under "property:" and
// keeps "$and", "$or" and "$not"; any other operator at predicate level is
// refused. The error is the message text.
base::Expected<json::Value, std::string> walk(const json::Value& predicate);
}  // namespace namespace_property_predicate

}  // namespace mirldb::graph
