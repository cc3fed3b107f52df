// Rearranging the rows of a quantized index in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "spindrel/src/pack.h"

namespace spindrel::reorder {

// Puts the row at position source_of[k] at position k, for every k: each
// row's code bytes in the blocked layout `codes` (`code_bytes` per row,
// pack.h) and its value in `scalars` move together. The permutation is
// walked cycle by cycle with one spare row and one visited mark per row, so
// no second copy of the rows is made.
// REQUIRES: source_of is a permutation of [0, n) where n = scalars.size(),
// and `codes` holds the blocks of n rows.
void permute_rows(BlockedCache& codes, std::size_t code_bytes, std::span<float> scalars,
                  std::span<const std::size_t> source_of);

}  // namespace spindrel::reorder
