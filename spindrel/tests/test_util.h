// Helpers shared by the library's tests.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace spindrel::testing {

inline std::string sha256_hex(const void* data, std::size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(data), size, digest);
  std::string hex;
  char buffer[3];
  for (unsigned char byte : digest) {
    std::snprintf(buffer, sizeof buffer, "%02x", byte);
    hex += buffer;
  }
  return hex;
}

template <typename T>
std::string sha256_hex(const std::vector<T>& values) {
  return sha256_hex(values.data(), values.size() * sizeof(T));
}

}  // namespace spindrel::testing
