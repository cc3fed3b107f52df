// Property predicates of the graph's queries: the metadata filter language
// applied to the `properties` of entities and facts.
#pragma once

#include <optional>

#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-graph/src/error.h"

namespace mirldb::graph {

// Validates a predicate with the filter validator and returns its normalised
// form. A refusal is InvalidArgument with the core error's display text
// ("InvalidArgument: ...").
GraphResult<json::Value> validate_property_predicate(const json::Value& predicate);

// The form in which properties meet a predicate: the top-level members of an
// object as text (null as "", booleans as "true"/"false", numbers as their
// JSON text, strings as they are); arrays and objects are left out, so a
// predicate sees them as absent. Anything but an object gives an empty map.
filter::Metadata property_text_map(const json::Value& properties);

// Whether `properties` satisfy a normalised `predicate` (from
// `validate_property_predicate`); true without a predicate. A predicate that
// fails to evaluate does not match.
bool property_matches(const json::Value& properties, const std::optional<json::Value>& predicate);

}  // namespace mirldb::graph
