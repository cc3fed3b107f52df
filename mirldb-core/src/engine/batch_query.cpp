/*
 * Answers many vector queries against one index in a single call, as one hit list per query or as
 * flat arrays. The entry points that take an index id refuse bad arguments, answer an empty index
 * at once and prepare the rescore reader before any search runs. The list search then takes the
 * first path that applies: ANN candidates, rows the index derives directly from the filter, or a
 * document plan that ends in a row search or a predicate search. The array search scans directly
 * into arrays in the plain cases and otherwise runs the list search and packs its results. Results
 * stay in query order throughout.
 */
#include "mirldb-core/src/engine/batch_query.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "mirldb-core/src/engine/ann_clusters.h"
#include "mirldb-core/src/engine/rescore.h"

namespace mirldb::engine {
namespace {

using query_filter_plan::Documents;
using query_filter_plan::NothingMatches;
using query_filter_plan::Predicate;
using query_filter_plan::Unrestricted;

// Whether any of the documents has a chunk (read without the native index).
bool any_chunk(const VectorOnlyIndex& index, const filter::IdSet& ids) {
  // Stops at the first document that has a chunk. An id with no document counts as having none, so
  // a list of stale ids gives false.
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
    const DocumentRecord* document = index.find_document(id);
    return document != nullptr && !document->chunks.empty();
  });
}

// One result per query even when nothing was searched, so callers can still pair results with
// queries by position. The total is kept because documents may be admitted and yet have no rows.
std::vector<CoreSearchResults> empty_results(std::size_t nq, std::uint64_t total) {
  CoreSearchResults empty;
  empty.total_considered = total;
  return std::vector<CoreSearchResults>(nq, empty);
}

// Rescores (on the rescoring path) and assembles one query's raw hits.
CoreSearchResults finish(const VectorOnlyIndex& index, std::span<const float> query,
                         std::vector<VectorSearchHit> raw, std::uint64_t top_k, bool rescoring,
                         std::uint64_t total) {
  // The flag must be the one the fetch was sized with: on the rescoring path the raw list may be
  // longer than top_k, and this call is what receives top_k. Otherwise the search was already
  // asked for top_k hits.
  if (rescoring) raw = rescore_raw_hits(index, query, std::move(raw), top_k);
  CoreSearchResults out;
  out.hits = index.assemble_vector_hits(std::move(raw));
  out.total_considered = total;
  return out;
}

// ANN candidates of every query, or nothing when no query got any.
CoreResult<std::optional<std::vector<std::optional<std::vector<std::uint64_t>>>>>
batch_ann_candidates(const VectorOnlyIndex& index, std::span<const std::vector<float>> queries,
                     std::size_t minimum) {
  // One slot per query, unset where that query got no candidates. With three queries of which only
  // the second got some, the result is three slots with the first and third unset, not a list of
  // one.
  std::vector<std::optional<std::vector<std::uint64_t>>> all;
  all.reserve(queries.size());
  bool any = false;
  for (const std::vector<float>& query : queries) {
    ASSIGN_OR_RETURN(std::optional<std::vector<std::uint64_t>> candidates,
                     ann_candidate_stable_ids(index, query, minimum));
    any = any || candidates.has_value();
    all.push_back(std::move(candidates));
  }
  // An empty batch ends here too, and the caller then goes on to its other paths.
  if (!any) return std::nullopt;
  return all;
}

}  // namespace

