#include "base/src/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include "base/src/file_io.h"

namespace base {

namespace {

// Fetched once: EVP_sha256() fetches the algorithm on every use under a
// process-wide lock, which costs more than hashing a short id and makes
// threads hashing side by side wait on each other.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

}  // namespace

Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // One-shot EVP digest: cannot fail for SHA-256 on in-memory input.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md(), nullptr);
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

int sha256_file_hex(const std::filesystem::path& path, std::string& out) {
  file::FileDescriptor fd;
  if (int err = file::open_file(path, file::kReadOnly, fd); err != 0) return err;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return ENOMEM;
  std::unique_ptr<char[]> buffer(new char[65536]);
  while (true) {
    std::size_t got = 0;
    if (int err = file::read_some(fd.get(), buffer.get(), 65536, got); err != 0) return err;
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), got);
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  out = hex_lower(digest);
  return 0;
}

}  // namespace base
