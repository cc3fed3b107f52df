/*
 * Answers a vector query in stages, each narrowing what the next must read. The query_vector
 * entries look up the index; query_index_vector checks the arguments, opens the rescoring store if
 * needed and runs the quantized path, falling back to the scalar scan on an Unsupported error. The
 * quantized path turns the filter into a row set or a plan, fetches raw hits, rescores them when
 * rescoring_path allows it, and assembles the results. Row sets are shared between queries through
 * the cache held by the index, which is valid only while three stamps match. The reader must be
 * opened before the quantized path, which takes the index as const and only looks for it.
 */
#include "mirldb-core/src/engine/vector_query.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "mirldb-core/src/engine/ann_clusters.h"
#include "mirldb-core/src/engine/rescore.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/spvf_reader.h"
#include "mirldb-core/src/vector/ann.h"

namespace mirldb::engine {

// Rows of the filters that admitted a list of documents, by the filter's
// compact text, while the index is as it was when they were resolved: a
// repeated filter then skips planning and the documents-to-rows pass.
// Bounded in entries and bytes; the oldest entry goes first.
struct FilterRowCache {
  // The three stamps belong to the whole cache, not to an entry: a change in one of them makes all
  // entries stale together, and the next add drops them.
  std::uint64_t generation = 0;
  std::uint64_t filter_stamp = 0;
  std::uint64_t rows_stamp = 0;
  struct Entry {
    std::string key;
    vector::RowBits rows;
    // Kept beside the rows because results report the number of admitted documents, which cannot
    // be read back from a row set when a document has several chunks or none.
    std::uint64_t document_count = 0;
  };
  std::deque<Entry> entries;
  // Sum of the row words and key bytes of the entries present. It must change together with
  // entries, since add evicts by it.
  std::size_t bytes = 0;

