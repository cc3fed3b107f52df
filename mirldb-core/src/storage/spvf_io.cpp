#include "mirldb-core/src/storage/spvf_io.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

namespace mirldb::storage::spvf_store {

SpvfResult<void> read_exact_at(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t got = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(io_errno(errno));
    }
    if (got == 0) return base::fail(io_text(kFillWholeBuffer));
    out += got;
    length -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

SpvfResult<util::FileDescriptor> open_read_only(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(io_errno(errno));
  return util::FileDescriptor(fd);
}

SpvfResult<util::FileDescriptor> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return base::fail(io_errno(errno));
  return util::FileDescriptor(copy);
}

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Initialising SHA-256 fails only when allocation fails; then every later
  // call aborts on the null context, as any allocation failure would.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(state_->ctx); }

void Sha256Stream::update(const void* bytes, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(state_->ctx, bytes, size);
}

std::string Sha256Stream::finish_hex() {
  util::Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
  return util::hex_lower(digest);
}

}  // namespace mirldb::storage::spvf_store