// Expects a positive top_k and queries of the index's dimension, which the entry point by index id
// has checked. An Unsupported error from here makes that caller fall back to scalar search.
CoreResult<std::vector<CoreSearchResults>> query_vectors_batch_spindrel(
    const VectorOnlyIndex& index, std::span<const std::vector<float>> queries,
    std::uint64_t top_k, const json::Value* filter) {
  const std::uint64_t k = top_k;
  // Counts chunks, the rows a search runs over, while the totals reported with the results count
  // documents.
  const std::uint64_t n = index.chunk_documents.size();
  const std::size_t nq = queries.size();
  const bool rescoring = rescoring_path(index);
  const VectorQuerySizes sizes = vector_query_sizes(index, n, k);

  if (ann_wanted(index, filter != nullptr, n, sizes)) {
    // Rescoring can only reorder what was fetched, so it asks for the wider sizes.m. The same
    // number is the minimum given to the candidate selection.
    const std::uint64_t fetch = rescoring ? sizes.m : k;
    ASSIGN_OR_RETURN(auto candidates, batch_ann_candidates(index, queries, fetch));
    if (candidates) {
      ASSIGN_OR_RETURN(const SpindrelNativeIndex* native, index.spindrel_index());
      std::vector<CoreSearchResults> out;
      out.reserve(nq);
      for (std::size_t q = 0; q < nq; ++q) {
        std::vector<VectorSearchHit> raw;
        // A query without candidates searches all rows instead, so one such query does not push
        // the whole batch off this path.
        if ((*candidates)[q]) {
          ASSIGN_OR_RETURN(raw,
                           native->search_with_stable_allowlist(queries[q], fetch, *(*candidates)[q]));
        } else {
          ASSIGN_OR_RETURN(raw, native->search(queries[q], fetch, {}));
        }
        out.push_back(finish(index, queries[q], std::move(raw), k, rescoring,
                             index.documents.size()));
      }
      return out;
    }
  }

  // Searches the admitted rows (all rows when none are given) of `total`
  // admitted documents.
  const auto search_rows = [&](const SpindrelNativeIndex* native,
                               const std::optional<vector::RowBits>& rows,
                               std::uint64_t total) -> CoreResult<std::vector<CoreSearchResults>> {
    // With rescoring and a row set, the fetch is capped by the rows there are: 30 admitted rows
    // and an oversampled size of 200 fetch 30. Without rescoring it stays k.
    std::uint64_t fetch = k;
    if (rescoring) {
      fetch = rows ? std::min<std::uint64_t>(rows->count, sizes.oversampled) : sizes.m;
    }
    // Unset rows mean no restriction, while a set with count 0 admits nothing. Mixing up the two
    // would turn an empty filter result into a search of everything.
    if (rows && rows->count == 0) return empty_results(nq, total);
    std::vector<std::vector<VectorSearchHit>> raw;
    if (rows) {
      ASSIGN_OR_RETURN(raw, native->search_batch_rows(queries, fetch, *rows));
    } else {
      ASSIGN_OR_RETURN(raw, native->search_batch(queries, fetch, {}));
    }
    std::vector<CoreSearchResults> out;
    out.reserve(nq);
    for (std::size_t q = 0; q < nq; ++q) {
      // A query the search returned no list for gets an empty one, which keeps the output at nq
      // entries.
      std::vector<VectorSearchHit> hits = q < raw.size() ? std::move(raw[q])
                                                         : std::vector<VectorSearchHit>();
      out.push_back(finish(index, queries[q], std::move(hits), k, rescoring, total));
    }
    return out;
  };
  // When the index can give the rows directly, no document plan is made.
  if (std::optional<AdmittedRows> admitted = index.posting_rows(filter)) {
    return search_rows(admitted->native, std::move(admitted->rows), admitted->document_count);
  }

  ASSIGN_OR_RETURN(QueryDocumentPlan plan, index.query_document_plan(filter));
  if (std::holds_alternative<NothingMatches>(plan)) return empty_results(nq, 0);

  if (!std::holds_alternative<Predicate>(plan)) {
    const auto* restricted = std::get_if<Documents>(&plan);
    // Only a document list or an unrestricted plan may arrive here. std::get throws on any other
    // alternative, so a new kind of plan needs its own branch before this line.
    const std::uint64_t total =
        restricted ? restricted->ids.size() : std::get<Unrestricted>(plan).document_count;
    // Admitted documents without chunks have nothing to search.
    if (restricted && !any_chunk(index, restricted->ids)) return empty_results(nq, total);
    // Requested only after the chunk check above, so a filter admitting only documents without
    // chunks is answered without the native index.
    ASSIGN_OR_RETURN(const SpindrelNativeIndex* native, index.spindrel_index());
    std::optional<vector::RowBits> rows;
    if (restricted) rows = native->rows_of_documents(restricted->ids);
    return search_rows(native, rows, total);
  }

  const Predicate& predicate = std::get<Predicate>(plan);
  ASSIGN_OR_RETURN(const SpindrelNativeIndex* native, index.spindrel_index());
  // The whole batch shares one unfiltered search of this size, and each query's predicate step
  // starts from its own part of it. A pool of 0 skips that search.
  const std::uint64_t pool = first_predicate_pool(index, n, k, sizes, predicate, rescoring);
  std::vector<std::vector<VectorSearchHit>> first;
  if (pool > 0) {
    ASSIGN_OR_RETURN(first, native->search_batch(queries, pool, {}));
  }
  std::vector<CoreSearchResults> out;
  out.reserve(nq);
  for (std::size_t q = 0; q < nq; ++q) {
    // Stays unset when no first search ran, which differs from a search that ran and found
    // nothing.
    std::optional<std::vector<VectorSearchHit>> first_raw;
    if (q < first.size()) first_raw = std::move(first[q]);
    ASSIGN_OR_RETURN(std::vector<CoreSearchHit> hits,
                     predicate_plan_hits(index, *native, queries[q], k, n, sizes, predicate,
                                         rescoring, std::move(first_raw)));
    CoreSearchResults result;
    result.hits = std::move(hits);
    // The hits come back already assembled, so finish is not used and the total is the number of
    // documents the predicate matches.
    result.total_considered = predicate.matching_count;
    out.push_back(std::move(result));
  }
  return out;
}

