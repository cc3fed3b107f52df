// Patch values of a multi-vector payload: the encoded patch matrix a
// late-interaction document carries, read back as single-precision values
// for MaxSim scoring. The one decoder of these payloads.
//
// A payload holds `patch_count` patches of `dim` values each:
//   "float32": patch_count x dim little-endian binary32 values
//   "float16": patch_count x dim little-endian binary16 values, widened
//              exactly (every NaN becomes the quiet NaN with its sign)
//   "int8":    patch_count little-endian binary32 scales first, then
//              patch_count x dim signed codes patch by patch; value (i, j) is
//              code(i, j) * (scale(i) / 127)
// A payload is valid when its dtype is one of the three and its length is
// exactly what patch_count and dim give. Payloads written before writes were
// checked may hold other dtypes (read as float32) or extra bytes: they are
// read by whole patches, and the bytes of a partial patch are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirldb::storage::multivec_store {

// Why a payload of `nbytes` bytes is not `patch_count` patches of dimension
// `dim` encoded as `dtype`; nothing when it is.
std::optional<std::string> patch_payload_error(std::string_view dtype, std::uint64_t patch_count,
                                               std::uint64_t nbytes, std::uint64_t dim);

// Appends the whole patches of `bytes` (each `dim` values) to `out` and
// returns their count. REQUIRES: dim > 0.
std::size_t append_patches(std::string_view dtype, std::span<const std::uint8_t> bytes,
                           std::size_t dim, std::vector<float>& out);

// The values of every whole patch of `bytes`.
std::vector<float> patch_values(std::string_view dtype, std::span<const std::uint8_t> bytes,
                                std::size_t dim);

}  // namespace mirldb::storage::multivec_store
