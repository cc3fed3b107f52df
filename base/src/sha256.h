// SHA-256 (FIPS 180-4) of bytes and of whole files, and the lower-case hex
// form every stored digest uses.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/src/file_io.h"

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes);
Sha256Digest sha256_bytes(std::string_view bytes);

// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_bytes_hex(std::span<const std::uint8_t> bytes);
std::string sha256_bytes_hex(std::string_view bytes);

std::string hex_lower(std::span<const std::uint8_t> bytes);

// True for exactly 64 characters of 0-9 and a-f: a digest as stored.
bool is_lower_hex_sha256(std::string_view text);

// The longest file name, in bytes, that the file systems in use take.
inline constexpr std::size_t kLongestFileName = 255;

// `part` when a file name made of it and `others` more bytes fits in
// kLongestFileName, else the first 32 hex digits of its SHA-256, which stand
// for it (a caller's name, up to a whole file name long by itself).
std::string name_part_that_fits(std::string_view part, std::size_t others);

// Lowercase hex SHA-256 of the whole file, streamed in 64 KiB pieces through
// the file layer. Returns 0 and sets `out`, or the errno of the failure.
int sha256_file_hex(const std::filesystem::path& path, std::string& out);

// A digest taken as the bytes arrive, in order (a file read in pieces).
class Sha256Stream final : public file::InOrderSink {
 public:
  Sha256Stream();
  ~Sha256Stream() override;
  void take(std::string_view bytes) override;
  void restart() override;
  // Lowercase hex of the digest of the bytes taken since the last restart.
  std::string hex() const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace base
