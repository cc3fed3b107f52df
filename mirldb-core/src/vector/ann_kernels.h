// Scoring kernels of the k-means assignment, one per instruction set.
//
// Centres are held transposed in blocks of eight: lane l of block b is centre
// 8b + l, and component i of the block's eight centres is stored at
// [b * dim * 8 + i * 8 + l]. A kernel scores four rows against every centre;
// each score adds row[i] * centre[i] for i ascending from -0.0, with the
// product rounded before the sum (the build forbids contraction), so every
// kernel gives exactly dot_f32.
//
// Only the kernel files include intrinsics wider than the baseline.
#pragma once

#include <cstddef>

namespace mirldb::vector::ann_kernels {

inline constexpr std::size_t kLanes = 8;
inline constexpr std::size_t kRows = 4;

// scores[r * blocks * 8 + c] = score of row r against centre c, for every
// centre slot of the `blocks` blocks (padding slots score against zeros).
// Each row has `dim` values.
using ScoreFourFn = void (*)(const float* const rows[kRows], const float* transposed,
                             std::size_t blocks, std::size_t dim, float* scores);

void score_four_portable(const float* const rows[kRows], const float* transposed,
                         std::size_t blocks, std::size_t dim, float* scores);
void score_four_avx2(const float* const rows[kRows], const float* transposed,
                     std::size_t blocks, std::size_t dim, float* scores);

// The kernel for the active CPU level, chosen once.
ScoreFourFn score_four();

// The kernel for the level active now, chosen at every call (tests).
ScoreFourFn score_four_for_active_level();

}  // namespace mirldb::vector::ann_kernels
