/*
 * Answers a multi-vector query by decoding the stored patches of the admitted documents into one
 * flat float buffer, scoring that buffer in a single MaxSim call, then sorting and cutting the
 * hits. While documents are gathered, the buffer, the patch counts and the hits grow in step, so
 * position i means the same document in counts, hits and the returned scores. Sorting must
 * therefore wait until the scores have been copied into the hits.
 */
#include "mirldb-core/src/engine/multivector_search.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "mirldb-core/src/storage/multivec_patch.h"
#include "spindrel/src/maxsim.h"

namespace mirldb::engine {

namespace {

// Scores, best first; a NaN score ranks below every number, equal scores
// (and NaNs among themselves) by document id ascending.
bool ranks_before(const CoreSearchHit& a, const CoreSearchHit& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  // Exactly one score is NaN here, and a goes first when b is that one. Comparing NaN with > alone
  // would break the strict weak ordering the sort needs.
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.document_id < b.document_id;
}

}  // namespace

CoreResult<CoreSearchResults> search_multivector(const VectorOnlyIndex& index, const float* query,
                                                 std::size_t n_query, std::size_t width,
                                                 std::uint64_t top_k, const json::Value* filter) {
  if (top_k == 0) return base::fail(CoreError::invalid_argument("top_k must be positive"));
  const std::size_t dim = index.vector_dim();
  if (n_query == 0 || width != dim) {
    return base::fail(CoreError::invalid_argument("query dimension does not match index"));
  }
  ASSIGN_OR_RETURN(const auto admitted, index.resolve_filter(filter));

  // Two documents with 2 and 3 whole patches at dim 4 leave 20 floats here and {2, 3} in counts.
  std::vector<float> patches;
  std::vector<std::size_t> counts;
  std::vector<CoreSearchHit> hits;
  for (const std::string& document_id : admitted) {
    const DocumentRecord* document = index.find_document(document_id);
    if (document == nullptr || !document->multivec) continue;
    const MultiVecRecord& payload = *document->multivec;
    // Only whole patches are scored: a trailing partial patch is dropped.
    const std::size_t count =
        storage::multivec_store::append_patches(payload.dtype, payload.bytes, dim, patches);
    // Skipping before both pushes keeps counts and hits aligned.
    if (count == 0) continue;
    counts.push_back(count);
    hits.push_back({document_id, document_id, 0.0f, document->metadata});
  }
  CoreSearchResults results;
  if (hits.empty()) return results;

  auto scores = spindrel::maxsim::maxsim_scores(std::span<const float>(query, n_query * dim),
                                                n_query, dim, patches, counts);
  if (!scores) return base::fail(CoreError::internal(scores.error().message));
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].score = (*scores)[i];
  std::stable_sort(hits.begin(), hits.end(), ranks_before);
  // Taken before the cut, so it can exceed the number of hits returned.
  results.total_considered = hits.size();
  if (hits.size() > top_k) hits.resize(static_cast<std::size_t>(top_k));
  results.hits = std::move(hits);
  return results;
}

}  // namespace mirldb::engine
