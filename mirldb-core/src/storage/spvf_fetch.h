// Decoding of stored full-precision rows (row forms in spvf_format.h). The
// row fetch itself is SpvfReader::fetch_rows (spvf_reader.h).
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "mirldb-core/src/storage/spvf_format.h"

namespace mirldb::storage::spvf_store {

// The values of one stored row. float16 and float32 give one value per whole
// 2 or 4 bytes; int8 gives exactly `dim` values from (code * scale) / 127 and
// needs at least dim + 4 bytes (fewer give what is there).
std::vector<float> decode_row(SpvfDtype dtype, std::uint64_t dim,
                              std::span<const std::uint8_t> bytes);
// The same into a caller's buffer (resized).
void decode_row_into(SpvfDtype dtype, std::uint64_t dim, std::span<const std::uint8_t> bytes,
                     std::vector<float>& out);

}  // namespace mirldb::storage::spvf_store
