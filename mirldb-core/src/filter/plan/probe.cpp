/*
 * Works out from the field indexes how many documents match a filter exactly, how large a set
 * covers one side of it (all matching or all failing documents), and what that covering set is.
 * The three passes walk the filter alike, from object to entry to operator, with $and, $or and
 * $not leading back to the object level. An absent count or size means unknown, not zero. Sizes
 * are asked first: materialising repeats the choices of the size pass and returns an error for a
 * side that has no covering set.
 */
#include "mirldb-core/src/filter/plan/probe.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mirldb-core/src/filter/members.h"
#include "mirldb-core/src/filter/set_ops.h"

namespace mirldb::filter::plan {
namespace {

using json::Value;

base::Unexpected<CoreError> refuse(std::string_view message) {
  return base::fail(invalid(message));
}

// Sums of overlapping child sets can exceed the universe. Sticking at the maximum matters because
// a wrapped sum would look like a very small, attractive probe.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// If an index listed more documents than the universe holds, n - c would wrap to a huge count; the
// floor gives zero instead.
std::uint64_t minus_floor_zero(std::uint64_t n, std::uint64_t c) { return c > n ? 0 : n - c; }

// The pointer borrows from the map. A field without an index gives null, which the helpers below
// read as a field that no document has, so its sizes are zero rather than an error.
const FieldIndex* find_index(const FieldIndexes& field_indexes, std::string_view field) {
  const auto it = field_indexes.find(field);
  return it == field_indexes.end() ? nullptr : &it->second;
}

std::uint64_t posting_size(const FieldIndex* index, std::string_view value) {
  return index == nullptr ? 0 : index->posting_size(value);
}

std::uint64_t documents_size(const FieldIndex* index) {
  return index == nullptr ? 0 : index->documents().size();
}

bool is_ordered(std::string_view op) {
  return op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte";
}

constexpr std::string_view kInNotList = "validated $in operand must be a list";
constexpr std::string_view kNinNotList = "validated $nin operand must be a list";

// Probe size on the side whose documents are one index set of `size`
// documents, and on the other side only when that side is empty.
ProbeSize one_sided(bool set_is_matching, std::uint64_t size, Side side, std::uint64_t n) {
  // An equality whose posting holds 30 of 100 documents gives 30 on the matching side and nothing
  // on the failing side, since the other 70 are not stored as a set. If the posting holds all 100,
  // the failing side is known to be empty and gives 0. For a negated operator the same posting is
  // the failing side.
  const bool asking_set_side = (side == Side::kMatching) == set_is_matching;
  if (asking_set_side) return size;
  return size == n ? ProbeSize(0) : std::nullopt;
}

// Same shape for materialisation.
std::optional<IdSet> one_sided_set(bool set_is_matching, IdSet set, Side side, std::uint64_t n) {
  const bool asking_set_side = (side == Side::kMatching) == set_is_matching;
  if (asking_set_side) return set;
  return set.size() == n ? std::optional<IdSet>(IdSet{}) : std::nullopt;
}

// Exact count of an intersection, given only where the child counts settle it. One zero child
// decides even when others are unknown, and no children at all means every document, because
// all_of holds on an empty list. Counts of 40 and 60 out of 100 stay unknown: the overlap may be
// anything from 0 to 40.
Count conjunction_rule(const std::vector<Count>& children, std::uint64_t n) {
  for (const Count& c : children) {
    if (c && *c == 0) return 0;
  }
  if (std::all_of(children.begin(), children.end(), [&](const Count& c) { return c && *c == n; })) {
    return n;
  }
  if (children.size() == 1) return children.front();
  return std::nullopt;
}

// Mirror image for a union: one child that covers everything decides, and an empty list counts 0.
// Counts of 40 and 60 out of 100 stay unknown, as the union may hold anything from 60 to 100.
Count disjunction_rule(const std::vector<Count>& children, std::uint64_t n) {
  for (const Count& c : children) {
    if (c && *c == n) return n;
  }
  if (std::all_of(children.begin(), children.end(), [](const Count& c) { return c && *c == 0; })) {
    return 0;
  }
  if (children.size() == 1) return children.front();
  return std::nullopt;
}

Side other(Side side) { return side == Side::kMatching ? Side::kFailing : Side::kMatching; }

// Index of the first child with the least present size, or nothing.
template <typename SizeOf>
std::optional<std::size_t> smallest_child(std::size_t count, SizeOf&& size_of) {
  // best_size has no meaning until best is set, so the comparison below tests best first. A plain
  // zero start would otherwise beat every child.
  std::optional<std::size_t> best;
  std::uint64_t best_size = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const CoreResult<ProbeSize> size = size_of(i);
    // A child whose size fails or is absent is passed over when choosing.
    if (!size || !*size) continue;
    // The strict comparison keeps the earliest child on a tie, so the choice depends only on the
    // sizes and the order of the children.
    if (!best || **size < best_size) {
      best = i;
      best_size = **size;
    }
  }
  return best;
}

CoreResult<IdSet> materialize_and_list(const json::Array& children, Side side,
                                       const FieldIndexes& field_indexes, const IdSet& universe);
CoreResult<IdSet> materialize_or_list(const json::Array& children, Side side,
                                      const FieldIndexes& field_indexes, const IdSet& universe);
CoreResult<IdSet> materialize_field(const json::Value& spec, const FieldIndex* index, Side side,
                                    std::uint64_t n, const IdSet& universe);

}  // namespace

