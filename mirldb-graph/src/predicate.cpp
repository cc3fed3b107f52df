#include "mirldb-graph/src/predicate.h"

#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/src/filter/validate.h"

namespace mirldb::graph {

GraphResult<json::Value> validate_property_predicate(const json::Value& predicate) {
  auto normalised = filter::walk(predicate, 0);
  if (!normalised) return base::fail(GraphError::invalid_argument(normalised.error().to_string()));
  return std::move(*normalised);
}

filter::Metadata property_text_map(const json::Value& properties) {
  filter::Metadata map;
  if (!properties.is_object()) return map;
  for (const json::Member& member : properties.as_object()) {
    if (member.value.is_array() || member.value.is_object()) {
      // A repeated key keeps its last value, which here is "absent".
      map.erase(member.key);
      continue;
    }
    // The filter's own scalar forms, so both sides print numbers alike.
    auto text = filter::scalar(member.key, member.value);
    if (text) map[member.key] = std::move(*text);
  }
  return map;
}

bool property_matches(const json::Value& properties,
                      const std::optional<json::Value>& predicate) {
  if (!predicate) return true;
  auto matched = filter::matches_metadata_filter(property_text_map(properties), *predicate);
  // An evaluation error is a non-match, never a failure of the query.
  return matched.has_value() && *matched;
}

}  // namespace mirldb::graph
