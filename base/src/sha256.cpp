#include "base/src/sha256.h"

// The one-shot SHA256_* calls are deprecated in favour of EVP, whose
// per-call context set-up and shared reference counts cost several times
// the digest of a short id and serialize threads hashing side by side.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <memory>

#include "base/src/file_io.h"

namespace base {

Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  // A context on the stack: no allocation, nothing shared between threads.
  // These calls cannot fail on in-memory input.
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(digest.data(), &context);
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

bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string name_part_that_fits(std::string_view part, std::size_t others) {
  if (part.size() <= kLongestFileName && others <= kLongestFileName - part.size()) {
    return std::string(part);
  }
  return sha256_bytes_hex(part).substr(0, 32);
}

std::string sha256_bytes_hex(std::span<const std::uint8_t> bytes) {
  return hex_lower(sha256_bytes(bytes));
}

std::string sha256_bytes_hex(std::string_view bytes) { return hex_lower(sha256_bytes(bytes)); }

int sha256_file_hex(const std::filesystem::path& path, std::string& out) {
  file::FileDescriptor fd;
  if (int err = file::open_regular_file(path, file::kReadOnly, fd); err != 0) return err;
  SHA256_CTX context;
  SHA256_Init(&context);
  std::unique_ptr<char[]> buffer(new char[65536]);
  while (true) {
    std::size_t got = 0;
    if (int err = file::read_some(fd.get(), buffer.get(), 65536, got); err != 0) return err;
    if (got == 0) break;
    SHA256_Update(&context, buffer.get(), got);
  }
  Sha256Digest digest{};
  SHA256_Final(digest.data(), &context);
  out = hex_lower(digest);
  return 0;
}

struct Sha256Stream::Context {
  SHA256_CTX state;
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) { restart(); }

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::take(std::string_view bytes) {
  SHA256_Update(&context_->state, bytes.data(), bytes.size());
}

void Sha256Stream::restart() { SHA256_Init(&context_->state); }

std::string Sha256Stream::hex() const {
  SHA256_CTX finished = context_->state;
  Sha256Digest digest{};
  SHA256_Final(digest.data(), &finished);
  return hex_lower(digest);
}

}  // namespace base
