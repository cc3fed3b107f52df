/*
 * Builds, caches and queries the clusters of an index. Rows are decoded from the native index into
 * a cluster source, which feeds either the adoption of persisted postings or k-means; the result
 * goes into the index's cluster slot, and a second slot holds the runs that say where each
 * cluster's rows lie. A search fills both slots if needed, picks clusters, then scans their slot
 * ranges or their regrouped copy. The index is taken as const although its slots are written, so a
 * call on a const index can still change them.
 */
#include "mirldb-core/src/engine/ann_clusters.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <utility>

#include "base/src/pool.h"
#include "mirldb-core/src/engine/ann_adopt.h"

namespace mirldb::engine {
namespace {

// The slots [first, end) of each cluster when each cluster's rows fill
// consecutive slots of the index (in any order); nothing otherwise.
std::vector<std::pair<std::uint32_t, std::uint32_t>> slot_ranges_of(
    const SpindrelNativeIndex& native, std::span<const std::vector<std::uint64_t>> postings) {
  // One range per cluster, in postings order. Rows in slots 7, 5 and 6 give low 5 and high 7; 7 -
  // 5 + 1 equals the 3 ids, so the range is [5, 8). Slots 5, 6 and 9 span 5 for 3 ids, and that
  // one cluster voids the ranges of all.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(postings.size());
  for (const std::vector<std::uint64_t>& ids : postings) {
    std::size_t low = std::numeric_limits<std::size_t>::max();
    std::size_t high = 0;
    for (std::uint64_t id : ids) {
      const std::optional<std::size_t> slot = native.index().slot_of(id);
      if (!slot) return {};
      low = std::min(low, *slot);
      high = std::max(high, *slot);
    }
    // Distinct ids hold distinct slots, so a span as long as the list is
    // exactly its slots.
    if (ids.empty() || high - low + 1 != ids.size()) return {};
    ranges.emplace_back(static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high + 1));
  }
  return ranges;
}

// The rows of the chosen clusters as allow bits over `rows` slots.
vector::RowBits rows_of_ranges(std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges,
                               std::span<const std::size_t> chosen, std::size_t rows) {
  vector::RowBits bits;
  bits.words.assign((rows + 63) / 64, 0);
  for (std::size_t c : chosen) {
    const auto [first, end] = ranges[c];
    // The count is added up from range lengths, not from bits set, so it is right only while the
    // chosen clusters are distinct and their ranges do not overlap.
    bits.count += end - first;
    // Single bits up to a word boundary, then whole words, then the rest. For [60, 200) that is
    // bits 60 to 63, words 1 and 2 (slots 64 to 191), then bits 192 to 199.
    std::size_t r = first;
    for (; r < end && r % 64 != 0; ++r) bits.words[r / 64] |= std::uint64_t{1} << (r % 64);
    for (; r + 64 <= end; r += 64) bits.words[r / 64] = ~std::uint64_t{0};
    for (; r < end; ++r) bits.words[r / 64] |= std::uint64_t{1} << (r % 64);
  }
  return bits;
}

}  // namespace

CoreResult<std::optional<vector::ClusterSource>> cluster_source_rows(
    const VectorOnlyIndex& index) {
  ASSIGN_OR_RETURN(const SpindrelNativeIndex* native, index.spindrel_index());
  const spindrel::id_map::IdMapIndex& rows = native->index();
  if (!rows.dim()) return std::nullopt;  // a lazy index decodes no rows
  const std::size_t dim = static_cast<std::size_t>(native->native_dim());
  const std::vector<std::uint64_t>& slot_ids = rows.slot_to_id();

  // Rows the adapter names, in slot order, then by chunk id.
  struct Kept {
    std::string_view chunk_id;
    std::uint64_t stable_id;
  };
  std::vector<Kept> kept;
  kept.reserve(slot_ids.size());
  for (const std::uint64_t id : slot_ids) {
    const auto named = native->chunk_id_of(id);
    // An id without a chunk id is left out, so the source can hold fewer rows than the index has
    // slots.
    if (!named) continue;
    kept.push_back(Kept{*named, id});
  }
  if (kept.size() < 2) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.chunk_id < b.chunk_id; });

  vector::ClusterSource source;
  source.dim = dim;
  source.chunk_ids.reserve(kept.size());
  source.stable_ids.reserve(kept.size());
  for (const Kept& k : kept) {
    source.chunk_ids.emplace_back(k.chunk_id);
    source.stable_ids.push_back(k.stable_id);
  }
  // Decoded side by side, each part straight into its place in chunk id order.
  source.vectors.resize(kept.size() * dim);
  // 1200 rows make 3 parts of 512, 512 and 176 rows. The target is sized beforehand and the parts
  // do not overlap, so the workers copy without a lock.
  constexpr std::size_t kPartRows = 512;
  const std::size_t parts = (kept.size() + kPartRows - 1) / kPartRows;
  // One byte per part: the packed bits of a vector<bool> would share words between workers and
  // race.
  std::vector<std::uint8_t> decoded(parts, 1);
  base::pool::parallel_for(parts, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const std::size_t first = p * kPartRows;
      const std::size_t count = std::min(kPartRows, kept.size() - first);
      const auto part = rows.reconstruct_rows(
          std::span<const std::uint64_t>(source.stable_ids).subspan(first, count));
      if (!part || part->size() != count * dim) {
        decoded[p] = 0;
        continue;
      }
      std::copy(part->begin(), part->end(),
                source.vectors.begin() + static_cast<std::ptrdiff_t>(first * dim));
    }
  });
  // Every id comes from the slot table, so a part fails only on a broken index.
  if (std::find(decoded.begin(), decoded.end(), 0) != decoded.end()) return std::nullopt;
  source.rotation = rows.rotation_matrix();
  return source;
}

