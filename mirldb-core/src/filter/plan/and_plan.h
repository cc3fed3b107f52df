// Planning of conjunctions, one conjunct at a time: candidates from one
// selective conjunct, an exact denylist from the complement of one exactly
// known conjunct, an unverified denylist when every conjunct rarely fails,
// or an anchor conjunct with a knockout list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/filter/field_index.h"
#include "mirldb-core/src/filter/plan/plan.h"
#include "mirldb-core/src/filter/plan/probe.h"
#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::filter::plan {

// One condition of a conjunction: an entry (key and value) of the filter
// object, or a nested filter (an element of the list of a "$and" that is the
// filter's only key). Borrows from the filter.
struct Conjunct {
  bool nested = false;
  std::string_view key;                // entries only
  const json::Value* value = nullptr;  // the entry's value, or the nested filter
};

// The facts of one conjunct, computed once.
struct AndConjunct {
  Count count;
  ProbeSize matching_probe;
  Count failing_count;  // N - count, present with count
  ProbeSize failing_probe;
  Conjunct conjunct;
  // The materialised matching probe is exactly the conjunct's documents.
  bool matching_probe_exact = false;
};

// The exact documents of a conjunct when the field indexes hold them
// readily: borrowed from a field index or the universe, newly built, or none.
class MatchingPosting {
 public:
  static MatchingPosting none() { return MatchingPosting(); }
  static MatchingPosting shared(const IdSet& ids) { return MatchingPosting(&ids); }
  static MatchingPosting owned(IdSet ids) { return MatchingPosting(std::move(ids)); }

  bool is_none() const { return std::holds_alternative<std::monostate>(data_); }
  bool is_shared() const { return std::holds_alternative<const IdSet*>(data_); }
  // Requires !is_none().
  const IdSet& ids() const {
    return is_shared() ? *std::get<const IdSet*>(data_) : std::get<IdSet>(data_);
  }

 private:
  MatchingPosting() = default;
  explicit MatchingPosting(const IdSet* ids) : data_(ids) {}
  explicit MatchingPosting(IdSet ids) : data_(std::move(ids)) {}
  std::variant<std::monostate, const IdSet*, IdSet> data_;
};

// A plan for a filter of two or more conjuncts, or nothing: the caller then
// applies its own rules.
CoreResult<std::optional<MetadataFilterPlan>> plan_conjunctive_filter(
    const json::Value& filter, const FieldIndexes& field_indexes, const IdSet& universe);

CoreResult<IdSet> materialize_conjunct_probe(const Conjunct& conjunct, Side side,
                                             const FieldIndexes& field_indexes,
                                             const IdSet& universe);

// Third choice: a denylist of every conjunct's failing probe, when each fails on
// fewer than a third of the documents.
CoreResult<std::optional<MetadataFilterPlan>> plan_all_unselective_denylist(
    std::span<const AndConjunct> conjuncts, const FieldIndexes& field_indexes,
    const IdSet& universe);

// Last choice: the smallest exactly known conjunct as anchor, the others' failing
// probes as knockout.
CoreResult<std::optional<MetadataFilterPlan>> plan_complement_knockout(
    std::span<const AndConjunct> conjuncts, const FieldIndexes& field_indexes,
    const IdSet& universe);

CoreResult<MatchingPosting> matching_posting_for_filter(const json::Value& filter,
                                                        const FieldIndexes& field_indexes,
                                                        const IdSet& universe);
CoreResult<MatchingPosting> matching_posting_for_entry(std::string_view key,
                                                       const json::Value& value,
                                                       const FieldIndexes& field_indexes,
                                                       const IdSet& universe);
CoreResult<MatchingPosting> matching_posting_for_field(const FieldIndex* index,
                                                       const json::Value& spec,
                                                       const IdSet& universe);

CoreResult<bool> filter_matching_probe_is_exact(const json::Value& filter,
                                                const FieldIndexes& field_indexes,
                                                const IdSet& universe);
CoreResult<bool> entry_matching_probe_is_exact(std::string_view key, const json::Value& value,
                                               const FieldIndexes& field_indexes,
                                               const IdSet& universe);

// Whether the failing probe set holds only failing documents.
bool filter_failing_materialization_is_exact(const json::Value& filter);
bool entry_failing_materialization_is_exact(std::string_view key, const json::Value& value);

// What the predicate would answer for the document, read from the field
// indexes alone.
CoreResult<bool> indexed_filter_matches_document(std::string_view document_id,
                                                 const json::Value& filter,
                                                 const FieldIndexes& field_indexes);
CoreResult<bool> indexed_entry_matches_document(std::string_view document_id, std::string_view key,
                                                const json::Value& value,
                                                const FieldIndexes& field_indexes);
// Whether the document is in the posting set of `value`.
bool indexed_value_matches(std::string_view document_id, const FieldIndex* index,
                           std::string_view value);

}  // namespace mirldb::filter::plan
