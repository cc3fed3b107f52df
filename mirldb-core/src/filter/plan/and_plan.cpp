/*
 * Chooses how to evaluate a filter whose conditions must all hold, judging by set sizes taken from
 * the field indexes. plan_conjunctive_filter splits the filter into conjuncts, gathers sizes and
 * an exactness flag for each, and passes them to four planners in a fixed order; the first plan
 * returned wins, and an empty optional means that none applied. The remaining functions tell the
 * planners whether a probe is exact, which set a condition matches and whether one document
 * satisfies it. They recurse from filter to entry and back, with a NestingGuard held per filter
 * object.
 */
#include "mirldb-core/src/filter/plan/and_plan.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "mirldb-core/src/filter/members.h"
#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/src/filter/set_ops.h"

namespace mirldb::filter::plan {
namespace {

using json::Value;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Limits for plain products: a value below 2^60 can be multiplied by 16, and one below 2^63 by 2,
// without wrapping 64 bits.
constexpr std::uint64_t kTwoTo60 = std::uint64_t{1} << 60;
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

base::Unexpected<CoreError> refuse(std::string_view message) {
  return base::fail(invalid(message));
}

// Finds the overflow by dividing before it multiplies, so a huge product compares as the largest
// value instead of wrapping to a small one. Zero is tested first because b is the divisor.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return (b != 0 && a > kMax / b) ? kMax : a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// Null means that no index exists for the field. Callers read it as a field no document holds, not
// as an error.
const FieldIndex* find_index(const FieldIndexes& field_indexes, std::string_view field) {
  const auto it = field_indexes.find(field);
  return it == field_indexes.end() ? nullptr : &it->second;
}

// Prefers the count, then the matching probe size, and with neither assumes that the conjunct
// matches the whole universe, so an unknown conjunct never looks small.
std::uint64_t estimate(const AndConjunct& c, std::uint64_t n) {
  if (c.count) return *c.count;
  if (c.matching_probe) return *c.matching_probe;
  return n;
}

// The failing bound is only meaningful with a failing probe.
std::uint64_t failing_bound(const AndConjunct& c) {
  // Takes the larger figure, so a small probe cannot hide a larger failing count derived from the
  // conjunct's count.
  return c.failing_count ? std::max(*c.failing_count, *c.failing_probe) : *c.failing_probe;
}

// True when fewer than a third of the documents can fail the conjunct: with n = 100, a bound of 33
// passes (99 < 100) and 34 does not. An unknown failing side is never unselective, while a bound
// of 0 passes even in an empty universe.
bool unselective_for_denylist(const AndConjunct& c, std::uint64_t n) {
  if (!c.failing_probe) return false;
  const std::uint64_t b = failing_bound(c);
  // A product that overflows fails the test.
  return b == 0 || (b <= kMax / 3 && 3 * b < n);
}

// Needs matching_probe to be set, which plan_selective_anchor checks first. The order of the tests
// matters: an empty match is selective even when n is 0 and the count therefore equals n as well.
bool selective(const AndConjunct& c, std::uint64_t n) {
  const std::uint64_t m = *c.matching_probe;
  if ((c.count && *c.count == 0) || m == 0) return true;
  if (c.count && *c.count == n) return false;
  if (c.failing_probe && *c.failing_probe == 0) return false;
  if (c.failing_probe) {
    const std::uint64_t bound = c.count ? *c.count : m;
    // Rejects a conjunct that nearly everything passes: with a failing probe of 10, a bound of 161
    // is rejected (160 < 161) and 160 is not.
    if (saturating_mul(16, *c.failing_probe) < bound) return false;
  }
  // Rejects a count above two thirds of the universe: with n = 90, 60 is still selective (180
  // against 180) and 61 is not.
  if (c.count && saturating_mul(3, *c.count) > saturating_mul(2, n)) return false;
  return true;
}

// This and the next five helpers hide the two forms of a conjunct: a nested one is a whole filter
// object from an $and list, the other a single key with its value.
CoreResult<Count> conjunct_count(const Conjunct& c, const FieldIndexes& fi, const IdSet& u) {
  return c.nested ? count_node(*c.value, fi, u) : count_entry(c.key, *c.value, fi, u);
}

CoreResult<ProbeSize> conjunct_probe(const Conjunct& c, Side side, const FieldIndexes& fi,
                                     const IdSet& u) {
  return c.nested ? probe_info(*c.value, side, fi, u) : probe_entry(c.key, *c.value, side, fi, u);
}

CoreResult<bool> conjunct_matching_exact(const Conjunct& c, const FieldIndexes& fi,
                                         const IdSet& u) {
  return c.nested ? filter_matching_probe_is_exact(*c.value, fi, u)
                  : entry_matching_probe_is_exact(c.key, *c.value, fi, u);
}

bool conjunct_failing_exact(const Conjunct& c) {
  return c.nested ? filter_failing_materialization_is_exact(*c.value)
                  : entry_failing_materialization_is_exact(c.key, *c.value);
}

CoreResult<bool> conjunct_index_check(std::string_view id, const Conjunct& c,
                                      const FieldIndexes& fi) {
  return c.nested ? indexed_filter_matches_document(id, *c.value, fi)
                  : indexed_entry_matches_document(id, c.key, *c.value, fi);
}

CoreResult<MatchingPosting> conjunct_posting(const Conjunct& c, const FieldIndexes& fi,
                                             const IdSet& u) {
  return c.nested ? matching_posting_for_filter(*c.value, fi, u)
                  : matching_posting_for_entry(c.key, *c.value, fi, u);
}

// Candidates: the selective conjunct with the fewest candidates, when it is far
// smaller than every other conjunct.
CoreResult<std::optional<MetadataFilterPlan>> plan_selective_anchor(
    std::span<const AndConjunct> conjuncts, const FieldIndexes& fi, const IdSet& universe) {
  const std::uint64_t n = universe.size();
  std::optional<std::size_t> anchor;
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    const AndConjunct& c = conjuncts[i];
    if (!c.matching_probe || !selective(c, n)) continue;
    // The strict comparison keeps the earliest conjunct when sizes tie, so the same filter and
    // sizes give the same anchor.
    if (!anchor || *c.matching_probe < *conjuncts[*anchor].matching_probe) anchor = i;
  }
  if (!anchor) return std::optional<MetadataFilterPlan>();
  const std::uint64_t m = *conjuncts[*anchor].matching_probe;
  std::uint64_t others = kMax;
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    if (i != *anchor) others = std::min(others, estimate(conjuncts[i], n));
  }
  // The first test has to come first, as it keeps 16 * m from wrapping. An anchor of 5 candidates
  // is accepted when the next smallest estimate is 81 (80 < 81) and rejected when it is 80.
  if (m >= kTwoTo60 || 16 * m >= others) return std::optional<MetadataFilterPlan>();
  ASSIGN_OR_RETURN(IdSet ids, materialize_conjunct_probe(conjuncts[*anchor].conjunct,
                                                         Side::kMatching, fi, universe));
  // The ids come from the anchor alone; the other conjuncts have not been applied, so some of
  // these documents may still fail them.
  return std::optional<MetadataFilterPlan>(PredicateCandidates{std::move(ids)});
}