CoreError invalid(std::string_view message) {
  return CoreError::invalid_argument(std::string(message));
}

// --- counts ---------------------------------------------------------------

CoreResult<Count> count_node(const Value& filter, const FieldIndexes& field_indexes,
                             const IdSet& universe) {
  if (!filter.is_object()) return refuse("validated filter must be an object");
  // Nested $and, $or and $not all come back through count_node, so a guard here, held while the
  // children are counted, covers each level of the recursion. probe_info and materialize_probe do
  // the same for their passes.
  NestingGuard guard;
  if (!guard.ok()) return refuse(kValidatedTooDeep);
  std::vector<Count> counts;
  for (const json::Member* member : sorted_members(filter.as_object())) {
    ASSIGN_OR_RETURN(Count c, count_entry(member->key, member->value, field_indexes, universe));
    counts.push_back(c);
  }
  // The entries of one object are joined as a conjunction, so an empty filter counts the whole
  // universe.
  return conjunction_rule(counts, universe.size());
}

CoreResult<Count> count_entry(std::string_view key, const Value& value,
                              const FieldIndexes& field_indexes, const IdSet& universe) {
  const std::uint64_t n = universe.size();
  if (key == "$and" || key == "$or") {
    if (!value.is_array()) {
      return refuse(key == "$and" ? "validated $and must be a list"
                                  : "validated $or must be a list");
    }
    // All children are counted before the rule is applied. A malformed child therefore still fails
    // the call when an earlier child has already settled the result at 0 or n.
    std::vector<Count> counts;
    for (const Value& child : value.as_array()) {
      ASSIGN_OR_RETURN(Count c, count_node(child, field_indexes, universe));
      counts.push_back(c);
    }
    return key == "$and" ? conjunction_rule(counts, n) : disjunction_rule(counts, n);
  }
  if (key == "$not") {
    ASSIGN_OR_RETURN(Count c, count_node(value, field_indexes, universe));
    // Only an exact count can be inverted; an unknown one stays unknown. With n = 100, a child
    // count of 30 becomes 70.
    if (!c) return Count();
    return minus_floor_zero(n, *c);
  }
  const FieldIndex* index = find_index(field_indexes, key);
  if (value.is_string()) return posting_size(index, value.as_string());
  if (!value.is_object()) return refuse("validated field spec must be a string or operator map");
  // Each single operator has an exact count, but several on one field are joined like a
  // conjunction. A range of $gte and $lt is thus unknown unless one bound selects nothing or both
  // select everything.
  std::vector<Count> counts;
  for (const json::Member* member : sorted_members(value.as_object())) {
    ASSIGN_OR_RETURN(std::uint64_t c, count_field(member->key, member->value, index, n));
    counts.push_back(c);
  }
  return conjunction_rule(counts, n);
}

