// BM25 ranking over one index's lexical units: the serving snapshot (every
// posting's whole BM25 contribution and every term's largest one, computed
// once per change of the index) and MaxScore top-k over it.
//
// The ranking is exact: it returns the same units, scores and order as
// scoring every unit that holds a query term and sorting by score descending,
// ties by unit id ascending in byte order. Pruning only decides which units
// are scored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mirldb-core/src/lexical/bm25.h"

namespace mirldb::engine {

// The snapshot of `index`: for every term held by at least one unit and with
// a positive idf, its postings with their BM25 scores sorted by slot and its
// largest posting score. avgdl is the mean unit length (1.0 for an index
// whose units are all empty). Does not touch the index's cache cell.
lexical::ServingSnapshot build_serving(const lexical::Bm25Index& index);

// The index's cached snapshot, built into its cache cell when absent. The
// reference lives until the index next changes. Not thread-safe (see
// Bm25Index).
const lexical::ServingSnapshot& serving_snapshot(const lexical::Bm25Index& index);

// One ranked unit. `unit_id` points into `index` and lives until it changes.
struct RankedUnit {
  std::string_view unit_id;
  double score = 0.0;
  lexical::Slot slot = 0;
};

// The best `top_k` units for `terms` (the query's distinct terms in token
// order; a unit's score is the sum of its posting scores over them in that
// order), best first. `allowed`, when given, restricts the ranking to those
// slots and must be sorted ascending. `terms` must come from the snapshot of
// `index`, which names the units.
std::vector<RankedUnit> rank_maxscore(const lexical::Bm25Index& index,
                                      std::span<const lexical::ServingTerm* const> terms,
                                      std::uint64_t top_k,
                                      const std::vector<lexical::Slot>* allowed);

// Tokenises `query`, keeps its distinct tokens in ascending byte order and
// ranks the units of `index` for those found in its snapshot (building the
// snapshot when absent). No units, no tokens or no known token give no
// units.
std::vector<RankedUnit> rank_query(const lexical::Bm25Index& index, std::string_view query,
                                   std::uint64_t top_k,
                                   const std::vector<lexical::Slot>* allowed);

}  // namespace mirldb::engine