// Exact denylist: the complement of one exactly known conjunct plus the documents
// failing the others, an exact denylist.
CoreResult<std::optional<MetadataFilterPlan>> plan_exact_complement(
    std::span<const AndConjunct> conjuncts, const FieldIndexes& fi, const IdSet& universe) {
  const std::uint64_t n = universe.size();
  struct Candidate {
    std::size_t position;
    std::uint64_t cost;
    std::uint64_t matching;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    const AndConjunct& c = conjuncts[i];
    if (!c.matching_probe_exact || !c.matching_probe) continue;
    const std::uint64_t m = *c.matching_probe;
    // The cost estimates the denylist: the documents outside this conjunct plus the failing probes
    // of all the others. Overlaps are counted twice, so it can exceed the final size.
    std::uint64_t cost = m > n ? 0 : n - m;
    bool others_fail_known = true;
    for (std::size_t j = 0; j < conjuncts.size(); ++j) {
      if (j == i) continue;
      if (!conjuncts[j].failing_probe) {
        others_fail_known = false;
        break;
      }
      cost = saturating_add(cost, *conjuncts[j].failing_probe);
    }
    if (!others_fail_known) continue;
    // Accepts only when the denylist would be less than half of what the conjunct matches. With n
    // = 1000, m = 900 and other failing probes of 40 in total, the cost is 140 and 280 < 900
    // passes.
    if (cost < kTwoTo63 && 2 * cost < m) candidates.push_back({i, cost, m});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     // The cheapest denylist is tried first, then the conjunct matching more
                     // documents, then the earlier one.
                     if (a.cost != b.cost) return a.cost < b.cost;
                     if (a.matching != b.matching) return a.matching > b.matching;
                     return a.position < b.position;
                   });
  for (const Candidate& candidate : candidates) {
    ASSIGN_OR_RETURN(MatchingPosting posting,
                     conjunct_posting(conjuncts[candidate.position].conjunct, fi, universe));
    // An exact probe size does not guarantee that the matching set itself can be had, so a
    // conjunct without one gives way to the next candidate.
    if (posting.is_none()) continue;
    IdSet denylist = difference(universe, posting.ids());
    for (std::size_t j = 0; j < conjuncts.size(); ++j) {
      if (j == candidate.position) continue;
      const Conjunct& other = conjuncts[j].conjunct;
      ASSIGN_OR_RETURN(IdSet failing,
                       materialize_conjunct_probe(other, Side::kFailing, fi, universe));
      // Exact failing sets join the denylist whole, which saves an index check for each id.
      if (conjunct_failing_exact(other)) {
        union_into(denylist, failing);
        continue;
      }
      // An inexact failing probe may hold documents that satisfy the
      // conjunct; only those the index check refutes are added.
      for (const std::string& id : failing) {
        ASSIGN_OR_RETURN(bool holds, conjunct_index_check(id, other, fi));
        if (!holds) denylist.insert(id);
      }
    }
    const std::uint64_t failing = denylist.size();
    // The denylist is a set, so a document failing several conjuncts counts once and n minus its
    // size is the number of matches. This is why both counts are filled in and the last field is
    // true.
    return std::optional<MetadataFilterPlan>(
        Scan{failing > n ? 0 : n - failing, failing, std::move(denylist), true});
  }
  return std::optional<MetadataFilterPlan>();
}

}  // namespace