// Counts one operator exactly. The negative forms subtract from the whole universe, so documents
// without the field count as matching: with n = 100 and a posting of 30, $ne gives 70 whether or
// not the other 70 have the field.
CoreResult<std::uint64_t> count_field(std::string_view op, const Value& operand,
                                      const FieldIndex* index, std::uint64_t n) {
  if (op == "$eq" || op == "$ne") {
    if (!operand.is_string()) {
      return refuse(op == "$eq" ? "validated $eq operand must be a string"
                                : "validated $ne operand must be a string");
    }
    const std::uint64_t size = posting_size(index, operand.as_string());
    return op == "$eq" ? size : minus_floor_zero(n, size);
  }
  if (op == "$in") return union_size(index, operand, kInNotList);
  if (op == "$nin") {
    ASSIGN_OR_RETURN(std::uint64_t size, union_size(index, operand, kNinNotList));
    return minus_floor_zero(n, size);
  }
  if (is_ordered(op)) {
    if (!operand.is_string()) return refuse("validated ordered operand must be a string");
    // Without an index there are no values to compare, so an ordered operator selects nothing. The
    // operand has been checked by then, so a bad one is refused even for an unknown field.
    if (index == nullptr) return std::uint64_t{0};
    return static_cast<std::uint64_t>(index->count_ordered(op, operand.as_string()));
  }
  if (op == "$exists") {
    if (!operand.is_bool()) return refuse("validated $exists operand must be a boolean");
    const std::uint64_t size = documents_size(index);
    return operand.as_bool() ? size : minus_floor_zero(n, size);
  }
  return refuse("unsupported validated operator");
}

// --- probe sizes ----------------------------------------------------------

ProbeSize combine_and_probes(std::span<const ProbeSize> children, Side side, std::uint64_t n) {
  // A document matching the conjunction matches every child, so any one child's covering set will
  // do: the smallest wins and absent ones are ignored. Sizes 40, absent and 25 give 25. With no
  // children the bound is the whole universe.
  if (side == Side::kMatching) {
    if (children.empty()) return n;
    ProbeSize best;
    for (const ProbeSize& child : children) {
      if (child && (!best || *child < *best)) best = child;
    }
    return best;
  }
  // A failing document may fail just one child, so the cover is the union of all failing sets and
  // a single absent child makes it absent. No children means nothing can fail, hence the start at
  // 0.
  std::uint64_t sum = 0;
  for (const ProbeSize& child : children) {
    if (!child) return std::nullopt;
    sum = saturating_add(sum, *child);
  }
  // The sum counts shared documents more than once. Failing sizes 70 and 60 out of 100 add up to
  // 130, yet the union cannot exceed 100.
  return std::min(sum, n);
}

// Gives an upper bound for one side of the filter, not its exact count. Only sizes are read, so
// both sides can be measured before any set is built.
CoreResult<ProbeSize> probe_info(const Value& filter, Side side, const FieldIndexes& field_indexes,
                                 const IdSet& universe) {
  if (!filter.is_object()) return refuse("validated filter must be an object");
  NestingGuard guard;
  if (!guard.ok()) return refuse(kValidatedTooDeep);
  std::vector<ProbeSize> sizes;
  for (const json::Member* member : sorted_members(filter.as_object())) {
    ASSIGN_OR_RETURN(ProbeSize size,
                     probe_entry(member->key, member->value, side, field_indexes, universe));
    sizes.push_back(size);
  }
  return combine_and_probes(sizes, side, universe.size());
}

CoreResult<ProbeSize> probe_entry(std::string_view key, const Value& value, Side side,
                                  const FieldIndexes& field_indexes, const IdSet& universe) {
  const std::uint64_t n = universe.size();
  if (key == "$and" || key == "$or") {
    if (!value.is_array()) {
      return refuse(key == "$and" ? "validated $and must be a list"
                                  : "validated $or must be a list");
    }
    std::vector<ProbeSize> sizes;
    for (const Value& child : value.as_array()) {
      ASSIGN_OR_RETURN(ProbeSize size, probe_info(child, side, field_indexes, universe));
      sizes.push_back(size);
    }
    if (key == "$and") return combine_and_probes(sizes, side, n);
    // A disjunction's matching documents are the union of its children's,
    // its failing documents lie in every child's failing set.
    if (side == Side::kMatching) {
      // A match may come from any child, so every child needs a matching bound. One absent child
      // makes the whole disjunction absent, while an empty list gives 0.
      std::uint64_t sum = 0;
      for (const ProbeSize& size : sizes) {
        if (!size) return ProbeSize();
        sum = saturating_add(sum, *size);
      }
      return std::min(sum, n);
    }
    // An empty disjunction matches nothing, so every document fails. Otherwise the smallest
    // failing bound among the children is enough, with absent ones ignored.
    if (sizes.empty()) return n;
    ProbeSize best;
    for (const ProbeSize& size : sizes) {
      if (size && (!best || *size < *best)) best = size;
    }
    return best;
  }
  // Documents matching a negation are those failing its operand, so the same bound serves with the
  // side swapped. A double negation swaps back to the original side.
  if (key == "$not") return probe_info(value, other(side), field_indexes, universe);
  return probe_field(value, find_index(field_indexes, key), side, n);
}

