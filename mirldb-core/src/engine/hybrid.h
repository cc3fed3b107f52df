// Reciprocal-rank fusion of a vector and a lexical ranking into one hybrid
// ranking: each list adds 1 / (60 + rank) to every chunk it holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "mirldb-core/src/types.h"

namespace mirldb::engine {

// The rank constant of the fusion.
inline constexpr double kRrfRankConstant = 60.0;

// How many candidates each side of a hybrid search asks for:
// max(5 * top_k, 50), saturating instead of wrapping for huge top_k.
std::uint64_t hybrid_candidate_count(std::uint64_t top_k);

struct FusedHit {
  double score = 0.0;
  CoreSearchHit hit;  // the first hit stored for the chunk
  // The list that last contributed, so that a list counts a chunk once.
  std::uint32_t last_list = 0;
};

// Chunk id to its fused hit, for one hybrid search.
class FusionMap {
 public:
  explicit FusionMap(std::size_t expected_chunks) { entries_.reserve(expected_chunks); }

  // Adds the reciprocal-rank contributions of one ranked list (best first):
  // rank r (1-based) adds 1 / ((r - 1) + 60 + 1). A chunk repeated later in
  // the same list is skipped but its place still counts for later ranks. A
  // chunk already held keeps its first stored hit; hits are moved from.
  void add_rrf_hits(std::span<CoreSearchHit> hits);

  // The fused hits by fused score descending, equal scores by chunk id
  // ascending in byte order, at most `top_k`, each scored with its fused
  // score rounded to single precision. Leaves the map empty.
  std::vector<CoreSearchHit> take_ranked(std::uint64_t top_k);

 private:
  std::unordered_map<std::string, FusedHit> entries_;
  std::uint32_t lists_added_ = 0;
};

// The hybrid ranking of the two lists: the vector hits are added first, so a
// chunk found by both keeps its vector hit's document id and metadata and
// sums the vector contribution and then the lexical one.
std::vector<CoreSearchHit> fuse_hybrid_hits(std::vector<CoreSearchHit> vector_hits,
                                            CoreSearchResults lexical, std::uint64_t top_k);

}  // namespace mirldb::engine