// The caller must have seen a probe size for this side. The planners test that before they call,
// so an entry that then yields no set is reported as an error and not taken for an empty set.
CoreResult<IdSet> materialize_conjunct_probe(const Conjunct& conjunct, Side side,
                                             const FieldIndexes& field_indexes,
                                             const IdSet& universe) {
  if (conjunct.nested) return materialize_probe(*conjunct.value, side, field_indexes, universe);
  ASSIGN_OR_RETURN(
      std::optional<IdSet> ids,
      materialize_entry_probe(conjunct.key, *conjunct.value, side, field_indexes, universe));
  if (!ids) return refuse("validated conjunct probe disappeared");
  return std::move(*ids);
}

// Applies when every conjunct passes the one-third test by itself, and unites their failing probes
// into one denylist. The test is made for each conjunct, not for the union. All tests run before
// the first set is built, so a rejected plan costs no materialisation.
CoreResult<std::optional<MetadataFilterPlan>> plan_all_unselective_denylist(
    std::span<const AndConjunct> conjuncts, const FieldIndexes& field_indexes,
    const IdSet& universe) {
  const std::uint64_t n = universe.size();
  for (const AndConjunct& c : conjuncts) {
    if (!unselective_for_denylist(c, n)) return std::optional<MetadataFilterPlan>();
  }
  IdSet denylist;
  for (const AndConjunct& c : conjuncts) {
    ASSIGN_OR_RETURN(IdSet failing, materialize_conjunct_probe(c.conjunct, Side::kFailing,
                                                               field_indexes, universe));
    union_into(denylist, failing);
  }
  // The counts stay empty and the last field false because a failing probe may hold documents that
  // satisfy its conjunct, so the size of the union is not a reliable count.
  return std::optional<MetadataFilterPlan>(
      Scan{std::nullopt, std::nullopt, std::move(denylist), false});
}