  // The two limits meet at an average of 256 KiB an entry (64 MiB / 256). Smaller entries reach
  // the count first: 256 sets of 15,625 words take 32,000,000 bytes. Larger ones reach the byte
  // limit first.
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  bool current(const VectorOnlyIndex& index, const SpindrelNativeIndex& native) const {
    return generation == index.generation && filter_stamp == index.filter_stamp &&
           rows_stamp == native.rows_stamp();
  }
  // The pointer leads into the deque, so use it before the next add, which may evict the entry.
  // Stamps are not checked here: call current first, or a stale row set may be returned.
  const Entry* find(std::string_view key) const {
    for (const Entry& entry : entries) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }
  // Stale entries are cleared before the size test, so the stamps move forward even when the new
  // entry turns out too large to keep. Equal keys are not looked for; the caller adds after a
  // failed lookup.
  void add(const VectorOnlyIndex& index, const SpindrelNativeIndex& native, std::string key,
           const vector::RowBits& rows, std::uint64_t document_count) {
    if (!current(index, native)) {
      entries.clear();
      bytes = 0;
      generation = index.generation;
      filter_stamp = index.filter_stamp;
      rows_stamp = native.rows_stamp();
    }
    const std::size_t size = rows.words.size() * sizeof(std::uint64_t) + key.size();
    // Without this return, an oversized entry would evict everything else and still break the byte
    // limit.
    if (size > kMaxBytes) return;
    while (!entries.empty() && (entries.size() >= kMaxEntries || bytes + size > kMaxBytes)) {
      // This must be the same formula as size above, or bytes would drift from the real sum. As
      // size fits on its own, the loop ends at the latest with an empty deque.
      bytes -= entries.front().rows.words.size() * sizeof(std::uint64_t) + entries.front().key.size();
      entries.pop_front();
    }
    entries.push_back(Entry{std::move(key), rows, document_count});
    bytes += size;
  }
};

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Saturating conversion of a double: NaN and values below 0 give 0, values at
// or above 2^64 give the largest value.
std::uint64_t saturating_u64(double value) {
  // Written as a negated comparison because every comparison with NaN is false, so NaN lands here
  // too.
  if (!(value > 0.0)) return 0;
  // The bound is 2^64, which a double holds exactly, whereas the largest 64-bit integer would
  // round up to it. Casting a value this large would be undefined behaviour.
  if (value >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(value);
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left instead of adding first, because an unsigned sum would wrap
  // round to a small number.
  return a > kU64Max - b ? kU64Max : a + b;
}

std::uint64_t twice_sat(std::uint64_t a) { return add_sat(a, a); }

using query_filter_plan::Documents;
using query_filter_plan::NothingMatches;
using query_filter_plan::Predicate;
using query_filter_plan::Unrestricted;

// The total is the number of documents the filter admitted, not the number of hits, so it can be
// above zero with no hits.
CoreSearchResults results(std::vector<CoreSearchHit> hits, std::uint64_t total) {
  CoreSearchResults out;
  out.hits = std::move(hits);
  out.total_considered = total;
  return out;
}

// Raw hits of one pool: the batch's first search when it was made for
// this pool, else a search of its own.
CoreResult<std::vector<VectorSearchHit>> pool_search(
    const SpindrelNativeIndex& native, std::span<const float> query, std::uint64_t pool,
    std::optional<std::vector<VectorSearchHit>>& first_raw) {
  if (first_raw) {
    std::vector<VectorSearchHit> raw = std::move(*first_raw);
    // A moved-from optional still counts as set, so without the reset the next, larger pool would
    // get an empty vector instead of a new search.
    first_raw.reset();
    return raw;
  }
  return native.search(query, pool, {});
}

// Pool loop A: grow an unrestricted search until top_k hits pass the
// predicate, the pool covers every row, or the index runs out of rows.
CoreResult<std::vector<CoreSearchHit>> plain_predicate_hits(
    const VectorOnlyIndex& index, const SpindrelNativeIndex& native,
    std::span<const float> query, std::uint64_t k, std::uint64_t n, std::uint64_t pool,
    const Predicate& plan, std::optional<std::vector<VectorSearchHit>> first_raw) {
  // Each round searches again from the top with a larger pool, so its hits replace those of the
  // round before. With n = 1000 and a first pool of 36 the pools are 36, 72, 144, 288, 576 and
  // 1000.
  while (true) {
    ASSIGN_OR_RETURN(std::vector<VectorSearchHit> raw,
                     pool_search(native, query, pool, first_raw));
    // Taken before raw is moved away; the test below needs the count before filtering to tell an
    // exhausted index from a strict predicate.
    const std::size_t found = raw.size();
    ASSIGN_OR_RETURN(std::vector<CoreSearchHit> hits,
                     index.assemble_vector_hits_filtered(std::move(raw), plan.predicate, k));
    if (pool >= n || found < pool || hits.size() >= k) return hits;
    // Capping at n makes the last pool cover exactly all rows, which the test above then
    // recognises.
    pool = std::min(twice_sat(pool), n);
  }
}

// Pool loop B: grow the search until `target` hits pass, then rescore them.
CoreResult<std::vector<CoreSearchHit>> rescored_predicate_hits(
    const VectorOnlyIndex& index, const SpindrelNativeIndex& native,
    std::span<const float> query, std::uint64_t k, std::uint64_t n, std::uint64_t target,
    const Predicate& plan, std::optional<std::vector<VectorSearchHit>> first_raw) {
  std::uint64_t pool = target;
  std::vector<VectorSearchHit> kept;
  // A pool of 0, from no rows or a zero oversampled count, makes no search and leaves kept empty.
  while (pool > 0) {
    ASSIGN_OR_RETURN(std::vector<VectorSearchHit> raw,
                     pool_search(native, query, pool, first_raw));
    const std::size_t found = raw.size();
    ASSIGN_OR_RETURN(kept, index.passing_prefix_pool(std::move(raw), plan.predicate, target));
    if (pool >= n || found < pool || kept.size() >= target) break;
    pool = std::min(twice_sat(pool), n);
  }
  // Rescoring gets target, not k, and the cut to k is left to the assembly, so exact scores decide
  // which candidates make the final k.
  std::vector<VectorSearchHit> rescored = rescore_raw_hits(index, query, std::move(kept), target);
  return index.assemble_vector_hits_filtered(std::move(rescored), plan.predicate, k);
}

// Pool loop C: as B, but hits of denylisted documents (all of which fail) are
// dropped before any predicate test or row read.
CoreResult<std::vector<CoreSearchHit>> rescored_denylist_hits(
    const VectorOnlyIndex& index, const SpindrelNativeIndex& native,
    std::span<const float> query, std::uint64_t k, std::uint64_t n, std::uint64_t pool,
    std::uint64_t want, const Predicate& plan,
    std::optional<std::vector<VectorSearchHit>> first_raw) {
  const filter::IdSet& denylist = *plan.denylist;
  std::vector<VectorSearchHit> kept;
  while (pool > 0) {
    ASSIGN_OR_RETURN(std::vector<VectorSearchHit> raw,
                     pool_search(native, query, pool, first_raw));
    const std::size_t found = raw.size();
    // The larger search returns the earlier hits again, so keeping the old ones would list them
    // twice.
    kept.clear();
    for (VectorSearchHit& hit : raw) {
      if (kept.size() >= want) break;
      if (denylist.count(hit.document_id) != 0) continue;
      kept.push_back(std::move(hit));
    }
    if (pool >= n || found < pool || kept.size() >= want) break;
    pool = std::min(twice_sat(pool), n);
  }
  std::vector<VectorSearchHit> rescored = rescore_raw_hits(index, query, std::move(kept), want);
  // The denylist only removes documents known to fail, so the predicate is still applied to the
  // hits that remain.
  return index.assemble_vector_hits_filtered(std::move(rescored), plan.predicate, k);
}

// want of loop C: the oversampled count, at most the rows outside the denylist.
std::uint64_t denylist_want(const VectorOnlyIndex& index, std::uint64_t n,
                            const VectorQuerySizes& sizes, const Predicate& plan) {
  const std::uint64_t denied = index.chunk_count_for_documents(*plan.denylist);
  // The comparison guards the unsigned subtraction. With n = 1000, 990 denied chunks and an
  // oversampled count of 40, the result is 10: waiting for 40 would only force the pool up to n.
  return std::min(n > denied ? n - denied : 0, sizes.oversampled);
}

}  // namespace

// The session's oversampling wins over the index's, and 4.0 stands if neither is set. For top_k =
// 10 and 4.0, oversampled is 40, and m is 25 in an index of 25 rows. The ceiling keeps fractions
// from losing a candidate: 5 x 1.5 gives 8. Cluster numbers are filled in even without ANN
// options, so ann_wanted has to check for those itself.
VectorQuerySizes vector_query_sizes(const VectorOnlyIndex& index, std::uint64_t n,
                                    std::uint64_t top_k) {
  VectorQuerySizes sizes;
  if (index.session_oversample) {
    sizes.oversample = static_cast<double>(*index.session_oversample);
  } else if (index.rescore() && index.rescore()->oversample) {
    sizes.oversample = static_cast<double>(*index.rescore()->oversample);
  }
  sizes.oversampled = saturating_u64(std::ceil(static_cast<double>(top_k) * sizes.oversample));
  sizes.m = std::min(n, sizes.oversampled);
  const auto& ann = index.ann();
  const std::optional<std::uint64_t> clusters = ann ? ann->clusters : std::nullopt;
  sizes.clusters = vector::ann_requested_clusters(clusters, n);
  sizes.clusters_eff = vector::ann_cluster_count(clusters, n);
  sizes.nprobe = vector::ann_nprobe(index.session_nprobe, ann ? ann->nprobe : std::nullopt,
                                    sizes.clusters_eff);
  sizes.nprobe_eff = vector::ann_nprobe_effective(sizes.nprobe, sizes.clusters_eff);
  return sizes;
}

// Probing every cluster, say 8 of 8, would narrow nothing, so the full search is used then. The
// caller passes has_filter by the presence of a filter, so even a filter planned as Unrestricted
// does without ANN.
bool ann_wanted(const VectorOnlyIndex& index, bool has_filter, std::uint64_t n,
                const VectorQuerySizes& sizes) {
  return !has_filter && index.ann().has_value() && n >= 2 && sizes.clusters_eff >= 2 &&
         sizes.nprobe_eff < sizes.clusters_eff;
}

// Pending rows suffice on their own, so this can hold while rescore_disabled is set or no store
// could be opened.
bool rescoring_path(const VectorOnlyIndex& index) {
  return index.rescore().has_value() &&
         (!index.pending_rows.empty() || index.spvf_reader != nullptr);
}

void ensure_rescore_reader_for_query(VectorOnlyIndex& index, const VectorQueryContext& context) {
  if (!index.rescore() || index.spvf_reader || !index.spvf_manifest || index.rescore_disabled ||
      !context.store_dir || !context.open_spvf_reader) {
    return;
  }
  auto opened = context.open_spvf_reader(*context.store_dir, *index.spvf_manifest);
  if (opened) {
    index.spvf_reader = std::move(*opened);
    return;
  }
  if (storage::spvf_store::is_transient(opened.error())) {
    std::fprintf(stderr, "mirldb: unavailable spvf sidecar for index %s; rescore skipped: %s\n",
                 index.index_key().c_str(), opened.error().to_string().c_str());
    // Leaves rescore_disabled unset, so the guard at the top lets the next query try the open
    // again.
    return;
  }
  // Setting the flag makes later calls return at the guard, which also keeps the warning from
  // repeating on every query.
  index.rescore_disabled = true;
  std::fprintf(stderr, "mirldb: unavailable spvf sidecar for index %s; rescore disabled: %s\n",
               index.index_key().c_str(), opened.error().to_string().c_str());
}

std::uint64_t first_predicate_pool(const VectorOnlyIndex& index, std::uint64_t n,
                                   std::uint64_t top_k, const VectorQuerySizes& sizes,
                                   const query_filter_plan::Predicate& plan, bool rescoring) {
  const std::uint64_t k = top_k;
  if (!rescoring) {
    const std::uint64_t extra =
        plan.denylist ? index.chunk_count_for_documents(*plan.denylist) : plan.failing_count;
    // With 3 denied chunks and k = 10 the pool is 13: at most 3 hits can be denied, so one search
    // is enough. With 500 denied chunks the pool is 36, as a small search that may need doubling
    // is tried before one of 510.
    return std::min({n, add_sat(extra, k), add_sat(twice_sat(k), 16)});
  }
  if (!plan.denylist) return sizes.m;
  const std::uint64_t denied = index.chunk_count_for_documents(*plan.denylist);
  const std::uint64_t want = denylist_want(index, n, sizes, plan);
  // The same reasoning with want in place of k: for want = 40, 5 denied chunks give 45, while 500
  // give 96.
  return std::min({add_sat(denied, want), add_sat(twice_sat(want), 16), n});
}

// A given first_raw must come from a search of exactly the size first_predicate_pool returns for
// the same arguments. The loops compare its length with that pool, and a shorter list would be
// read as the index running out of rows.
CoreResult<std::vector<CoreSearchHit>> predicate_plan_hits(
    const VectorOnlyIndex& index, const SpindrelNativeIndex& native,
    std::span<const float> query, std::uint64_t top_k, std::uint64_t n,
    const VectorQuerySizes& sizes, const query_filter_plan::Predicate& plan, bool rescoring,
    std::optional<std::vector<VectorSearchHit>> first_raw) {
  const std::uint64_t pool = first_predicate_pool(index, n, top_k, sizes, plan, rescoring);
  if (!rescoring) {
    return plain_predicate_hits(index, native, query, top_k, n, pool, plan,
                                std::move(first_raw));
  }
  if (!plan.denylist) {
    // Here pool equals sizes.m, and it serves both as the first pool and as the number of passing
    // hits to collect.
    return rescored_predicate_hits(index, native, query, top_k, n, pool, plan,
                                   std::move(first_raw));
  }
  return rescored_denylist_hits(index, native, query, top_k, n, pool,
                                denylist_want(index, n, sizes, plan), plan,
                                std::move(first_raw));
}

// Tries the cheapest way to a row set first: row postings, then the cache, then a full plan. Only
// a Documents plan yields rows worth caching; a Predicate plan has no row set and is tested hit by
// hit.
CoreResult<CoreSearchResults> query_index_vector_quantized(const VectorOnlyIndex& index,
                                                           std::span<const float> query,
                                                           std::uint64_t top_k,
                                                           const json::Value* filter) {
  const std::uint64_t k = top_k;
  // Counts chunks, one for each row, not documents.
  const std::uint64_t n = index.chunk_documents.size();
  const bool rescoring = rescoring_path(index);
  const VectorQuerySizes sizes = vector_query_sizes(index, n, k);
  // Searches the admitted rows of a filter.
  const auto search_admitted = [&](const SpindrelNativeIndex& native, const vector::RowBits& rows,
                                   std::uint64_t document_count) -> CoreResult<CoreSearchResults> {
    if (rows.count == 0) return results({}, document_count);
    const std::uint64_t fetch =
        rescoring ? std::min<std::uint64_t>(rows.count, sizes.oversampled) : k;
    ASSIGN_OR_RETURN(std::vector<VectorSearchHit> raw, native.search_rows(query, fetch, rows));
    if (rescoring) raw = rescore_raw_hits(index, query, std::move(raw), k);
    return results(index.assemble_vector_hits(std::move(raw)), document_count);
  };
  // A one-field equality or membership filter reads its rows from the row
  // postings: no document ids are walked or looked up.
  if (std::optional<AdmittedRows> admitted = index.posting_rows(filter)) {
    return search_admitted(*admitted->native, admitted->rows, admitted->document_count);
  }
  // Stays empty when there is no current cache, which saves writing the filter out for a lookup
  // that cannot succeed; the Documents branch then writes it.
  std::string filter_key;
  if (filter != nullptr && index.filter_row_cache && index.native_index) {
    const FilterRowCache& cache = *index.filter_row_cache;
    if (cache.current(index, *index.native_index)) {
      filter_key = json::write_compact(*filter);
      if (const FilterRowCache::Entry* hit = cache.find(filter_key)) {
        return search_admitted(*index.native_index, hit->rows, hit->document_count);
      }
    }
  }
  ASSIGN_OR_RETURN(QueryDocumentPlan plan, index.query_document_plan(filter));

  if (std::holds_alternative<NothingMatches>(plan)) return results({}, 0);

  if (const auto* unrestricted = std::get_if<Unrestricted>(&plan)) {
    // Rescoring can reorder the quantized ranking, so it needs more candidates than k to choose
    // from.
    const std::uint64_t fetch = rescoring ? sizes.m : k;
    std::optional<std::vector<VectorSearchHit>> ann_hits;
    if (ann_wanted(index, filter != nullptr, n, sizes)) {
      ASSIGN_OR_RETURN(ann_hits, ann_search(index, query, fetch));
    }
    ASSIGN_OR_RETURN(const SpindrelNativeIndex* native, index.spindrel_index());
    std::vector<VectorSearchHit> raw;
    // ann_hits is empty when ANN was not wanted, and the native index then searches all rows.
    if (ann_hits) {
      raw = std::move(*ann_hits);
    } else {
      ASSIGN_OR_RETURN(raw, native->search(query, fetch, {}));
    }
    if (rescoring) raw = rescore_raw_hits(index, query, std::move(raw), k);
    return results(index.assemble_vector_hits(std::move(raw)), unrestricted->document_count);
  }

  if (const auto* restricted = std::get_if<Documents>(&plan)) {
    const std::uint64_t document_count = restricted->ids.size();
    // Admitted documents without chunks have nothing to search (and need no
    // native index).
    const bool any_chunk =
        std::any_of(restricted->ids.begin(), restricted->ids.end(), [&](const std::string& id) {
          const DocumentRecord* document = index.find_document(id);
          return document != nullptr && !document->chunks.empty();
        });
    // The total still counts the admitted documents, though none of them can give a hit.
    if (!any_chunk) return results({}, document_count);
    ASSIGN_OR_RETURN(const SpindrelNativeIndex* native, index.spindrel_index());
    vector::RowBits rows = native->rows_of_documents(restricted->ids);
    if (!index.filter_row_cache) index.filter_row_cache = std::make_shared<FilterRowCache>();
    if (filter_key.empty()) filter_key = json::write_compact(*filter);
    // The cache takes its own copy of rows, so the local set can still be searched below. The key
    // is given up here and not used again.
    index.filter_row_cache->add(index, *native, std::move(filter_key), rows, document_count);
    return search_admitted(*native, rows, document_count);
  }

  const Predicate& predicate = std::get<Predicate>(plan);
  ASSIGN_OR_RETURN(const SpindrelNativeIndex* native, index.spindrel_index());
  ASSIGN_OR_RETURN(std::vector<CoreSearchHit> hits,
                   predicate_plan_hits(index, *native, query, k, n, sizes, predicate, rescoring,
                                       std::nullopt));
  return results(std::move(hits), predicate.matching_count);
}

CoreResult<CoreSearchResults> query_index_vector(VectorOnlyIndex& index,
                                                 const VectorQueryContext& context,
                                                 std::span<const float> query,
                                                 std::uint64_t top_k, const json::Value* filter) {
  if (top_k == 0) return base::fail(CoreError::invalid_argument("top_k must be positive"));
  if (query.size() != index.vector_dim()) {
    return base::fail(CoreError::invalid_argument("query dimension does not match index"));
  }
  if (!index.sidecars_loaded) {
    return base::fail(CoreError::unsupported(
        "persisted vector sidecars are not yet loaded by native core"));
  }
  // Tested after the argument checks, so a bad top_k or dimension is refused on an empty index as
  // well.
  if (index.chunk_documents.empty()) {
    // No hits, but a filter the index could not run is refused here too, so
    // that it is not first found out once documents arrive.
    RETURN_IF_ERROR(index.plan_filter(filter));
    return results({}, 0);
  }
  ensure_rescore_reader_for_query(index, context);
  CoreResult<CoreSearchResults> answer = query_index_vector_quantized(index, query, top_k, filter);
  // Only Unsupported leads to the scan. Other errors are returned, so a damaged store, for
  // instance, is not hidden behind a slower answer.
  if (!answer && answer.error().code == CoreErrorCode::Unsupported) {
    return query_index_vector_scalar(index, query, top_k, filter);
  }
  return answer;
}

CoreResult<CoreSearchResults> query_index_vector_scalar(const VectorOnlyIndex& index,
                                                        std::span<const float> query,
                                                        std::uint64_t top_k,
                                                        const json::Value* filter) {
  if (!index.vectors_resident) return base::fail(CoreError::unsupported(kVectorsNotResident));
  const std::size_t dim = static_cast<std::size_t>(index.vector_dim());
  std::vector<float> rotated;
  std::span<const float> scoring = query;
  if (index.persisted_rotation) {
    // The matrix is held as a flat array, so dimension 3 needs 9 values. A wrong size is reported
    // before rotate relies on it.
    if (index.persisted_rotation->size() != dim * dim) {
      return base::fail(
          CoreError::corrupt_store("persisted Spindrel rotation matrix has invalid dimensions"));
    }
    rotated = vector::rotate(query, *index.persisted_rotation, dim);
    // scoring is only a view, so rotated is declared outside this block to outlive it.
    scoring = rotated;
  }
  ASSIGN_OR_RETURN(filter::IdSet admitted, index.resolve_filter(filter));

  // Score every admitted chunk first; metadata is copied for the kept hits only.
  struct Scored {
    const std::string* document_id;
    const DocumentRecord* document;
    const std::string* chunk_id;
    float score;
  };
  std::vector<Scored> scored;
  std::vector<const ChunkRecord*> chunks;
  for (const std::string& id : admitted) {
    const auto document = index.documents.find(id);
    // An admitted id without a document record gives no chunks but still counts in the total.
    if (document == index.documents.end()) continue;
    for (const ChunkRecord& chunk : document->second.chunks) {
      scored.push_back(Scored{&document->first, &document->second, &chunk.chunk_id, 0.0f});
      // Pushed in step with scored: entry i of both lists is the same chunk, and the scoring loop
      // matches vectors to scores by that position.
      chunks.push_back(&chunk);
    }
  }
  ASSIGN_OR_RETURN(const std::vector<std::vector<float>> vectors, index.chunk_vectors(chunks));
  for (std::size_t i = 0; i < scored.size(); ++i) {
    scored[i].score = vector::dot_f32(scoring, vectors[i]);
  }
  // The comparison ends at the document id, so equal chunks of one document rely on the stable
  // sort to keep their stored order. Scores of 0.5 and 0.5 in "a" and 0.9 in "b" rank as b, then
  // the two chunks of a in turn.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return *a.document_id < *b.document_id;
  });
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, scored.size()));
  std::vector<CoreSearchHit> hits;
  hits.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    CoreSearchHit hit;
    hit.document_id = *scored[i].document_id;
    hit.chunk_id = *scored[i].chunk_id;
    hit.score = scored[i].score;
    hit.metadata = scored[i].document->metadata;
    hits.push_back(std::move(hit));
  }
  return results(std::move(hits), admitted.size());
}

