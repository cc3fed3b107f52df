/*
 * Turns the bytes of a full-precision row back into floats, with row_decoder picking the function
 * by dtype name and the float16 and int8 forms running on the kernels of row_decode.
 */
#include "mirldb-core/src/vector/rescore.h"

#include <cstring>
#include <limits>

#include "base/src/coding.h"
#include "mirldb-core/src/vector/row_decode.h"

namespace mirldb::vector {

void decode_float16_row(std::span<const std::uint8_t> bytes, std::size_t /*dim*/,
                        std::vector<float>& out) {
  // Sized first because the kernel writes through a raw pointer. An odd last byte is dropped: 7
  // bytes give 3 values.
  out.resize(bytes.size() / 2);
  row_decode::float16()(bytes.data(), out.size(), out.data());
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
  // The size check above keeps the subtraction from wrapping. With dim 8, a 10-byte row gives 6
  // values.
  const std::size_t n = std::min(dim, bytes.size() - 4);
  out.resize(n);
  row_decode::int8()(reinterpret_cast<const std::int8_t*>(bytes.data() + 4), n, scale, out.data());
}

std::optional<RowDecoder> row_decoder(std::optional<std::string_view> dtype) {
  if (!dtype || *dtype == "float16") return &decode_float16_row;
  if (*dtype == "float32") return &decode_float32_row;
  if (*dtype == "int8") return &decode_int8_row;
  return std::nullopt;
}

}  // namespace mirldb::vector
