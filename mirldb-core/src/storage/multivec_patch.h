// Patch values of a multi-vector payload: the encoded patch matrix a
// late-interaction document carries, read back as single-precision values
// for MaxSim scoring.
//
//   "float16": floor(len / 2) little-endian binary16 values, widened exactly
//              (a NaN keeps its sign and becomes the quiet NaN)
//   "int8":    with r = floor(len / (dim + 4)) rows: r little-endian binary32
//              scales first, then r x dim signed codes row by row; element
//              (i, j) is code(i, j) * (scale(i) / 127); later bytes ignored
//   other:     floor(len / 4) little-endian binary32 values
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace mirldb::storage::multivec_store {

// Decodes `bytes` stored with `dtype`; `dim` is the query dimension (only
// the int8 layout needs it). Never fails: trailing bytes that make no whole
// value are ignored.
std::vector<float> patch_values(std::string_view dtype, std::span<const std::uint8_t> bytes,
                                std::size_t dim);

}  // namespace mirldb::storage::multivec_store