CoreResult<VectorBatchArrays> query_vectors_batch_arrays_spindrel(const VectorOnlyIndex& index,
                                                                  std::span<const float> queries,
                                                                  std::size_t nq,
                                                                  std::uint64_t top_k,
                                                                  const json::Value* filter) {
  const std::uint64_t n = index.chunk_documents.size();
  const std::size_t dim = static_cast<std::size_t>(index.vector_dim());
  // Cuts the flat buffer into one vector per query, runs the list search and packs the lists into
  // arrays.
  auto through_lists = [&]() -> CoreResult<VectorBatchArrays> {
    std::vector<std::vector<float>> split;
    split.reserve(nq);
    for (std::size_t q = 0; q < nq; ++q) {
      // This path runs before the length check further down, so both ends are clamped to the
      // buffer. With dim 4 and 10 floats, query 1 takes 4 to 8, query 2 takes 8 to 10, and query 3
      // would be empty.
      const std::size_t begin = std::min(queries.size(), q * dim);
      const std::size_t end = std::min(queries.size(), begin + dim);
      split.emplace_back(queries.begin() + static_cast<std::ptrdiff_t>(begin),
                         queries.begin() + static_cast<std::ptrdiff_t>(end));
    }
    ASSIGN_OR_RETURN(std::vector<CoreSearchResults> results,
                     query_vectors_batch_spindrel(index, split, top_k, filter));
    return pack_results_to_arrays(results, nq);
  };

  const VectorQuerySizes sizes = vector_query_sizes(index, n, top_k);
  // Decided before any filter planning, because the list search does its own.
  if (rescoring_path(index) || ann_wanted(index, filter != nullptr, n, sizes)) {
    return through_lists();
  }
  const SpindrelNativeIndex* native = nullptr;
  std::optional<vector::RowBits> rows;
  if (std::optional<AdmittedRows> admitted = index.posting_rows(filter)) {
    native = admitted->native;
    rows = std::move(admitted->rows);
  } else {
    ASSIGN_OR_RETURN(QueryDocumentPlan plan, index.query_document_plan(filter));
    if (std::holds_alternative<NothingMatches>(plan)) {
      VectorBatchArrays empty;
      empty.nq = nq;
      return empty;
    }
    // The list search plans the filter again from the start, so the plan made here is dropped.
    if (std::holds_alternative<Predicate>(plan)) return through_lists();
    ASSIGN_OR_RETURN(native, index.spindrel_index());
    if (const auto* restricted = std::get_if<Documents>(&plan)) {
      rows = native->rows_of_documents(restricted->ids);
    }
  }
  // A flat buffer carries no length per query, so its size is the only thing to check before the
  // scan: 3 queries of dimension 4 need exactly 12 floats.
  if (queries.size() != native->native_dim() * nq) {
    return base::fail(CoreError::invalid_argument("query batch length does not match nq*dim"));
  }
  VectorBatchArrays out;
  out.nq = nq;
  vector::FlatScan scan;
  if (rows) {
    // Admitted documents without rows have nothing to search.
    if (rows->count == 0) return out;
    ASSIGN_OR_RETURN(scan, native->scan_batch_rows(queries, nq, top_k, *rows));
  } else {
    ASSIGN_OR_RETURN(scan, native->scan_batch_flat(queries, nq, top_k, {}));
  }
  // The width per query comes from the scan and not from top_k.
  out.k = scan.k;
  out.document_ids.reserve(scan.ids.size());
  out.metadata.reserve(scan.ids.size());
  for (std::uint64_t id : scan.ids) {
    const auto named = native->document_id_of(id);
    // Ids, metadata and scores are parallel arrays. Skipping an unknown id would shift every later
    // entry against its score, so the whole batch fails instead.
    if (!named) {
      return base::fail(CoreError::invalid_argument("Spindrel returned an unknown stable id"));
    }
    out.document_ids.emplace_back(*named);
    // A missing document gets blank metadata, again to keep the arrays aligned. A document with
    // several chunks in the scan is listed once for each.
    const auto document = index.documents.find(*named);
    out.metadata.push_back(document == index.documents.end() ? Metadata()
                                                             : document->second.metadata);
  }
  out.scores = std::move(scan.scores);
  return out;
}

CoreResult<std::vector<CoreSearchResults>> query_vectors_batch(
    CoreEngine& engine, std::string_view index_id, std::span<const std::vector<float>> queries,
    std::uint64_t top_k, const json::Value* filter) {
  return query_vectors_batch(engine.indexes, VectorQueryContext::of(engine), index_id, queries,
                             top_k, filter);
}

