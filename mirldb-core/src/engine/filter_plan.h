// The plans a filtered read of an index is made from. A caller's filter is
// either structured ({"document_ids": [...], "metadata": {...}}, either key
// optional) or bare (the whole object is a metadata filter); planning turns
// it into the documents that pass, or into a per-hit test when testing is
// cheaper than listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::engine {

namespace filter_plan {

// Every document passes.
struct NoFilter {
  friend bool operator==(const NoFilter&, const NoFilter&) = default;
};
// Exactly these documents pass (none when empty).
struct DocumentIds {
  filter::IdSet ids;
  friend bool operator==(const DocumentIds&, const DocumentIds&) = default;
};
// The candidates that satisfy the predicate pass.
struct CheckedCandidates {
  filter::IdSet candidates;
  json::Value predicate;
  friend bool operator==(const CheckedCandidates&, const CheckedCandidates&) = default;
};
// The anchor members pass, less the denylist members that fail the predicate.
struct AnchorDenylist {
  filter::IdSet anchor;
  filter::IdSet denylist;
  json::Value predicate;
  friend bool operator==(const AnchorDenylist&, const AnchorDenylist&) = default;
};
// The documents satisfying the predicate pass; with a denylist, exactly
// those outside it. matching_count is at least 1.
struct Predicate {
  std::uint64_t matching_count = 0;
  std::uint64_t failing_count = 0;
  json::Value predicate;
  std::optional<filter::IdSet> denylist;
  friend bool operator==(const Predicate&, const Predicate&) = default;
};

}  // namespace filter_plan

using FilterPlan =
    std::variant<filter_plan::NoFilter, filter_plan::DocumentIds, filter_plan::CheckedCandidates,
                 filter_plan::AnchorDenylist, filter_plan::Predicate>;

namespace query_filter_plan {

// Search without restriction; document_count documents pass.
struct Unrestricted {
  std::uint64_t document_count = 0;
  friend bool operator==(const Unrestricted&, const Unrestricted&) = default;
};
// No document can pass: no hits.
struct NothingMatches {
  friend bool operator==(const NothingMatches&, const NothingMatches&) = default;
};
// Search only these chunks (of document_count admitted documents).
struct Candidates {
  std::vector<std::string> chunk_ids;
  std::uint64_t document_count = 0;
  friend bool operator==(const Candidates&, const Candidates&) = default;
};
// Search unrestricted and test each hit's document; every denylist member
// fails, so its hits are dropped without a test.
struct Predicate {
  std::optional<filter::IdSet> denylist;
  json::Value predicate;
  std::uint64_t matching_count = 0;
  std::uint64_t failing_count = 0;
  friend bool operator==(const Predicate&, const Predicate&) = default;
};

// Search only the rows of these documents (at least one).
struct Documents {
  filter::IdSet ids;
  friend bool operator==(const Documents&, const Documents&) = default;
};

}  // namespace query_filter_plan

using QueryFilterPlan =
    std::variant<query_filter_plan::Unrestricted, query_filter_plan::NothingMatches,
                 query_filter_plan::Candidates, query_filter_plan::Predicate>;

// A QueryFilterPlan that names the admitted documents instead of listing
// their chunks: the search turns them into rows of the native index itself.
using QueryDocumentPlan =
    std::variant<query_filter_plan::Unrestricted, query_filter_plan::NothingMatches,
                 query_filter_plan::Documents, query_filter_plan::Predicate>;

}  // namespace mirldb::engine
