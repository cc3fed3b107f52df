// Helpers shared by the library's tests.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <random>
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

// n rows of dim values drawn from the standard normal distribution.
inline std::vector<float> gaussian_rows(std::size_t n, std::size_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(n * dim);
  for (float& v : values) v = normal(rng);
  return values;
}

}  // namespace spindrel::testing
