// Batch vector queries over one index: one filter plan and one batch scan
// serve every query; each query then goes on alone only where its pool of
// passing hits falls short. Every query's result equals what the single
// query would return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mirldb-core/src/engine/batch_results.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/engine/vector_query.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine {

// One result per query, in query order. Requires (the engine entry checks):
// top_k >= 1, every query of the index's dimension, at least one row, loaded
// sidecars, and the rescore reader prepared. The first failing query fails
// the batch.
CoreResult<std::vector<CoreSearchResults>> query_vectors_batch_spindrel(
    const VectorOnlyIndex& index, std::span<const std::vector<float>> queries,
    std::uint64_t top_k, const json::Value* filter);

// The same over nq x dim values in one flat array, with flat results.
// Unrestricted and candidate plans without rescoring or ANN are scanned
// straight into the arrays, every slot kept.
CoreResult<VectorBatchArrays> query_vectors_batch_arrays_spindrel(const VectorOnlyIndex& index,
                                                                  std::span<const float> queries,
                                                                  std::size_t nq,
                                                                  std::uint64_t top_k,
                                                                  const json::Value* filter);

// The engine's batch entry: checks top_k, the index id, loaded sidecars and
// every query's dimension, answers an index without rows with empty results,
// and answers by the exact scan when the quantized path is unsupported.
CoreResult<std::vector<CoreSearchResults>> query_vectors_batch(
    CoreEngine& engine, std::string_view index_id, std::span<const std::vector<float>> queries,
    std::uint64_t top_k, const json::Value* filter);
// The same over an index map, with the engine context given.
CoreResult<std::vector<CoreSearchResults>> query_vectors_batch(
    IndexMap& indexes, const VectorQueryContext& context, std::string_view index_id,
    std::span<const std::vector<float>> queries, std::uint64_t top_k,
    const json::Value* filter);

// The engine's entry of the flat variant: the checks of query_vectors_batch
// (the flat array must hold nq x dim values: "query batch length does not
// match nq*dim"); an index without rows gives empty arrays with k 0. Its
// failures are returned as they are, with no exact-scan fallback.
CoreResult<VectorBatchArrays> query_vectors_batch_arrays(CoreEngine& engine,
                                                         std::string_view index_id,
                                                         std::span<const float> queries,
                                                         std::size_t nq, std::uint64_t top_k,
                                                         const json::Value* filter);

// The same over a query matrix of nq rows of `width` values: after the
// top_k, index and sidecar checks, a width other than the index dimension is
// "query dimension does not match index".
CoreResult<VectorBatchArrays> query_matrix_batch_arrays(CoreEngine& engine,
                                                        std::string_view index_id,
                                                        std::span<const float> queries,
                                                        std::size_t nq, std::size_t width,
                                                        std::uint64_t top_k,
                                                        const json::Value* filter);

}  // namespace mirldb::engine
