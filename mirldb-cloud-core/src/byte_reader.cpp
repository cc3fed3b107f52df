#include "mirldb-cloud-core/src/byte_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/src/file_io.h"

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

namespace {

// 0, EISDIR, or base::file::kNotRegularFile.
int regular_file_or_error(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return S_ISREG(st.st_mode) ? 0 : base::file::kNotRegularFile;
}

}  // namespace

IoResult<std::unique_ptr<FileReader>> FileReader::open(const std::filesystem::path& path) {
  // Only a regular file: a named pipe would hold the open forever (a pull
  // holds the store's writer lock meanwhile) and a device would never end.
  // The type is looked at first, so that the open itself may wait as a
  // regular file's may (on a lease a file server holds), and once more after
  // it, for a file put in its place meanwhile.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(IoError::from_errno(errno));
  if (const int refused = regular_file_or_error(st); refused != 0) {
    return base::fail(IoError::from_errno(refused));
  }
  const int fd = base::file::above_standard_streams(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd < 0) return base::fail(IoError::from_errno(errno));
  auto reader = std::make_unique<FileReader>(fd);
  if (::fstat(reader->fd_, &st) != 0) return base::fail(IoError::from_errno(errno));
  if (const int refused = regular_file_or_error(st); refused != 0) {
    return base::fail(IoError::from_errno(refused));
  }
  return reader;
}

IoResult<std::size_t> FileReader::read(std::span<std::uint8_t> buffer) {
  // A signal landing mid-read (Ctrl-C is checked elsewhere) is no failure.
  ssize_t n = 0;
  do {
    n = ::read(fd_, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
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
