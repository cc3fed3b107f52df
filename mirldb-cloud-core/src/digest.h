// SHA-256 in lower-case hex: the identity of every artifact and body that
// cloud sync moves.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/sha256.h"
#include "mirldb-cloud-core/src/byte_reader.h"
#include "mirldb-cloud-core/src/error.h"

namespace mirldb::cloud {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Block size of every streaming hash and copy.
inline constexpr std::size_t kStreamBlockBytes = 1 << 20;

// A running SHA-256. Move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // REQUIRES: called once; the state cannot be fed afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 64 characters, two per byte in byte order.
std::string hex(const Sha256Digest& digest);
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex_finish(Sha256& state);

struct ReaderDigest {
  std::string sha256;
  std::uint64_t bytes = 0;
};

// Hashes the reader to its end in 1 MiB blocks; the first read error is
// returned unchanged.
IoResult<ReaderDigest> sha256_hex_reader(ByteReader& reader);

using base::is_lower_hex_sha256;

}  // namespace mirldb::cloud