// A bare string is an equality on its posting. An operator map is bounded like a conjunction: for
// a range whose $gte selects 50 documents and whose $lt selects 20, the matching bound is 20,
// though the real overlap may be smaller.
CoreResult<ProbeSize> probe_field(const Value& spec, const FieldIndex* index, Side side,
                                  std::uint64_t n) {
  if (spec.is_string()) return one_sided(true, posting_size(index, spec.as_string()), side, n);
  if (!spec.is_object()) return refuse("validated field spec must be a string or operator map");
  std::vector<ProbeSize> sizes;
  for (const json::Member* member : sorted_members(spec.as_object())) {
    ASSIGN_OR_RETURN(ProbeSize size, probe_operator(member->key, member->value, index, side, n));
    sizes.push_back(size);
  }
  return combine_and_probes(sizes, side, n);
}

CoreResult<ProbeSize> probe_operator(std::string_view op, const Value& operand,
                                     const FieldIndex* index, Side side, std::uint64_t n) {
  if (op == "$eq" || op == "$ne") {
    if (!operand.is_string()) {
      return refuse(op == "$eq" ? "validated $eq operand must be a string"
                                : "validated $ne operand must be a string");
    }
    // The flag tells which side the posting stands for: the matching documents of $eq, the failing
    // documents of $ne. The set operators and $exists below use it in the same way.
    return one_sided(op == "$eq", posting_size(index, operand.as_string()), side, n);
  }
  if (op == "$in" || op == "$nin") {
    ASSIGN_OR_RETURN(std::uint64_t size,
                     union_size(index, operand, op == "$in" ? kInNotList : kNinNotList));
    return one_sided(op == "$in", size, side, n);
  }
  if (is_ordered(op)) {
    if (!operand.is_string()) return refuse("validated ordered operand must be a string");
    const std::uint64_t size = index == nullptr ? 0 : index->count_ordered(op, operand.as_string());
    return one_sided(true, size, side, n);
  }
  if (op == "$exists") {
    if (!operand.is_bool()) return refuse("validated $exists operand must be a boolean");
    return one_sided(operand.as_bool(), documents_size(index), side, n);
  }
  return refuse("unsupported validated operator");
}

// --- materialisation ------------------------------------------------------

CoreResult<IdSet> union_values(const FieldIndex* index, const Value& operand,
                               std::string_view message) {
  if (!operand.is_array()) return refuse(message);
  std::vector<const IdSet*> postings;
  for (const Value& element : operand.as_array()) {
    if (!element.is_string()) return refuse("validated $in/$nin values must be strings");
    // The type check comes first so that a list with a non-string element is refused even when the
    // field has no index. Values without a posting add nothing to the union.
    if (index == nullptr) continue;
    if (const IdSet* ids = index->posting(element.as_string())) postings.push_back(ids);
  }
  return union_of(postings);
}

// Adds posting sizes instead of building the union. The sum equals the union's size only while the
// postings of different values share no document, that is, while a document has one value per
// field.
CoreResult<std::uint64_t> union_size(const FieldIndex* index, const Value& operand,
                                     std::string_view message) {
  if (!operand.is_array()) return refuse(message);
  std::unordered_set<std::string_view> seen;
  std::uint64_t size = 0;
  for (const Value& element : operand.as_array()) {
    if (!element.is_string()) return refuse("validated $in/$nin values must be strings");
    if (index == nullptr) continue;
    const IdSet* ids = index->posting(element.as_string());
    // A repeated value must count once: ["a", "b", "a"] with postings of 10 and 5 gives 15, not
    // 25. The views in seen point into the operand, which outlives them.
    if (ids != nullptr && seen.insert(element.as_string()).second) size += ids->size();
  }
  return size;
}

// The matching side is a copy of the posting. The failing side exists only when the posting covers
// all n documents, and is then empty; in other cases this is an error, unlike the empty optional
// that other operators return.
CoreResult<IdSet> materialize_eq(const FieldIndex* index, std::string_view value, Side side,
                                 std::uint64_t n) {
  const IdSet* ids = index == nullptr ? nullptr : index->posting(value);
  if (side == Side::kMatching) return ids == nullptr ? IdSet{} : *ids;
  if ((ids == nullptr ? 0 : ids->size()) == n) return IdSet{};
  return refuse("validated equality has no failing probe");
}

