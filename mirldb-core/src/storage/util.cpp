#include "mirldb-core/src/storage/util.h"

#include <openssl/evp.h>

namespace mirldb::storage::util {

Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // One-shot EVP digest: cannot fail for SHA-256 on in-memory input.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

Sha256Digest sha256_bytes(std::string_view bytes) {
  return sha256_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

std::string sha256_bytes_hex(std::span<const std::uint8_t> bytes) {
  return hex_lower(sha256_bytes(bytes));
}

std::string sha256_bytes_hex(std::string_view bytes) { return hex_lower(sha256_bytes(bytes)); }

}  // namespace mirldb::storage::util
