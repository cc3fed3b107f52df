/*
 * Merges vector and lexical hits into one ranking by position rather than by raw score, since each
 * list adds a reciprocal-rank share to a chunk's total. Lists are added one after another, and
 * taking the ranking empties the map.
 */
#include "mirldb-core/src/engine/hybrid.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace mirldb::engine {

std::uint64_t hybrid_candidate_count(std::uint64_t top_k) {
  constexpr std::uint64_t kMinimum = 50;
  constexpr std::uint64_t kFactor = 5;
  // Avoids overflow in the product. Otherwise a top_k of 4 gives 20, raised to 50, and 20 gives
  // 100.
  if (top_k > std::numeric_limits<std::uint64_t>::max() / kFactor) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return std::max(kFactor * top_k, kMinimum);
}

void FusionMap::add_rrf_hits(std::span<CoreSearchHit> hits) {
  const std::uint32_t list = ++lists_added_;
  for (std::size_t position = 0; position < hits.size(); ++position) {
    CoreSearchHit& hit = hits[position];
    const double contribution =
        1.0 / (static_cast<double>(position) + kRrfRankConstant + 1.0);
    const auto held = entries_.find(hit.chunk_id);
    if (held == entries_.end()) {
      // The key is copied first because the hit, with its chunk_id, is moved in the same call.
      std::string key = hit.chunk_id;
      entries_.emplace(std::move(key), FusedHit{contribution, std::move(hit), list});
      continue;
    }
    // A chunk repeated within one list scores only for its first, best position.
    if (held->second.last_list == list) continue;
    held->second.score += contribution;
    held->second.last_list = list;
  }
}

std::vector<CoreSearchHit> FusionMap::take_ranked(std::uint64_t top_k) {
  std::vector<FusedHit*> ranked;
  ranked.reserve(entries_.size());
  for (auto& [chunk_id, fused] : entries_) ranked.push_back(&fused);
  const auto before = [](const FusedHit* a, const FusedHit* b) {
    if (a->score > b->score) return true;
    if (b->score > a->score) return false;
    // Equal scores fall back to the unique chunk id, so the order does not depend on map
    // iteration.
    return a->hit.chunk_id < b->hit.chunk_id;
  };
  const std::size_t keep =
      static_cast<std::size_t>(std::min<std::uint64_t>(top_k, ranked.size()));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep),
                    ranked.end(), before);

  std::vector<CoreSearchHit> hits;
  hits.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    CoreSearchHit& hit = hits.emplace_back(std::move(ranked[i]->hit));
    hit.score = static_cast<float>(ranked[i]->score);
  }
  // The hits were moved out of these entries, which are now hollow.
  entries_.clear();
  return hits;
}

std::vector<CoreSearchHit> fuse_hybrid_hits(std::vector<CoreSearchHit> vector_hits,
                                            CoreSearchResults lexical, std::uint64_t top_k) {
  FusionMap fusion(vector_hits.size() + lexical.hits.size());
  fusion.add_rrf_hits(vector_hits);
  fusion.add_rrf_hits(lexical.hits);
  return fusion.take_ranked(top_k);
}

}  // namespace mirldb::engine