CoreResult<void> ensure_cluster_index(const VectorOnlyIndex& index) {
  // This return does not look at the runs, so a caller that needs them calls ensure_cluster_runs
  // itself.
  if (!index.ann() || index.cluster_index) return {};
  // Persisted postings are tried once, before any k-means.
  if (const std::shared_ptr<const storage::LoadedAnn> pending = std::move(index.loaded_ann)) {
    // The slot is emptied before the attempt, while pending keeps the postings alive. A refusal
    // shows only as a cluster_index that is still empty, and control goes on to k-means.
    index.loaded_ann.reset();
    adopt_persisted_ann(index, *pending);
    if (index.cluster_index) {
      RETURN_IF_ERROR(ensure_cluster_runs(index));
      return {};
    }
  }
  ASSIGN_OR_RETURN(std::optional<vector::ClusterSource> source, cluster_source_rows(index));
  // Success with the slot still empty: callers must test cluster_index as well as the error.
  if (!source) return {};
  const std::uint64_t k =
      vector::ann_cluster_count(index.ann()->clusters, source->chunk_ids.size());
  index.cluster_index =
      std::make_shared<const vector::ClusterIndex>(vector::ClusterIndex::build(*source, k));
  // The runs are part of what a first ANN query would otherwise wait for.
  RETURN_IF_ERROR(ensure_cluster_runs(index));
  return {};
}

CoreResult<std::optional<std::vector<std::uint64_t>>> ann_candidate_stable_ids(
    const VectorOnlyIndex& index, std::span<const float> query, std::size_t minimum) {
  if (!index.ann()) return std::nullopt;
  RETURN_IF_ERROR(ensure_cluster_index(index));
  // This copy keeps the clusters alive for the call even if the slot is replaced.
  const std::shared_ptr<const vector::ClusterIndex> clusters = index.cluster_index;
  if (!clusters) return std::nullopt;
  return clusters->restricting_candidates(query, index.session_nprobe, index.ann()->nprobe,
                                          minimum);
}

CoreResult<std::shared_ptr<const ClusterRuns>> ensure_cluster_runs(const VectorOnlyIndex& index) {
  const std::shared_ptr<const vector::ClusterIndex> clusters = index.cluster_index;
  if (!clusters) return std::shared_ptr<const ClusterRuns>{};
  ASSIGN_OR_RETURN(const SpindrelNativeIndex* native, index.spindrel_index());
  // Held runs are reused only if all four marks match. They own their clusters, so an equal
  // pointer means the same object; native is a bare address, which the row count and stamp back
  // up.
  const std::shared_ptr<const ClusterRuns> held = index.cluster_runs;
  if (held && held->clusters == clusters && held->native == native &&
      held->rows == native->row_count() && held->rows_stamp == native->rows_stamp()) {
    return held;
  }
  auto built = std::make_shared<ClusterRuns>();
  built->clusters = clusters;
  built->native = native;
  built->rows = native->row_count();
  built->rows_stamp = native->rows_stamp();
  built->slot_ranges = slot_ranges_of(*native, clusters->postings());
  // Rows are copied only when the ranges are empty, so a reader tests slot_ranges first and turns
  // to runs otherwise.
  if (built->slot_ranges.empty()) built->runs = native->build_runs(clusters->postings());
  index.cluster_runs = built;
  return std::shared_ptr<const ClusterRuns>(std::move(built));
}

CoreResult<std::optional<std::vector<VectorSearchHit>>> ann_search(const VectorOnlyIndex& index,
                                                                   std::span<const float> query,
                                                                   std::uint64_t fetch) {
  if (!index.ann()) return std::nullopt;
  RETURN_IF_ERROR(ensure_cluster_index(index));
  const std::shared_ptr<const vector::ClusterIndex> clusters = index.cluster_index;
  if (!clusters) return std::nullopt;
  const auto chosen = clusters->restricting_clusters(query, index.session_nprobe,
                                                     index.ann()->nprobe, fetch);
  // Nothing here is no failure: it tells the caller that the clusters do not restrict this query.
  if (!chosen) return std::nullopt;
  ASSIGN_OR_RETURN(const std::shared_ptr<const ClusterRuns> runs, ensure_cluster_runs(index));
  ASSIGN_OR_RETURN(const SpindrelNativeIndex* native, index.spindrel_index());
  // The chosen cluster numbers index slot_ranges and runs alike, since both were built from the
  // same postings in the same order.
  if (!runs->slot_ranges.empty()) {
    ASSIGN_OR_RETURN(std::vector<VectorSearchHit> hits,
                     native->search_rows(query, fetch,
                                         rows_of_ranges(runs->slot_ranges, *chosen, runs->rows)));
    return hits;
  }
  ASSIGN_OR_RETURN(std::vector<VectorSearchHit> hits,
                   native->search_runs(query, fetch, runs->runs, *chosen));
  return hits;
}

CoreResult<bool> warm_ann(const VectorOnlyIndex& index) {
  const auto& ann = index.ann();
  // These tests need only the chunk count, so an index that would not prune is turned away before
  // any rows are decoded or clustered.
  const std::uint64_t rows = index.chunk_documents.size();  // one per chunk
  if (!ann || rows < 2) return false;
  const std::uint64_t clusters = vector::ann_cluster_count(ann->clusters, rows);
  if (clusters < 2) return false;
  // Probing as many clusters as there are, say 8 of 8, would visit every row.
  if (vector::ann_nprobe(std::nullopt, ann->nprobe, clusters) >= clusters) return false;
  RETURN_IF_ERROR(ensure_cluster_index(index));
  return index.cluster_index != nullptr;
}

}  // namespace mirldb::engine
