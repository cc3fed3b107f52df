// Byte readers: the streams that artifacts travel through between stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "mirldb-cloud-core/src/error.h"

namespace mirldb::cloud {

// A forward-only source of bytes. One thread uses a reader at a time.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills up to `buffer.size()` bytes and returns how many; 0 at the end.
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// Reads borrowed memory, which must outlive the reader.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view bytes) : bytes_(bytes) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  std::string_view bytes_;
  std::size_t offset_ = 0;
};

// Owns an open file descriptor and reads it unbuffered; a read interrupted
// by a signal is reported, not retried.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Opens a regular file read-only; anything else is refused (EISDIR, or
  // base::file::kNotRegularFile for a pipe, device or socket).
  static IoResult<std::unique_ptr<FileReader>> open(const std::filesystem::path& path);

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  int fd_;
};

// Reads the reader to its end into memory.
IoResult<std::string> read_to_end(ByteReader& reader);

}  // namespace mirldb::cloud
