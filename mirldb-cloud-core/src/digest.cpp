/*
 * Computes SHA-256 through OpenSSL's EVP interface and renders it as lower-case hex. A Sha256
 * starts its context in the constructor, takes bytes through any number of update calls and is
 * closed once by finish. The one-shot and reader helpers both end in sha256_hex_finish, so the
 * same bytes give the same text however they were split.
 */
#include "mirldb-cloud-core/src/digest.h"

#include <openssl/evp.h>

#include <cassert>
#include <cstdlib>
#include <vector>

namespace mirldb::cloud {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Allocation or algorithm lookup can only fail when the process is out of
  // memory or the crypto library is broken; neither is recoverable here.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

// Defaulted here because unique_ptr needs the complete State to destroy it. A moved-from object
// holds no state and must not be fed or finished.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
  assert(length == digest.size());
  return digest;
}

std::string hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 state;
  state.update(bytes);
  return sha256_hex_finish(state);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 state;
  state.update(bytes);
  return sha256_hex_finish(state);
}

std::string sha256_hex_finish(Sha256& state) { return hex(state.finish()); }

IoResult<ReaderDigest> sha256_hex_reader(ByteReader& reader) {
  std::vector<std::uint8_t> buffer(kStreamBlockBytes, 0);
  Sha256 state;
  ReaderDigest result;
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, reader.read(buffer));
    // An empty reader stops here at once and gives the digest of the empty string with a count of
    // 0.
    if (n == 0) break;
    // A read may fill only part of the buffer; the bytes past n are zeros or left over from
    // earlier reads.
    state.update(std::span<const std::uint8_t>(buffer.data(), n));
    result.bytes += n;
  }
  result.sha256 = sha256_hex_finish(state);
  return result;
}

}  // namespace mirldb::cloud