// Pairs the smallest exactly known matching set with the documents that fail the other conjuncts.
// The anchor is exempt from the one-third test; a single other conjunct that misses it ends the
// attempt.
CoreResult<std::optional<MetadataFilterPlan>> plan_complement_knockout(
    std::span<const AndConjunct> conjuncts, const FieldIndexes& field_indexes,
    const IdSet& universe) {
  const std::uint64_t n = universe.size();
  std::optional<std::size_t> anchor;
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    const AndConjunct& c = conjuncts[i];
    if (!c.matching_probe_exact || !c.matching_probe) continue;
    if (!anchor || *c.matching_probe < *conjuncts[*anchor].matching_probe) anchor = i;
  }
  if (!anchor) return std::optional<MetadataFilterPlan>();
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    if (i != *anchor && !unselective_for_denylist(conjuncts[i], n)) {
      return std::optional<MetadataFilterPlan>();
    }
  }
  ASSIGN_OR_RETURN(IdSet anchor_ids,
                   materialize_conjunct_probe(conjuncts[*anchor].conjunct, Side::kMatching,
                                              field_indexes, universe));
  IdSet knockout;
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    if (i == *anchor) continue;
    ASSIGN_OR_RETURN(
        IdSet failing,
        materialize_conjunct_probe(conjuncts[i].conjunct, Side::kFailing, field_indexes, universe));
    union_into(knockout, failing);
  }
  // The two sets are handed over separately: the knockout is not subtracted here and may hold ids
  // that are not among the anchor's.
  return std::optional<MetadataFilterPlan>(
      AnchorKnockout{std::move(anchor_ids), std::move(knockout)});
}

CoreResult<std::optional<MetadataFilterPlan>> plan_conjunctive_filter(
    const Value& filter, const FieldIndexes& field_indexes, const IdSet& universe) {
  if (!filter.is_object()) return refuse("validated filter must be an object");
  const std::vector<const json::Member*> members = sorted_members(filter.as_object());
  std::vector<Conjunct> parts;
  // A lone $and is opened into its children. With two or more members, each member is a conjunct,
  // and an $and among them stays one entry. Fewer than two parts leave nothing to weigh against
  // each other, so no plan is made.
  if (members.size() == 1 && members.front()->key == "$and") {
    const Value& list = members.front()->value;
    if (!list.is_array()) return refuse("validated $and must be a list");
    // The parts point into the filter, which must stay unchanged while planning runs.
    for (const Value& child : list.as_array()) parts.push_back({true, {}, &child});
  } else if (members.size() >= 2) {
    for (const json::Member* member : members)
      parts.push_back({false, member->key, &member->value});
  }
  if (parts.size() < 2) return std::optional<MetadataFilterPlan>();

  const std::uint64_t n = universe.size();
  std::vector<AndConjunct> conjuncts;
  conjuncts.reserve(parts.size());
  for (const Conjunct& part : parts) {
    AndConjunct facts;
    facts.conjunct = part;
    ASSIGN_OR_RETURN(facts.count, conjunct_count(part, field_indexes, universe));
    ASSIGN_OR_RETURN(facts.matching_probe,
                     conjunct_probe(part, Side::kMatching, field_indexes, universe));
    // Derived from the count, so it is missing whenever the count is; the clamp keeps a count
    // above n from wrapping.
    if (facts.count) facts.failing_count = *facts.count > n ? 0 : n - *facts.count;
    ASSIGN_OR_RETURN(facts.failing_probe,
                     conjunct_probe(part, Side::kFailing, field_indexes, universe));
    ASSIGN_OR_RETURN(facts.matching_probe_exact,
                     conjunct_matching_exact(part, field_indexes, universe));
    conjuncts.push_back(facts);
  }

  // The order decides which plan is used when several would fit. For n = 1000, take exact
  // conjuncts matching 300 and 950, with failing probes of 700 and 50. The anchor fails (16 * 300
  // >= 950), the complement costs 750 either way and is too dear, and 700 is over a third, so the
  // knockout plan is reached: 3 * 50 < 1000.
  ASSIGN_OR_RETURN(auto plan, plan_selective_anchor(conjuncts, field_indexes, universe));
  if (plan) return plan;
  ASSIGN_OR_RETURN(plan, plan_exact_complement(conjuncts, field_indexes, universe));
  if (plan) return plan;
  ASSIGN_OR_RETURN(plan, plan_all_unselective_denylist(conjuncts, field_indexes, universe));
  if (plan) return plan;
  return plan_complement_knockout(conjuncts, field_indexes, universe);
}

// --- exactness --------------------------------------------------------------

