/*
 * Turns per-query hit lists into three parallel row-major arrays in two passes: the first finds
 * the longest list, which sets the row width, and the second appends each row and fills it to that
 * width.
 */
#include "mirldb-core/src/engine/batch_results.h"

#include <algorithm>
#include <cassert>

namespace mirldb::engine {

VectorBatchArrays pack_results_to_arrays(std::span<const CoreSearchResults> results,
                                         std::uint64_t nq) {
  assert(nq == results.size());
  VectorBatchArrays packed;
  packed.nq = nq;
  for (const CoreSearchResults& result : results) {
    packed.k = std::max<std::uint64_t>(packed.k, result.hits.size());
  }
  const std::size_t cells = results.size() * static_cast<std::size_t>(packed.k);
  packed.scores.reserve(cells);
  packed.document_ids.reserve(cells);
  packed.metadata.reserve(cells);
  for (const CoreSearchResults& result : results) {
    for (const CoreSearchHit& hit : result.hits) {
      packed.scores.push_back(hit.score);
      packed.document_ids.push_back(hit.document_id);
      packed.metadata.push_back(hit.metadata);
    }
    // Short rows must be filled for i * k + j to hold: with 3 hits and then 1, k is 3, the second
    // row starts at 3 and gets two fillers.
    for (std::size_t pad = result.hits.size(); pad < packed.k; ++pad) {
      packed.scores.push_back(0.0f);
      packed.document_ids.emplace_back();
      packed.metadata.emplace_back();
    }
  }
  return packed;
}

}  // namespace mirldb::engine
