/*
 * Checks a batch of vector queries against one index of an engine, then hands the batch to the
 * native array search. The checks run from the cheapest argument test to the state of the index,
 * and the first that fails decides the error.
 */
#include "spindrel-python/src/engine/batch_arrays.h"

#include "mirldb-core/src/engine/batch_query.h"
#include "mirldb-core/src/engine/vector_query.h"

namespace spindrel_py::engine {

using mirldb::CoreError;
using mirldb::CoreResult;
using mirldb::engine::CoreEngine;
using mirldb::engine::VectorBatchArrays;
namespace json = mirldb::json;

CoreResult<VectorBatchArrays> vector_query_batch_arrays(CoreEngine& engine,
                                                        std::string_view index_id,
                                                        std::span<const float> values,
                                                        std::size_t nq, std::size_t width,
                                                        std::uint64_t top_k,
                                                        const json::Value* filter) {
  if (top_k == 0) return base::fail(CoreError::invalid_argument("top_k must be positive"));
  const auto found = engine.indexes.find(index_id);
  if (found == engine.indexes.end()) {
    return base::fail(CoreError::invalid_argument("index not found"));
  }
  // Taken by reference so that the preparation below acts on the engine's own index and not on a
  // copy.
  mirldb::engine::VectorOnlyIndex& index = found->second;
  if (!index.sidecars_loaded) {
    return base::fail(
        CoreError::unsupported("persisted vector sidecars are not yet loaded by native core"));
  }
  if (width != index.vector_dim()) {
    return base::fail(CoreError::invalid_argument("query dimension does not match index"));
  }
  // The width has been checked by now, so a mismatch is an error even with no queries. The query
  // count is kept: three queries on an index without chunks return nq = 3.
  if (nq == 0 || index.chunk_documents.empty()) {
    VectorBatchArrays empty;
    empty.nq = nq;
    return empty;
  }
  // Must run before the search. It comes after the empty case, so a batch with nothing to search
  // skips this preparation.
  mirldb::engine::ensure_rescore_reader_for_query(
      index, mirldb::engine::VectorQueryContext::of(engine));
  return mirldb::engine::query_vectors_batch_arrays_spindrel(index, values, nq, top_k, filter);
}

}  // namespace spindrel_py::engine
