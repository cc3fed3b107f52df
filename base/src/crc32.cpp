/*
 * Computes zlib's CRC-32 in bounded pieces, treating a fresh checksum as an extension of the
 * initial value, and joins two checksums without their bytes.
 */
#include "base/src/crc32.h"

#include <zlib.h>

#include <algorithm>

namespace base {

std::uint32_t crc32_extend(std::uint32_t crc, std::string_view bytes) {
  uLong value = crc;
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  // zlib takes a 32-bit length; feed larger inputs in pieces.
  while (left > 0) {
    // At most 2^30 bytes go in per call, so 2.5 GiB takes three calls; empty input skips the loop
    // and leaves the CRC unchanged.
    const uInt piece = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    value = crc32(value, data, piece);
    data += piece;
    left -= piece;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
  return static_cast<std::uint32_t>(
      crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(length_b)));
}

std::uint32_t crc32_ieee(std::string_view bytes) {
  return crc32_extend(static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0)), bytes);
}

}  // namespace base
