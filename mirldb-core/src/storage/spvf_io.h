// File primitives of the full-precision vector store, over the file layer
// (base/src/file_io.h, whose fault seam tests use): positional exact reads,
// descriptor duplication and a streaming SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "mirldb-core/src/storage/spvf_error.h"
#include "base/src/file_io.h"

namespace mirldb::storage::spvf_store {

// Fills `buffer` with exactly `length` bytes read at `offset` by positional
// reads; no file position moves, so many threads may read one descriptor.
// EINTR is retried and short reads continue; end of file before the buffer
// is full is the Io error "failed to fill whole buffer". Length 0 reads nothing.
SpvfResult<void> read_exact_at(int fd, void* buffer, std::size_t length, std::uint64_t offset);

// Opens a file read-only and close-on-exec; Io on failure.
SpvfResult<base::file::FileDescriptor> open_read_only(const std::filesystem::path& path);

// A close-on-exec duplicate numbered 3 or higher; Io on failure.
SpvfResult<base::file::FileDescriptor> duplicate(int fd);

// Incremental SHA-256.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const void* bytes, std::size_t size);
  // Lowercase hex of the digest; the stream is finished afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mirldb::storage::spvf_store
