/*
 * Validates the flat query and document buffers, turns the row counts into start offsets, then
 * lets pool tasks each multiply the query by one document at a time and reduce the product matrix
 * to a single score.
 */
#include "spindrel/src/maxsim.h"

#include <limits>

#include "base/src/pool.h"
#include "spindrel/src/sgemm.h"

namespace spindrel::maxsim {

base::Expected<std::vector<float>, MaxSimError> maxsim_scores(std::span<const float> query,
                                                              std::size_t n_query,
                                                              std::size_t dim,
                                                              std::span<const float> docs,
                                                              std::span<const std::size_t> counts) {
  std::size_t total_patches = 0;
  for (std::size_t c : counts) total_patches += c;
  if (docs.size() != total_patches * dim) return base::fail(MaxSimError{"docs length mismatch"});
  if (query.size() != n_query * dim) return base::fail(MaxSimError{"query length mismatch"});

  std::vector<float> scores(counts.size(), 0.0f);
  if (total_patches == 0) return scores;
  std::vector<std::size_t> offsets(counts.size());
  // Running sums let a task find its documents without walking earlier ones: counts {2, 0, 3} give
  // offsets {0, 2, 2}, in rows rather than floats.
  for (std::size_t d = 0, running = 0; d < counts.size(); ++d) {
    offsets[d] = running;
    running += counts[d];
  }

  base::pool::parallel_for(counts.size(), 1, [&](std::size_t begin, std::size_t end) {
    std::vector<float> products;
    for (std::size_t d = begin; d < end; ++d) {
      const std::size_t w = counts[d];
      // Skipping keeps the initial 0; with no patches, the maximum below would stay at minus
      // infinity.
      if (w == 0 || n_query == 0) continue;
      products.resize(n_query * w);
      dense::multiply_transposed(query.data(), docs.data() + offsets[d] * dim, products.data(),
                                 n_query, w, dim);
      float score = 0.0f;
      for (std::size_t i = 0; i < n_query; ++i) {
        // Starting below every finite value lets an all-negative row keep its true maximum, so
        // products {-3, -1} give -1, not 0.
        float best = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < w; ++j) {
          const float v = products[i * w + j];
          if (v > best) best = v;
        }
        score += best;
      }
      // Each document index belongs to one task, so these writes need no lock.
      scores[d] = score;
    }
  });
  return scores;
}

}  // namespace spindrel::maxsim
