// Standard CRC-32 (IEEE 802.3, as zlib computes it), the checksum of log
// frames and counter records.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

std::uint32_t crc32_ieee(std::string_view bytes);

// Continues a CRC over more bytes: crc32_extend(crc32_ieee(a), b) equals
// crc32_ieee(a + b).
std::uint32_t crc32_extend(std::uint32_t crc, std::string_view bytes);

// The CRC of a + b from the CRCs of a and b and the length of b, in time
// logarithmic in that length.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

}  // namespace base
