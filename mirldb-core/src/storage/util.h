// File and checksum utilities shared by every stored format.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mirldb::storage::util {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes);
Sha256Digest sha256_bytes(std::string_view bytes);

// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_bytes_hex(std::span<const std::uint8_t> bytes);
std::string sha256_bytes_hex(std::string_view bytes);

std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace mirldb::storage::util
