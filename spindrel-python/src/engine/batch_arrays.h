// The engine steps of the batch query with array output, run with the
// interpreter lock released.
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

// The batch as flat arrays of nq x k slots over `values` (nq rows of `width`
// values): top_k 0, unknown index, sidecars, width; no queries or no chunks
// answer k = 0.
mirldb::CoreResult<mirldb::engine::VectorBatchArrays> vector_query_batch_arrays(
    mirldb::engine::CoreEngine& engine, std::string_view index_id, std::span<const float> values,
    std::size_t nq, std::size_t width, std::uint64_t top_k, const mirldb::json::Value* filter);

}  // namespace spindrel_py::engine
