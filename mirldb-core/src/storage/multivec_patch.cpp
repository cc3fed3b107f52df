#include "mirldb-core/src/storage/multivec_patch.h"

#include "base/src/coding.h"

namespace mirldb::storage::multivec_store {
namespace {

std::vector<float> int8_values(std::span<const std::uint8_t> bytes, std::size_t dim) {
  const std::size_t rows = bytes.size() / (dim + 4);
  std::vector<float> out;
  out.reserve(rows * dim);
  const std::uint8_t* codes = bytes.data() + 4 * rows;
  for (std::size_t i = 0; i < rows; ++i) {
    const float step = base::get_f32_le(bytes.data() + 4 * i) / 127.0f;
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
  if (dtype == "int8") return int8_values(bytes, dim);
  std::vector<float> out;
  if (dtype == "float16") {
    base::get_f16_le_values(bytes, out);
  } else {
    base::get_f32_le_values(bytes, out);
  }
  return out;
}

}  // namespace mirldb::storage::multivec_store
