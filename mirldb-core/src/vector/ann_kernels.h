// Scoring kernels of the ANN clusters (k-means assignment, seeding and the
// choice of clusters for a query), one per instruction set.
//
// Centres are held transposed in blocks of sixteen: lane l of block b is
// centre 16b + l, and component i of the block's sixteen centres is stored at
// [b * dim * 16 + i * 16 + l]. A kernel scores rows against blocks of
// centres, one lane per (row, centre) pair: each score adds row[i] *
// centre[i] for i ascending from -0.0, the product rounded before the sum
// (the build forbids contraction), so every kernel gives exactly dot_f32.
//
// Only the kernel files include intrinsics wider than the baseline.
#pragma once

#include <cstddef>

namespace mirldb::vector::ann_kernels {

inline constexpr std::size_t kLanes = 16;

// scores[r * stride + j] = score of rows[r] against centre slot j, for
// r < row_count and j < blocks * 16 (padding slots score against whatever
// the padding holds). Each row has `dim` values; `transposed` points at the
// first block to score.
using ScoreFn = void (*)(const float* const* rows, std::size_t row_count,
                         const float* transposed, std::size_t blocks, std::size_t dim,
                         float* scores, std::size_t stride);

void score_portable(const float* const* rows, std::size_t row_count, const float* transposed,
                    std::size_t blocks, std::size_t dim, float* scores, std::size_t stride);
void score_avx2(const float* const* rows, std::size_t row_count, const float* transposed,
                std::size_t blocks, std::size_t dim, float* scores, std::size_t stride);
void score_avx512(const float* const* rows, std::size_t row_count, const float* transposed,
                  std::size_t blocks, std::size_t dim, float* scores, std::size_t stride);

// The kernel for the active CPU level, chosen once.
ScoreFn score();

// The kernel for the level active now, chosen at every call (tests).
ScoreFn score_for_active_level();

}  // namespace mirldb::vector::ann_kernels