CoreResult<bool> filter_matching_probe_is_exact(const Value& filter,
                                                const FieldIndexes& field_indexes,
                                                const IdSet& universe) {
  if (!filter.is_object()) return refuse("validated filter must be an object");
  NestingGuard guard;
  if (!guard.ok()) return refuse(kValidatedTooDeep);
  const auto members = sorted_members(filter.as_object());
  // An empty filter matches the whole universe, which is known exactly; several members would need
  // an intersection, so they are not claimed as exact.
  if (members.empty()) return true;
  if (members.size() > 1) return false;
  return entry_matching_probe_is_exact(members.front()->key, members.front()->value, field_indexes,
                                       universe);
}

// A list is exact only when it adds nothing to its single child, apart from the empty $and, which
// matches everything. An empty $or is reported as inexact.
CoreResult<bool> entry_matching_probe_is_exact(std::string_view key, const Value& value,
                                               const FieldIndexes& field_indexes,
                                               const IdSet& universe) {
  if (key == "$and" || key == "$or") {
    if (!value.is_array()) {
      return refuse(key == "$and" ? "validated $and must be a list"
                                  : "validated $or must be a list");
    }
    const json::Array& list = value.as_array();
    if (key == "$and" && list.empty()) return true;
    if (list.size() != 1) return false;
    return filter_matching_probe_is_exact(list.front(), field_indexes, universe);
  }
  if (key == "$not") return false;
  if (value.is_string()) return true;
  if (!value.is_object()) return refuse("validated field spec must be a string or operator map");
  const auto ops = sorted_members(value.as_object());
  if (ops.size() != 1) return false;
  ASSIGN_OR_RETURN(ProbeSize size, probe_operator(ops.front()->key, ops.front()->value,
                                                  find_index(field_indexes, key), Side::kMatching,
                                                  universe.size()));
  // A single operator counts as exact when the index can give a size for its matching side; a size
  // of 0 qualifies too, since only the presence of a value is tested.
  return size.has_value();
}

// Answers false for a malformed or too deeply nested filter instead of giving an error. False is
// the cautious answer: plan_exact_complement then checks each id against the index, and that check
// can report the error.
bool filter_failing_materialization_is_exact(const Value& filter) {
  if (!filter.is_object()) return false;
  NestingGuard guard;
  if (!guard.ok()) return false;
  for (const json::Member* member : sorted_members(filter.as_object())) {
    if (!entry_failing_materialization_is_exact(member->key, member->value)) return false;
  }
  return true;
}

bool entry_failing_materialization_is_exact(std::string_view key, const Value& value) {
  if (key == "$not") return false;
  if (key == "$and") {
    if (!value.is_array()) return false;
    // A document fails an $and when it fails any child, so the failing set is a union, exact when
    // each child's is. An empty list passes.
    return std::all_of(value.as_array().begin(), value.as_array().end(), [](const Value& child) {
      return filter_failing_materialization_is_exact(child);
    });
  }
  if (key == "$or") {
    return value.is_array() && value.as_array().size() == 1 &&
           value.as_array().front().is_object() &&
           filter_failing_materialization_is_exact(value.as_array().front());
  }
  // Field conditions are accepted without looking at their value.
  return true;
}

// --- matching postings -------------------------------------------------------

CoreResult<MatchingPosting> matching_posting_for_filter(const Value& filter,
                                                        const FieldIndexes& field_indexes,
                                                        const IdSet& universe) {
  if (!filter.is_object()) return refuse("validated filter must be an object");
  NestingGuard guard;
  if (!guard.ok()) return refuse(kValidatedTooDeep);
  const auto members = sorted_members(filter.as_object());
  if (members.empty()) return MatchingPosting::shared(universe);
  if (members.size() > 1) return MatchingPosting::none();
  return matching_posting_for_entry(members.front()->key, members.front()->value, field_indexes,
                                    universe);
}

