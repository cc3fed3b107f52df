/*
 * Turns a filter into a search plan by measuring it first and building sets afterwards. Provably
 * empty or full results return at once, then the conjunction planner gets its turn, and its empty
 * answer hands the choice back to the size thresholds here. Exact resolution is the fallback when
 * no earlier rule applies.
 */
#include "mirldb-core/src/filter/plan/plan.h"

#include <limits>
#include <utility>

#include "mirldb-core/src/filter/plan/and_plan.h"
#include "mirldb-core/src/filter/plan/probe.h"
#include "mirldb-core/src/filter/resolve.h"

namespace mirldb::filter::plan {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return (b != 0 && a > kMax / b) ? kMax : a * b;
}

}  // namespace

CoreResult<MetadataFilterPlan> plan_metadata_filter(const json::Value& filter,
                                                    const FieldIndexes& field_indexes,
                                                    const IdSet& universe) {
  const std::uint64_t n = universe.size();
  ASSIGN_OR_RETURN(const Count count, count_node(filter, field_indexes, universe));
  ASSIGN_OR_RETURN(const ProbeSize matching,
                   probe_info(filter, Side::kMatching, field_indexes, universe));
  ASSIGN_OR_RETURN(const ProbeSize failing,
                   probe_info(filter, Side::kFailing, field_indexes, universe));

  if ((count && *count == 0) || (matching && *matching == 0)) return Allowlist{};
  if ((count && *count == n) || (failing && *failing == 0)) {
    return Scan{n, 0, IdSet{}, true};
  }

  ASSIGN_OR_RETURN(std::optional<MetadataFilterPlan> conjunctive,
                   plan_conjunctive_filter(filter, field_indexes, universe));
  if (conjunctive) return std::move(*conjunctive);

  if (failing) {
    // Without an exact count the matching bound stands in, and without either, kMax lets a small
    // enough failing side win. Failing 60 against 1000 passes (960 < 1000), 63 does not (1008).
    const std::uint64_t bound = count ? *count : (matching ? *matching : kMax);
    // Below 2^60 the product 16 * failing cannot wrap.
    if (*failing < (std::uint64_t{1} << 60) && 16 * *failing < bound) {
      ASSIGN_OR_RETURN(IdSet denylist,
                       materialize_probe(filter, Side::kFailing, field_indexes, universe));
      return Scan{std::nullopt, std::nullopt, std::move(denylist), false};
    }
  }
  // With n = 900, a count of 601 scans (1803 > 1800) and 600 does not.
  if (count && saturating_mul(3, *count) > saturating_mul(2, n)) {
    return Scan{*count, *count > n ? 0 : n - *count, std::nullopt, false};
  }
  ASSIGN_OR_RETURN(IdSet ids, resolve_filter(filter, field_indexes, universe));
  return Allowlist{std::move(ids)};
}

}  // namespace mirldb::filter::plan
