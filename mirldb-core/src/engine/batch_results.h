// The results of a batch of queries packed into flat row-major lists of
// nq x k entries, so that scores reach Python as one contiguous array.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mirldb-core/src/types.h"

namespace mirldb::engine {

struct VectorBatchArrays {
  // Row i holds result i's hits in order, padded to k entries with 0.0,
  // empty ids and empty maps; hit j of result i sits at i * k + j.
  std::vector<float> scores;
  std::vector<std::string> document_ids;
  std::vector<Metadata> metadata;
  std::uint64_t nq = 0;  // as the caller passed it
  std::uint64_t k = 0;   // the most hits of any one result; 0 when none

  friend bool operator==(const VectorBatchArrays&, const VectorBatchArrays&) = default;
};

// Packs `results` (one per query, in query order); `nq` is the number of
// queries, equal to the number of results. Never fails.
VectorBatchArrays pack_results_to_arrays(std::span<const CoreSearchResults> results,
                                         std::uint64_t nq);

}  // namespace mirldb::engine
