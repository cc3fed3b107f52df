#include "mirldb-cloud-core/src/byte_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace mirldb::cloud {

IoResult<std::size_t> MemoryReader::read(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), bytes_.size() - offset_);
  std::memcpy(buffer.data(), bytes_.data() + offset_, n);
  offset_ += n;
  return n;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<std::unique_ptr<FileReader>> FileReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(IoError::from_errno(errno));
  return std::make_unique<FileReader>(fd);
}

IoResult<std::size_t> FileReader::read(std::span<std::uint8_t> buffer) {
  const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n < 0) return base::fail(IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

IoResult<std::string> read_to_end(ByteReader& reader) {
  std::string out;
  std::uint8_t block[64 * 1024];
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, reader.read(block));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(block), n);
  }
}

}  // namespace mirldb::cloud