CoreResult<std::vector<CoreSearchResults>> query_vectors_batch(
    IndexMap& indexes, const VectorQueryContext& context, std::string_view index_id,
    std::span<const std::vector<float>> queries, std::uint64_t top_k,
    const json::Value* filter) {
  // The checks run from cheapest to per-query, and one query of the wrong length fails the whole
  // batch before any search.
  if (top_k == 0) return base::fail(CoreError::invalid_argument("top_k must be positive"));
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  VectorOnlyIndex& index = found->second;
  if (!index.sidecars_loaded) {
    return base::fail(CoreError::unsupported(
        "persisted vector sidecars are not yet loaded by native core"));
  }
  for (const std::vector<float>& query : queries) {
    if (query.size() != index.vector_dim()) {
      return base::fail(CoreError::invalid_argument("query dimension does not match index"));
    }
  }
  if (index.chunk_documents.empty()) {
    RETURN_IF_ERROR(index.plan_filter(filter));  // refused as on an index with documents
    return empty_results(queries.size(), 0);
  }
  // The searches take the index as const, so this has to happen first, while the index can still
  // be changed.
  ensure_rescore_reader_for_query(index, context);
  CoreResult<std::vector<CoreSearchResults>> answer =
      query_vectors_batch_spindrel(index, queries, top_k, filter);
  // Only Unsupported leads to the scalar search, one query at a time. Any other error is returned
  // as it is, and the first scalar failure ends the batch.
  if (answer || answer.error().code != CoreErrorCode::Unsupported) return answer;
  std::vector<CoreSearchResults> out;
  out.reserve(queries.size());
  for (const std::vector<float>& query : queries) {
    ASSIGN_OR_RETURN(CoreSearchResults result,
                     query_vector_scalar(indexes, index_id, query, top_k, filter));
    out.push_back(std::move(result));
  }
  return out;
}

// Unlike the list form, this has no scalar fallback, so an Unsupported error reaches the caller.
CoreResult<VectorBatchArrays> query_vectors_batch_arrays(CoreEngine& engine,
                                                         std::string_view index_id,
                                                         std::span<const float> queries,
                                                         std::size_t nq, std::uint64_t top_k,
                                                         const json::Value* filter) {
  if (top_k == 0) return base::fail(CoreError::invalid_argument("top_k must be positive"));
  const auto found = engine.indexes.find(index_id);
  if (found == engine.indexes.end()) {
    return base::fail(CoreError::invalid_argument("index not found"));
  }
  VectorOnlyIndex& index = found->second;
  if (!index.sidecars_loaded) {
    return base::fail(CoreError::unsupported(
        "persisted vector sidecars are not yet loaded by native core"));
  }
  const std::uint64_t dim = index.vector_dim();
  // Dividing first keeps dim * nq from overflowing. With 13 floats and nq 3 the quotient is 4, so
  // dim 5 is refused at once, while dim 4 passes that test and is refused because 12 is not 13.
  if (nq != 0 && (dim > queries.size() / nq || queries.size() != dim * nq)) {
    return base::fail(CoreError::invalid_argument("query batch length does not match nq*dim"));
  }
  // The test above skips nq 0 to avoid dividing by it, so floats that belong to no query are
  // refused here.
  if (nq == 0 && !queries.empty()) {
    return base::fail(CoreError::invalid_argument("query batch length does not match nq*dim"));
  }
  if (index.chunk_documents.empty() || nq == 0) {
    RETURN_IF_ERROR(index.plan_filter(filter));  // refused as on a search that runs
    VectorBatchArrays empty;
    empty.nq = nq;
    return empty;
  }
  ensure_rescore_reader_for_query(index, VectorQueryContext::of(engine));
  return query_vectors_batch_arrays_spindrel(index, queries, nq, top_k, filter);
}

CoreResult<VectorBatchArrays> query_matrix_batch_arrays(CoreEngine& engine,
                                                        std::string_view index_id,
                                                        std::span<const float> queries,
                                                        std::size_t nq, std::size_t width,
                                                        std::uint64_t top_k,
                                                        const json::Value* filter) {
  if (top_k == 0) return base::fail(CoreError::invalid_argument("top_k must be positive"));
  const auto found = engine.indexes.find(index_id);
  if (found == engine.indexes.end()) {
    return base::fail(CoreError::invalid_argument("index not found"));
  }
  if (!found->second.sidecars_loaded) {
    return base::fail(
        CoreError::unsupported("persisted vector sidecars are not yet loaded by native core"));
  }
  // The caller's width catches what a float count cannot: a matrix of 0 rows and width 7 holds no
  // floats and would pass the length check on an index of dimension 4.
  if (width != found->second.vector_dim()) {
    return base::fail(CoreError::invalid_argument("query dimension does not match index"));
  }
  return query_vectors_batch_arrays(engine, index_id, queries, nq, top_k, filter);
}

}  // namespace mirldb::engine
