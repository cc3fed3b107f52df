/*
 * Wraps descriptor calls and OpenSSL's digest for the vector store, turning errno values into
 * SpvfResult errors. Callers own an opened or duplicated descriptor through FileDescriptor and
 * read it at explicit offsets. The hash stream stands apart: construct it, call update any number
 * of times, then finish_hex once.
 */
#include "mirldb-core/src/storage/spvf_io.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "base/src/sha256.h"

namespace mirldb::storage::spvf_store {

SpvfResult<void> read_exact_at(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
  if (length == 0) return {};
  std::size_t got = 0;
  if (int err = base::file::pread_full(fd, static_cast<char*>(buffer), length, offset, got);
      err != 0) {
    return base::fail(io_errno(err));
  }
  // No error but fewer bytes than asked means the file ended early.
  if (got < length) return base::fail(io_text(kFillWholeBuffer));
  return {};
}

SpvfResult<base::file::FileDescriptor> open_read_only(const std::filesystem::path& path) {
  base::file::FileDescriptor fd;
  if (int err = base::file::open_regular_file(path, base::file::kReadOnly, fd); err != 0) {
    return base::fail(io_errno(err));
  }
  return fd;
}

SpvfResult<base::file::FileDescriptor> duplicate(int fd) {
  // The minimum of 3 keeps the copy off the standard streams 0 to 2.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return base::fail(io_errno(errno));
  return base::file::FileDescriptor(copy);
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

// Defined here because unique_ptr needs the complete State to destroy it.
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(state_->ctx); }

void Sha256Stream::update(const void* bytes, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(state_->ctx, bytes, size);
}

std::string Sha256Stream::finish_hex() {
  base::Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
  return base::hex_lower(digest);
}

}  // namespace mirldb::storage::spvf_store