VectorQueryContext VectorQueryContext::of(const CoreEngine& engine) {
  VectorQueryContext context;
  if (engine.persistence) context.store_dir = engine.persistence->path;
  // The lambda captures nothing and the path is held by value, so the context does not depend on
  // the engine staying alive.
  context.open_spvf_reader = [](const std::filesystem::path& store_dir, const json::Value& manifest)
      -> base::Expected<std::shared_ptr<const storage::spvf_store::SpvfReader>,
                        storage::spvf_store::SpvfError> {
    ASSIGN_OR_RETURN(storage::spvf_store::SpvfReader reader,
                     storage::spvf_store::SpvfReader::open(store_dir, manifest));
    // Moved into shared ownership because the index keeps the reader for later queries.
    return std::make_shared<const storage::spvf_store::SpvfReader>(std::move(reader));
  };
  return context;
}

CoreResult<CoreSearchResults> query_vector(CoreEngine& engine, std::string_view index_id,
                                           std::span<const float> query, std::uint64_t top_k,
                                           const json::Value* filter) {
  return query_vector(engine.indexes, VectorQueryContext::of(engine), index_id, query, top_k,
                      filter);
}

CoreResult<CoreSearchResults> query_vector_scalar(const CoreEngine& engine,
                                                  std::string_view index_id,
                                                  std::span<const float> query,
                                                  std::uint64_t top_k, const json::Value* filter) {
  return query_vector_scalar(engine.indexes, index_id, query, top_k, filter);
}

// Takes the map as non-const because a query may store a newly opened reader, or the disabled
// flag, in the index.
CoreResult<CoreSearchResults> query_vector(IndexMap& indexes, const VectorQueryContext& context,
                                           std::string_view index_id,
                                           std::span<const float> query, std::uint64_t top_k,
                                           const json::Value* filter) {
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  return query_index_vector(found->second, context, query, top_k, filter);
}

// Needs no context and leaves the map const, since the scalar scan opens no store. It also skips
// the checks of query_index_vector, so top_k = 0 gives no hits here instead of an error.
CoreResult<CoreSearchResults> query_vector_scalar(const IndexMap& indexes,
                                                  std::string_view index_id,
                                                  std::span<const float> query,
                                                  std::uint64_t top_k, const json::Value* filter) {
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  return query_index_vector_scalar(found->second, query, top_k, filter);
}

}  // namespace mirldb::engine
