// How a vector search applies a metadata filter: an exact allowlist, a scan
// that skips a denylist or tests each document, candidates to test, or an
// anchor set with a knockout list. The choice reads only set sizes; at most
// the chosen plan's sets are built.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/filter/field_index.h"
#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::filter::plan {

// Exactly the matching documents; empty when nothing can match.
struct Allowlist {
  IdSet ids;
  friend bool operator==(const Allowlist&, const Allowlist&) = default;
};

// Every document is considered. With a denylist, every failing document is
// in it (and, when `denylist_exact`, every listed document fails), so the
// documents outside it match; without one, each document must be tested and
// both counts are present.
struct Scan {
  std::optional<std::uint64_t> matching_count;
  std::optional<std::uint64_t> failing_count;
  std::optional<IdSet> denylist;
  bool denylist_exact = false;
  friend bool operator==(const Scan&, const Scan&) = default;
};

// Every matching document is among `ids`; each must be tested.
struct PredicateCandidates {
  IdSet ids;
  friend bool operator==(const PredicateCandidates&, const PredicateCandidates&) = default;
};

// `anchor` is exactly the documents satisfying one conjunct of the filter;
// every anchor document that fails the filter is in `knockout`. Anchor
// documents outside `knockout` match; those in it must be tested.
struct AnchorKnockout {
  IdSet anchor;
  IdSet knockout;
  friend bool operator==(const AnchorKnockout&, const AnchorKnockout&) = default;
};

using MetadataFilterPlan = std::variant<Allowlist, Scan, PredicateCandidates, AnchorKnockout>;

// Plans the normalised `filter` over the index's field indexes and its
// universe (every document id). Thresholds: a denylist when the documents
// that might fail are fewer than a sixteenth of those expected to match; a
// predicate scan when more than two thirds of all documents are known to
// match; otherwise the exact allowlist. Conjunctions may get candidates, an
// exact denylist or an anchor knockout first. May fill ordered caches of the
// field indexes (one thread per index). Fails only for filters that did not
// come from `walk`.
CoreResult<MetadataFilterPlan> plan_metadata_filter(const json::Value& filter,
                                                    const FieldIndexes& field_indexes,
                                                    const IdSet& universe);

}  // namespace mirldb::filter::plan