CoreResult<MatchingPosting> matching_posting_for_entry(std::string_view key, const Value& value,
                                                       const FieldIndexes& field_indexes,
                                                       const IdSet& universe) {
  if (key == "$and") {
    if (!value.is_array()) return refuse("validated $and must be a list");
    const json::Array& list = value.as_array();
    if (list.empty()) return MatchingPosting::shared(universe);
    if (list.size() > 1) return MatchingPosting::none();
    return matching_posting_for_filter(list.front(), field_indexes, universe);
  }
  if (key == "$or") {
    if (!value.is_array()) return refuse("validated $or must be a list");
    IdSet result;
    for (const Value& child : value.as_array()) {
      ASSIGN_OR_RETURN(MatchingPosting posting,
                       matching_posting_for_filter(child, field_indexes, universe));
      // One child without a set spoils the whole $or: a union of the rest would lack that child's
      // matches. An empty list leaves the result empty, as nothing satisfies it.
      if (posting.is_none()) return MatchingPosting::none();
      union_into(result, posting.ids());
    }
    return MatchingPosting::owned(std::move(result));
  }
  if (key == "$not") return MatchingPosting::none();
  return matching_posting_for_field(find_index(field_indexes, key), value, universe);
}

// Field conditions that hold for listed values or ranges get a set straight from the index. The
// negative ones, $ne, $nin and $exists false, get one only when it is provably empty, which is
// read from a size equal to n and so relies on every indexed id being in the universe.
CoreResult<MatchingPosting> matching_posting_for_field(const FieldIndex* index, const Value& spec,
                                                       const IdSet& universe) {
  const auto posting_of = [&](const std::string& v) {
    const IdSet* ids = index == nullptr ? nullptr : index->posting(v);
    return ids == nullptr ? MatchingPosting::owned({}) : MatchingPosting::shared(*ids);
  };
  if (spec.is_string()) return posting_of(spec.as_string());
  if (!spec.is_object()) return refuse("validated field spec must be a string or operator map");
  const auto ops = sorted_members(spec.as_object());
  if (ops.size() != 1) return MatchingPosting::none();
  const std::string& op = ops.front()->key;
  const Value& operand = ops.front()->value;
  const std::uint64_t n = universe.size();
  if (op == "$eq" || op == "$ne") {
    if (!operand.is_string()) {
      return refuse(op == "$eq" ? "validated $eq operand must be a string"
                                : "validated $ne operand must be a string");
    }
    if (op == "$eq") return posting_of(operand.as_string());
    // If all 3 documents of a universe hold "red", $ne "red" matches nothing; if only 2 do, the
    // answer is none().
    if (index != nullptr && index->posting_size(operand.as_string()) == n) {
      return MatchingPosting::owned({});
    }
    return MatchingPosting::none();
  }
  if (op == "$in" || op == "$nin") {
    if (!operand.is_array()) {
      return refuse(op == "$in" ? "validated $in operand must be a list"
                                : "validated $nin operand must be a list");
    }
    std::vector<const IdSet*> postings;
    if (index != nullptr) {
      for (const Value& element : operand.as_array()) {
        if (!element.is_string()) {
          return refuse(op == "$in" ? "validated $in values must be strings"
                                    : "validated $nin values must be strings");
        }
        // Values no document holds are skipped, and a repeated value adds the same posting again,
        // which leaves the union unchanged.
        if (const IdSet* ids = index->posting(element.as_string())) postings.push_back(ids);
      }
    }
    IdSet united = union_of(postings);
    if (op == "$in") return MatchingPosting::owned(std::move(united));
    if (united.size() == n) return MatchingPosting::owned({});
    return MatchingPosting::none();
  }
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    if (!operand.is_string()) return refuse("validated ordered operand must be a string");
    if (index == nullptr) return MatchingPosting::owned({});
    // The lookup may build or update the index's ordered view through a const reference, so one
    // index must not be used here by two threads at once.
    return MatchingPosting::owned(index->resolve_ordered(op, operand.as_string()));
  }
  if (op == "$exists") {
    if (!operand.is_bool()) return refuse("validated $exists operand must be a boolean");
    if (operand.as_bool()) {
      return index == nullptr ? MatchingPosting::owned({})
                              : MatchingPosting::shared(index->documents());
    }
    if (index != nullptr && index->documents().size() == n) return MatchingPosting::owned({});
    return MatchingPosting::none();
  }
  return refuse("unsupported validated operator");
}

// --- index checks --------------------------------------------------------------

bool indexed_value_matches(std::string_view document_id, const FieldIndex* index,
                           std::string_view value) {
  if (index == nullptr) return false;
  const IdSet* ids = index->posting(value);
  return ids != nullptr && ids->contains(document_id);
}

