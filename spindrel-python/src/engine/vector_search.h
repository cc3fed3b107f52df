// The engine's vector searches as the query methods call them, with the
// interpreter lock released. One place binds the methods to the engine's
// query path.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mirldb-core/src/engine/batch_results.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/types.h"

namespace spindrel_py::engine {

// One query: unknown index, top_k 0, query length, sidecars; then the
// engine's vector search. `filter` null: none.
mirldb::CoreResult<mirldb::CoreSearchResults> vector_query(mirldb::engine::CoreEngine& engine,
                                                           std::string_view index_id,
                                                           std::span<const float> query,
                                                           std::uint64_t top_k,
                                                           const mirldb::json::Value* filter);

// One result per query, in order: top_k 0, unknown index, sidecars, then
// each query's length; an index without chunks answers empty results.
mirldb::CoreResult<std::vector<mirldb::CoreSearchResults>> vector_query_batch(
    mirldb::engine::CoreEngine& engine, std::string_view index_id,
    std::span<const std::vector<float>> queries, std::uint64_t top_k,
    const mirldb::json::Value* filter);

// The batch as flat arrays of nq x k slots over `values` (nq rows of `width`
// values): top_k 0, unknown index, sidecars, width; no queries or no chunks
// answer k = 0.
mirldb::CoreResult<mirldb::engine::VectorBatchArrays> vector_query_batch_arrays(
    mirldb::engine::CoreEngine& engine, std::string_view index_id, std::span<const float> values,
    std::size_t nq, std::size_t width, std::uint64_t top_k, const mirldb::json::Value* filter);

}  // namespace spindrel_py::engine
