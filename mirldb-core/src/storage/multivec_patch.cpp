/*
 * Checks the size of encoded patch payloads and widens them to floats. The check works from the
 * declared counts and is strict, while decoding takes the patch count from the byte length and
 * drops a partial patch. The vector form runs the appending form on an empty list.
 */
#include "mirldb-core/src/storage/multivec_patch.h"

#include <cassert>

#include "base/src/coding.h"

namespace mirldb::storage::multivec_store {

std::optional<std::string> patch_payload_error(std::string_view dtype, std::uint64_t patch_count,
                                               std::uint64_t nbytes, std::uint64_t dim) {
  std::uint64_t per_patch = 0;
  if (dtype == "float32") {
    per_patch = 4 * dim;
  } else if (dtype == "float16") {
    per_patch = 2 * dim;
  } else if (dtype == "int8") {
    // An int8 patch costs one byte per value plus its four-byte scale, so dim 128 gives 132 bytes.
    per_patch = dim + 4;
  } else {
    return "multi-vector dtype must be float32, float16 or int8, got " + std::string(dtype);
  }
  std::uint64_t expected = 0;
  // The overflow test runs first, so a wrapped product is never compared with `nbytes`.
  if (__builtin_mul_overflow(patch_count, per_patch, &expected) || expected != nbytes) {
    return "multi-vector payload of " + std::to_string(nbytes) + " bytes does not hold " +
           std::to_string(patch_count) + " " + std::string(dtype) + " patches of dimension " +
           std::to_string(dim);
  }
  return std::nullopt;
}

std::size_t append_patches(std::string_view dtype, std::span<const std::uint8_t> bytes,
                           std::size_t dim, std::vector<float>& out) {
  assert(dim > 0);
  const std::size_t start = out.size();
  // resize, not reserve: callers gather many payloads in one list, and an
  // exact reserve per payload would copy the whole list each time.
  if (dtype == "int8") {
    // The scales precede all codes: 264 bytes at dim 128 are 2 patches, with codes from byte 8.
    const std::size_t patches = bytes.size() / (dim + 4);
    const std::uint8_t* codes = bytes.data() + 4 * patches;
    out.resize(start + patches * dim);
    float* dst = out.data() + start;
    for (std::size_t p = 0; p < patches; ++p) {
      const float step = base::get_f32_le(bytes.data() + 4 * p) / 127.0f;
      for (std::size_t j = 0; j < dim; ++j) {
        // Without the cast to int8_t, byte 0xFF would read as 255 instead of -1.
        dst[p * dim + j] = static_cast<float>(static_cast<std::int8_t>(codes[p * dim + j])) * step;
      }
    }
    return patches;
  }
  if (dtype == "float16") {
    const std::size_t patches = bytes.size() / 2 / dim;
    out.resize(start + patches * dim);
    for (std::size_t i = 0; i < patches * dim; ++i) {
      out[start + i] = base::float16_to_float(
          static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
    return patches;
  }
  // No dtype test guards this path. At dim 2, 20 bytes give 2 patches and the last 4 bytes are
  // dropped.
  const std::size_t patches = bytes.size() / 4 / dim;
  out.resize(start + patches * dim);
  for (std::size_t i = 0; i < patches * dim; ++i) {
    out[start + i] = base::get_f32_le(bytes.data() + 4 * i);
  }
  return patches;
}

std::vector<float> patch_values(std::string_view dtype, std::span<const std::uint8_t> bytes,
                                std::size_t dim) {
  std::vector<float> out;
  append_patches(dtype, bytes, dim, out);
  return out;
}

}  // namespace mirldb::storage::multivec_store
