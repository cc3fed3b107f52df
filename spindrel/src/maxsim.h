// MaxSim scoring of multi-vector documents against a multi-vector query.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/src/expected.h"

namespace spindrel::maxsim {

struct MaxSimError {
  std::string message;
};

// Score of document d = sum over query vectors i of max over its patch
// vectors p of <query_i, p>, summed in single precision in query order; NaN
// products are never taken as the maximum. A document without patches scores 0.
// `query` holds n_query * dim values; `docs` the patch vectors of all
// documents back to back in document order (counts[d] rows of dim values each).
// Returns one score per document, in document order. Fails with
// "docs length mismatch" when docs.size() != sum(counts) * dim and with
// "query length mismatch" when query.size() != n_query * dim. Pure; documents
// are scored in parallel on the worker pool.
base::Expected<std::vector<float>, MaxSimError> maxsim_scores(std::span<const float> query,
                                                              std::size_t n_query,
                                                              std::size_t dim,
                                                              std::span<const float> docs,
                                                              std::span<const std::size_t> counts);

}  // namespace spindrel::maxsim
