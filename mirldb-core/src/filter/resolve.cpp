/*
 * Computes the set of matching ids by recursion over the filter, with an IdSet where the
 * per-document predicate has a boolean. resolve_filter intersects the sets of its keys;
 * resolve_entry handles $and, $or and $not by calling resolve_filter again, and sends other keys
 * to resolve_field, which looks up the field's index and combines its operators. Postings belong
 * to the indexes, so results are copies or newly built sets that the caller owns. An absent
 * `running` set means that nothing has constrained the result yet, which stands for the whole
 * universe, not for an empty set.
 */
#include "mirldb-core/src/filter/resolve.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirldb-core/src/filter/members.h"
#include "mirldb-core/src/filter/set_ops.h"

namespace mirldb::filter {
namespace {

using json::Value;

base::Unexpected<CoreError> refuse(const char* message) {
  return base::fail(CoreError::invalid_argument(message));
}

IdSet copy_or_empty(const IdSet* set) { return set == nullptr ? IdSet{} : *set; }

// `negated` only selects the error messages; the caller takes the complement for $nin.
CoreResult<IdSet> union_of_values(const FieldIndex* index, const Value& operand, bool negated) {
  if (!operand.is_array()) {
    return refuse(negated ? "validated $nin operand must be a list"
                          : "validated $in operand must be a list");
  }
  std::vector<const IdSet*> postings;
  for (const Value& element : operand.as_array()) {
    if (!element.is_string()) {
      return refuse(negated ? "validated $nin values must be strings"
                            : "validated $in values must be strings");
    }
    // The loop goes on without an index so that every element's type is still checked.
    if (index == nullptr) continue;
    // A value no document holds has no posting and adds nothing. A value listed twice adds its
    // posting twice, which union_of merges away.
    if (const IdSet* ids = index->posting(element.as_string())) postings.push_back(ids);
  }
  return union_of(postings);
}

CoreResult<IdSet> resolve_operator(const std::string& op, const Value& operand,
                                   const FieldIndex* index, const IdSet& universe) {
  if (op == "$eq" || op == "$ne") {
    if (!operand.is_string()) {
      return refuse(op == "$eq" ? "validated $eq operand must be a string"
                                : "validated $ne operand must be a string");
    }
    const IdSet* ids = index == nullptr ? nullptr : index->posting(operand.as_string());
    if (op == "$eq") return copy_or_empty(ids);
    // Subtracting from the universe keeps documents that lack the field: with universe {a, b, c}
    // and posting {a}, the result is {b, c} even if c has no such field.
    return ids == nullptr ? universe : difference(universe, *ids);
  }
  if (op == "$in" || op == "$nin") {
    ASSIGN_OR_RETURN(IdSet ids, union_of_values(index, operand, op == "$nin"));
    if (op == "$in") return ids;
    return difference(universe, ids);
  }
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    if (!operand.is_string()) return refuse("validated ordered operand must be a string");
    // Without the field no ordered condition can hold, not even $lt.
    if (index == nullptr) return IdSet{};
    return index->resolve_ordered(op, operand.as_string());
  }
  if (op == "$exists") {
    if (!operand.is_bool()) return refuse("validated $exists operand must be a boolean");
    if (operand.as_bool()) return index == nullptr ? IdSet{} : index->documents();
    return index == nullptr ? universe : difference(universe, index->documents());
  }
  return refuse("unsupported validated operator");
}

CoreResult<IdSet> resolve_entry(const std::string& key, const Value& value,
                                const FieldIndexes& field_indexes, const IdSet& universe) {
  if (key == "$not") {
    ASSIGN_OR_RETURN(IdSet inner, resolve_filter(value, field_indexes, universe));
    return difference(universe, inner);
  }
  if (key == "$and") {
    if (!value.is_array()) return refuse("validated $and must be a list");
    std::optional<IdSet> running;
    for (const Value& child : value.as_array()) {
      ASSIGN_OR_RETURN(IdSet ids, resolve_filter(child, field_indexes, universe));
      if (!running) {
        running = std::move(ids);
      } else {
        intersect_into(*running, ids);
      }
      // No later child can add ids back, so the remaining ones are skipped.
      if (running->empty()) return IdSet{};
    }
    // An empty $and list selects everything, as it does in the predicate.
    return running ? std::move(*running) : universe;
  }
  if (key == "$or") {
    if (!value.is_array()) return refuse("validated $or must be a list");
    IdSet result;
    for (const Value& child : value.as_array()) {
      ASSIGN_OR_RETURN(IdSet ids, resolve_filter(child, field_indexes, universe));
      // Moving the first non-empty set in avoids copying it. There is no early exit here: every
      // child is resolved, and an empty list gives the empty set.
      if (result.empty()) {
        result = std::move(ids);
      } else {
        union_into(result, ids);
      }
    }
    return result;
  }
  return resolve_field(key, value, field_indexes, universe);
}

}  // namespace

CoreResult<IdSet> resolve_field(std::string_view field, const Value& spec,
                                const FieldIndexes& field_indexes, const IdSet& universe) {
  const auto found = field_indexes.find(field);
  const FieldIndex* index = found == field_indexes.end() ? nullptr : &found->second;
  if (spec.is_string()) {
    // A plain string is an equality test; an unknown field or value gives the empty set.
    return copy_or_empty(index == nullptr ? nullptr : index->posting(spec.as_string()));
  }
  if (!spec.is_object()) return refuse("validated field spec must be a string or operator map");
  std::optional<IdSet> running;
  // Intersects one more condition into `running` and returns true once nothing is left, which lets
  // the callers below stop.
  const auto narrow = [&running](IdSet ids) {
    if (!running) {
      running = std::move(ids);
    } else {
      intersect_into(*running, ids);
    }
    return running->empty();
  };
  // Bounds of one range resolve together: each alone could select most of
  // the field.
  std::vector<FieldIndex::OrderedCondition> bounds;
  for (const json::Member* member : sorted_members(spec.as_object())) {
    const std::string& op = member->key;
    const bool ordered = op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte";
    // An ordered operator on an unknown field, or with an operand that is not a string, falls
    // through to resolve_operator, which returns the empty set or the error.
    if (ordered && index != nullptr && member->value.is_string()) {
      bounds.push_back({op, member->value.as_string()});
      continue;
    }
    ASSIGN_OR_RETURN(IdSet ids, resolve_operator(op, member->value, index, universe));
    if (narrow(std::move(ids))) return IdSet{};
  }
  // Bounds are collected only when `index` is non-null, so it can be dereferenced here. They come
  // last, and are not resolved at all if another operator already emptied the result.
  if (!bounds.empty() && narrow(index->resolve_ordered_all(bounds))) return IdSet{};
  return running ? std::move(*running) : universe;
}

CoreResult<IdSet> resolve_filter(const Value& filter, const FieldIndexes& field_indexes,
                                 const IdSet& universe) {
  if (!filter.is_object()) return refuse("validated filter must be an object");
  NestingGuard guard;
  if (!guard.ok()) return refuse(kValidatedTooDeep);
  std::optional<IdSet> running;
  for (const json::Member* member : sorted_members(filter.as_object())) {
    ASSIGN_OR_RETURN(IdSet ids, resolve_entry(member->key, member->value, field_indexes, universe));
    if (!running) {
      running = std::move(ids);
    } else {
      intersect_into(*running, ids);
    }
    if (running->empty()) return IdSet{};
  }
  // A filter without keys leaves `running` absent and matches the whole universe.
  return running ? std::move(*running) : universe;
}

}  // namespace mirldb::filter
