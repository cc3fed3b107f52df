#include "mirldb-core/src/storage/multivec_patch.h"

#include <bit>

#include "mirldb-core/src/vector/rescore.h"

namespace mirldb::storage::multivec_store {
namespace {

float read_f32_le(const std::uint8_t* p) {
  const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) |
                             (static_cast<std::uint32_t>(p[1]) << 8) |
                             (static_cast<std::uint32_t>(p[2]) << 16) |
                             (static_cast<std::uint32_t>(p[3]) << 24);
  return std::bit_cast<float>(bits);
}

std::vector<float> int8_values(std::span<const std::uint8_t> bytes, std::size_t dim) {
  const std::size_t rows = bytes.size() / (dim + 4);
  std::vector<float> out;
  out.reserve(rows * dim);
  const std::uint8_t* codes = bytes.data() + 4 * rows;
  for (std::size_t i = 0; i < rows; ++i) {
    const float step = read_f32_le(bytes.data() + 4 * i) / 127.0f;
    for (std::size_t j = 0; j < dim; ++j) {
      const auto code = static_cast<std::int8_t>(codes[i * dim + j]);
      out.push_back(static_cast<float>(code) * step);
    }
  }
  return out;
}

}  // namespace

std::vector<float> patch_values(std::string_view dtype, std::span<const std::uint8_t> bytes,
                                std::size_t dim) {
  std::vector<float> out;
  if (dtype == "float16") {
    vector::decode_float16_row(bytes, dim, out);
  } else if (dtype == "int8") {
    out = int8_values(bytes, dim);
  } else {
    vector::decode_float32_row(bytes, dim, out);
  }
  return out;
}

}  // namespace mirldb::storage::multivec_store