namespace {

// A document without the field fails $eq, $in and the ordered operators but satisfies $ne and
// $nin, which simply negate the lookup. Hence $gt and $lte are not opposites: such a document
// fails both.
CoreResult<bool> indexed_operator_matches(std::string_view id, const std::string& op,
                                          const Value& operand, const FieldIndex* index) {
  if (op == "$eq" || op == "$ne") {
    if (!operand.is_string()) {
      return refuse(op == "$eq" ? "validated $eq operand must be a string"
                                : "validated $ne operand must be a string");
    }
    const bool in = indexed_value_matches(id, index, operand.as_string());
    return op == "$eq" ? in : !in;
  }
  if (op == "$in" || op == "$nin") {
    if (!operand.is_array()) {
      return refuse(op == "$in" ? "validated $in operand must be a list"
                                : "validated $nin operand must be a list");
    }
    bool found = false;
    if (index != nullptr) {
      for (const Value& element : operand.as_array()) {
        if (!element.is_string()) {
          return refuse(op == "$in" ? "validated $in values must be strings"
                                    : "validated $nin values must be strings");
        }
        // Once found, the remaining elements are only checked for shape.
        if (!found) found = indexed_value_matches(id, index, element.as_string());
      }
    }
    return op == "$in" ? found : !found;
  }
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    if (!operand.is_string()) return refuse("validated ordered operand must be a string");
    if (index == nullptr) return false;
    // value_of may fill its cache, so the rule of one thread at a time per index applies here as
    // well.
    const std::string* value = index->value_of(id);
    return value != nullptr && compare_ordered(*value, op, operand.as_string());
  }
  if (op == "$exists") {
    if (!operand.is_bool()) return refuse("validated $exists operand must be a boolean");
    const bool has = index != nullptr && index->documents().contains(id);
    return has == operand.as_bool();
  }
  return refuse("unsupported validated operator");
}

}  // namespace

// All members must hold, so an empty filter is true. It stops at the first that fails, and a
// malformed member after that one is not reported.
CoreResult<bool> indexed_filter_matches_document(std::string_view document_id, const Value& filter,
                                                 const FieldIndexes& field_indexes) {
  if (!filter.is_object()) return refuse("validated filter must be an object");
  NestingGuard guard;
  if (!guard.ok()) return refuse(kValidatedTooDeep);
  for (const json::Member* member : sorted_members(filter.as_object())) {
    ASSIGN_OR_RETURN(bool holds, indexed_entry_matches_document(document_id, member->key,
                                                                member->value, field_indexes));
    if (!holds) return false;
  }
  return true;
}

CoreResult<bool> indexed_entry_matches_document(std::string_view document_id, std::string_view key,
                                                const Value& value,
                                                const FieldIndexes& field_indexes) {
  if (key == "$and" || key == "$or") {
    if (!value.is_array()) {
      return refuse(key == "$and" ? "validated $and must be a list"
                                  : "validated $or must be a list");
    }
    std::size_t held = 0;
    for (const Value& child : value.as_array()) {
      ASSIGN_OR_RETURN(bool holds,
                       indexed_filter_matches_document(document_id, child, field_indexes));
      // Counts instead of stopping early, so an error in any child is returned whatever the others
      // gave. With 2 of 3 children holding, $and is false and $or true; an empty $and is true (0
      // == 0) and an empty $or false.
      held += holds ? 1 : 0;
    }
    return key == "$and" ? held == value.as_array().size() : held > 0;
  }
  if (key == "$not") {
    // An error leaves the function here and is never negated into a match.
    ASSIGN_OR_RETURN(bool holds,
                     indexed_filter_matches_document(document_id, value, field_indexes));
    return !holds;
  }
  const FieldIndex* index = find_index(field_indexes, key);
  if (value.is_string()) return indexed_value_matches(document_id, index, value.as_string());
  if (!value.is_object()) return refuse("validated field spec must be a string or operator map");
  // Operators on one field are joined by and: value "5" meets $gte "3" with $lt "7" because both
  // hold. An empty operator map is true, even for a document without the field.
  for (const json::Member* op : sorted_members(value.as_object())) {
    ASSIGN_OR_RETURN(bool holds, indexed_operator_matches(document_id, op->key, op->value, index));
    if (!holds) return false;
  }
  return true;
}

}  // namespace mirldb::filter::plan