// Must offer a set for the same sides as probe_operator offers a size, because callers pick an
// operator by size and then build it here. An empty optional means that the side has no index set
// behind it.
CoreResult<std::optional<IdSet>> materialize_operator_probe(std::string_view op,
                                                            const Value& operand,
                                                            const FieldIndex* index, Side side,
                                                            std::uint64_t n) {
  if (op == "$eq") {
    if (!operand.is_string()) return refuse("validated $eq operand must be a string");
    ASSIGN_OR_RETURN(IdSet ids, materialize_eq(index, operand.as_string(), side, n));
    return std::optional<IdSet>(std::move(ids));
  }
  if (op == "$ne") {
    if (!operand.is_string()) return refuse("validated $ne operand must be a string");
    const IdSet* ids = index == nullptr ? nullptr : index->posting(operand.as_string());
    return one_sided_set(false, ids == nullptr ? IdSet{} : *ids, side, n);
  }
  if (op == "$in" || op == "$nin") {
    ASSIGN_OR_RETURN(IdSet ids,
                     union_values(index, operand, op == "$in" ? kInNotList : kNinNotList));
    return one_sided_set(op == "$in", std::move(ids), side, n);
  }
  if (is_ordered(op)) {
    if (!operand.is_string()) return refuse("validated ordered operand must be a string");
    if (side == Side::kFailing) {
      // The failing side exists only when every document is selected; the
      // count says so without building the selection.
      const std::uint64_t count =
          index == nullptr ? 0 : index->count_ordered(op, operand.as_string());
      return count == n ? std::optional<IdSet>(IdSet{}) : std::nullopt;
    }
    return std::optional<IdSet>(index == nullptr ? IdSet{}
                                                 : index->resolve_ordered(op, operand.as_string()));
  }
  if (op == "$exists") {
    if (!operand.is_bool()) return refuse("validated $exists operand must be a boolean");
    return one_sided_set(operand.as_bool(), index == nullptr ? IdSet{} : index->documents(), side,
                         n);
  }
  return refuse("unsupported validated operator");
}

namespace {

// Builds the set whose size probe_field reported. On the matching side only the cheapest operator
// is built and the others are not applied, so with several operators the result may hold documents
// that fail.
CoreResult<IdSet> materialize_field(const Value& spec, const FieldIndex* index, Side side,
                                    std::uint64_t n, const IdSet& universe) {
  if (spec.is_string()) return materialize_eq(index, spec.as_string(), side, n);
  if (!spec.is_object()) return refuse("validated field spec must be a string or operator map");
  const std::vector<const json::Member*> ops = sorted_members(spec.as_object());
  if (side == Side::kMatching) {
    if (ops.empty()) return universe;
    const auto chosen = smallest_child(ops.size(), [&](std::size_t i) {
      return probe_operator(ops[i]->key, ops[i]->value, index, side, n);
    });
    // Happens when no operator has a matching set, as for a lone $ne whose posting is not empty:
    // the index then lists only the documents that fail.
    if (!chosen) return refuse("validated field has no matching probe");
    ASSIGN_OR_RETURN(
        std::optional<IdSet> ids,
        materialize_operator_probe(ops[*chosen]->key, ops[*chosen]->value, index, side, n));
    if (!ids) return refuse("validated field matching probe disappeared");
    return std::move(*ids);
  }
  IdSet result;
  for (const json::Member* op : ops) {
    // The size is checked before building, so an operator without a failing set ends the call
    // without a set being made for it.
    ASSIGN_OR_RETURN(ProbeSize size, probe_operator(op->key, op->value, index, side, n));
    if (!size) return refuse("validated field has no failing probe");
    ASSIGN_OR_RETURN(std::optional<IdSet> ids,
                     materialize_operator_probe(op->key, op->value, index, side, n));
    if (!ids) return refuse("validated field failing probe disappeared");
    union_into(result, *ids);
  }
  return result;
}

CoreResult<IdSet> materialize_and_list(const json::Array& children, Side side,
                                       const FieldIndexes& field_indexes, const IdSet& universe) {
  // One child is enough to cover the matches of a conjunction, so the least bound is chosen and
  // only that child is materialised. Its set may include documents that other children reject.
  if (side == Side::kMatching) {
    if (children.empty()) return universe;
    const auto chosen = smallest_child(children.size(), [&](std::size_t i) {
      return probe_info(children[i], side, field_indexes, universe);
    });
    if (!chosen) return refuse("validated $and has no matching probe");
    return materialize_probe(children[*chosen], side, field_indexes, universe);
  }
  // Every child must contribute here: leaving one out would lose the documents that fail only that
  // child, and a denylist built from the result would let them through as matches.
  IdSet result;
  for (const Value& child : children) {
    ASSIGN_OR_RETURN(ProbeSize size, probe_info(child, side, field_indexes, universe));
    if (!size) return refuse("validated $and has no failing probe");
    ASSIGN_OR_RETURN(IdSet ids, materialize_probe(child, side, field_indexes, universe));
    union_into(result, ids);
  }
  return result;
}

CoreResult<IdSet> materialize_or_list(const json::Array& children, Side side,
                                      const FieldIndexes& field_indexes, const IdSet& universe) {
  // The sides trade roles compared with $and: matches need the union over all children, while the
  // failing side below needs just the smallest child. An empty list matches nothing, so the result
  // stays empty.
  if (side == Side::kMatching) {
    IdSet result;
    for (const Value& child : children) {
      ASSIGN_OR_RETURN(ProbeSize size, probe_info(child, side, field_indexes, universe));
      if (!size) return refuse("validated $or has no matching probe");
      ASSIGN_OR_RETURN(IdSet ids, materialize_probe(child, side, field_indexes, universe));
      union_into(result, ids);
    }
    return result;
  }
  if (children.empty()) return universe;
  const auto chosen = smallest_child(children.size(), [&](std::size_t i) {
    return probe_info(children[i], side, field_indexes, universe);
  });
  if (!chosen) return refuse("validated $or has no failing probe");
  return materialize_probe(children[*chosen], side, field_indexes, universe);
}

}  // namespace

