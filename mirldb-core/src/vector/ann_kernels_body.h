// The one body of the ANN scoring kernels (ann_kernels.h), instantiated by
// each kernel file with its own register type. `V` supplies kWidth floats per
// register and set1, load, store, add and mul; a block of sixteen lanes is
// 16 / kWidth registers.
//
// A tile is R rows by G blocks: the G blocks' columns are loaded once per
// component and reused by the R rows, and the R x G sums are independent, so
// the additions of one component do not wait for each other.
#pragma once

#include <cstddef>

#include "mirldb-core/src/vector/ann_kernels.h"

namespace mirldb::vector::ann_kernels::body {

template <class V, std::size_t R, std::size_t G>
inline void score_tile(const float* const* rows, const float* transposed, std::size_t dim,
                       float* scores, std::size_t stride) {
  constexpr std::size_t kParts = kLanes / V::kWidth;
  constexpr std::size_t kSums = G * kParts;
  using Reg = typename V::Reg;
  Reg acc[R][kSums];
#pragma GCC unroll 64
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 64
    for (std::size_t j = 0; j < kSums; ++j) acc[r][j] = V::set1(-0.0f);
  }
  const std::size_t block_floats = dim * kLanes;
  for (std::size_t i = 0; i < dim; ++i) {
    Reg column[kSums];
#pragma GCC unroll 64
    for (std::size_t j = 0; j < kSums; ++j) {
      column[j] = V::load(transposed + (j / kParts) * block_floats + i * kLanes +
                          (j % kParts) * V::kWidth);
    }
#pragma GCC unroll 64
    for (std::size_t r = 0; r < R; ++r) {
      const Reg x = V::set1(rows[r][i]);
#pragma GCC unroll 64
      for (std::size_t j = 0; j < kSums; ++j) acc[r][j] = V::add(acc[r][j], V::mul(x, column[j]));
    }
  }
#pragma GCC unroll 64
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 64
    for (std::size_t j = 0; j < kSums; ++j) {
      V::store(scores + r * stride + (j / kParts) * kLanes + (j % kParts) * V::kWidth, acc[r][j]);
    }
  }
}

template <class V, std::size_t R, std::size_t G>
inline void score_row_group(const float* const* rows, const float* transposed,
                            std::size_t blocks, std::size_t dim, float* scores,
                            std::size_t stride) {
  std::size_t b = 0;
  for (; b + G <= blocks; b += G) {
    score_tile<V, R, G>(rows, transposed + b * dim * kLanes, dim, scores + b * kLanes, stride);
  }
  for (; b < blocks; ++b) {
    score_tile<V, R, 1>(rows, transposed + b * dim * kLanes, dim, scores + b * kLanes, stride);
  }
}

// Groups of `R` rows over `G` blocks at a time; a lone row over `G1` blocks.
template <class V, std::size_t R, std::size_t G, std::size_t G1>
inline void score(const float* const* rows, std::size_t row_count, const float* transposed,
                  std::size_t blocks, std::size_t dim, float* scores, std::size_t stride) {
  std::size_t r = 0;
  for (; r + R <= row_count; r += R) {
    score_row_group<V, R, G>(rows + r, transposed, blocks, dim, scores + r * stride, stride);
  }
  for (; r < row_count; ++r) {
    score_row_group<V, 1, G1>(rows + r, transposed, blocks, dim, scores + r * stride, stride);
  }
}

}  // namespace mirldb::vector::ann_kernels::body
