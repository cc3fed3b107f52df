#include "mirldb-core/src/vector/rescore.h"

#include <cstring>
#include <limits>

#include "base/src/coding.h"

namespace mirldb::vector {

void decode_float16_row(std::span<const std::uint8_t> bytes, std::size_t /*dim*/,
                        std::vector<float>& out) {
  base::get_f16_le_values(bytes, out);
}

void decode_float32_row(std::span<const std::uint8_t> bytes, std::size_t /*dim*/,
                        std::vector<float>& out) {
  base::get_f32_le_values(bytes, out);
}

void decode_int8_row(std::span<const std::uint8_t> bytes, std::size_t dim,
                     std::vector<float>& out) {
  // A row shorter than its stride is never stored; decode what is there.
  if (bytes.size() < 4) {
    out.clear();
    return;
  }
  const float scale = base::get_f32_le(bytes.data());
  const std::size_t n = std::min(dim, bytes.size() - 4);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto code = static_cast<std::int8_t>(bytes[4 + i]);
    const float product = static_cast<float>(code) * scale;
    out[i] = product / 127.0f;
  }
}

std::optional<RowDecoder> row_decoder(std::optional<std::string_view> dtype) {
  if (!dtype || *dtype == "float16") return &decode_float16_row;
  if (*dtype == "float32") return &decode_float32_row;
  if (*dtype == "int8") return &decode_int8_row;
  return std::nullopt;
}

}  // namespace mirldb::vector