// Ask only for a side to which probe_info gave a size; otherwise this returns an error. The result
// covers that side but may hold documents of the other, so it is not in general an exact answer.
CoreResult<IdSet> materialize_probe(const Value& filter, Side side,
                                    const FieldIndexes& field_indexes, const IdSet& universe) {
  if (!filter.is_object()) return refuse("validated filter must be an object");
  NestingGuard guard;
  if (!guard.ok()) return refuse(kValidatedTooDeep);
  const std::vector<const json::Member*> entries = sorted_members(filter.as_object());
  if (side == Side::kMatching) {
    if (entries.empty()) return universe;
    const auto chosen = smallest_child(entries.size(), [&](std::size_t i) {
      return probe_entry(entries[i]->key, entries[i]->value, side, field_indexes, universe);
    });
    if (!chosen) return refuse("validated $and has no matching probe");
    ASSIGN_OR_RETURN(std::optional<IdSet> ids,
                     materialize_entry_probe(entries[*chosen]->key, entries[*chosen]->value, side,
                                             field_indexes, universe));
    if (!ids) return refuse("validated $and matching probe disappeared");
    return std::move(*ids);
  }
  // Each entry reports its own missing probe (an equality, say, has none).
  IdSet result;
  for (const json::Member* entry : entries) {
    ASSIGN_OR_RETURN(
        std::optional<IdSet> ids,
        materialize_entry_probe(entry->key, entry->value, side, field_indexes, universe));
    if (!ids) return refuse("validated $and failing probe disappeared");
    union_into(result, *ids);
  }
  return result;
}

CoreResult<std::optional<IdSet>> materialize_entry_probe(std::string_view key, const Value& value,
                                                         Side side,
                                                         const FieldIndexes& field_indexes,
                                                         const IdSet& universe) {
  // The placeholder value lets each branch assign its result, so that one check at the end passes
  // on an error from any of them.
  CoreResult<IdSet> ids = IdSet{};
  if (key == "$and" || key == "$or") {
    if (!value.is_array()) {
      return refuse(key == "$and" ? "validated $and must be a list"
                                  : "validated $or must be a list");
    }
    ids = key == "$and" ? materialize_and_list(value.as_array(), side, field_indexes, universe)
                        : materialize_or_list(value.as_array(), side, field_indexes, universe);
  } else if (key == "$not") {
    // Swapping the side turns the cover of the operand's failing documents into the cover of the
    // negation's matches, and the reverse, without computing a complement.
    ids = materialize_probe(value, other(side), field_indexes, universe);
  } else {
    ids = materialize_field(value, find_index(field_indexes, key), side, universe.size(), universe);
  }
  if (!ids) return base::fail(std::move(ids).error());
  return std::optional<IdSet>(std::move(*ids));
}

}  // namespace mirldb::filter::plan
