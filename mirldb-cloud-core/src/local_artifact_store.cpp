#include "mirldb-cloud-core/src/local_artifact_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/paths.h"
#include "mirldb-core/src/engine/persistent_lock.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/util.h"
#include "mirldb-core/src/text/utf8.h"

namespace mirldb::cloud {

namespace fs = std::filesystem;
namespace manifest = storage::commit_manifest;

namespace {

constexpr std::string_view kPointerSuffix = ".commit.json";

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const text::utf8::DecodedChar decoded = text::utf8::decode_at(text, i);
    if (decoded.code_point == text::utf8::kInvalidCodePoint) return false;
    i += decoded.length;
  }
  return true;
}

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}() ^
                                         (static_cast<std::uint64_t>(::getpid()) << 32)};
  std::uniform_int_distribution<int> pick(0, sizeof(kAlphabet) - 2);
  std::string out;
  for (int i = 0; i < 6; ++i) out += kAlphabet[pick(generator)];
  return out;
}

IoResult<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(IoError::from_errno(errno));
    }
    if (n == 0) return base::fail(IoError::from_errno(EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> fsync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return base::fail(IoError::from_errno(errno));
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return base::fail(IoError::from_errno(error));
  return {};
}

// Removes the temporary file on every exit unless released.
class TempFile {
 public:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    close();
    if (!path_.empty()) ::unlink(path_.c_str());  // best effort: a leftover is hidden
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // The file moved away under its final name: nothing to remove.
  void release() { path_.clear(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_;
};

// Moves `from` to `to` unless `to` exists: EEXIST when it does. `renamed`
// tells whether `from` is gone (a rename) or still there (a link).
int move_no_replace(const fs::path& from, const fs::path& to, bool& renamed) {
  renamed = false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    renamed = true;
    return 0;
  }
  const int error = errno;
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  // File systems without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

LocalArtifactStore::LocalArtifactStore(fs::path root, bool durable)
    : root_(std::move(root)), durable_(durable) {}

StoreResult<fs::path> LocalArtifactStore::artifact_path(std::string_view name) const {
  return resolve_within(root_, root_ / fs::path(std::string(name)));
}

StoreResult<std::unique_ptr<ByteReader>> LocalArtifactStore::open_read(std::string_view name) {
  ASSIGN_OR_RETURN(const fs::path path, artifact_path(name));
  auto reader = FileReader::open(path);
  if (!reader) {
    if (reader.error().code == std::errc::no_such_file_or_directory) {
      return base::fail(ArtifactStoreError::not_found(std::string(name)));
    }
    return base::fail(ArtifactStoreError::io(std::move(reader).error()));
  }
  return std::unique_ptr<ByteReader>(std::move(reader).value());
}

StoreResult<std::string> LocalArtifactStore::read_bytes(std::string_view name) {
  ASSIGN_OR_RETURN(std::unique_ptr<ByteReader> reader, open_read(name));
  return from_io(read_to_end(*reader));
}

StoreResult<void> refuse_unless_identical(std::string_view name, const fs::path& path,
                                          std::string_view expected_sha256) {
  ASSIGN_OR_RETURN(std::unique_ptr<FileReader> reader, from_io(FileReader::open(path)));
  ASSIGN_OR_RETURN(const ReaderDigest stored, from_io(sha256_hex_reader(*reader)));
  if (stored.sha256 == expected_sha256) return {};
  return base::fail(ArtifactStoreError::integrity(
      "artifact " + quote_text(name) + " already exists with different content (stored " +
      stored.sha256 + ", incoming " + std::string(expected_sha256) +
      "); refusing to overwrite an immutable artifact"));
}

StoreResult<void> LocalArtifactStore::write_stream_if_absent(std::string_view name,
                                                             ByteReader& reader,
                                                             std::string_view expected_sha256,
                                                             std::uint64_t /*size_hint*/) {
  ASSIGN_OR_RETURN(const fs::path path, artifact_path(name));
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    return refuse_unless_identical(name, path, expected_sha256);
  }

  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (int error = injected(LocalWriteStep::kCreateParent)) {
      return base::fail(ArtifactStoreError::io(IoError::from_errno(error)));
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return base::fail(ArtifactStoreError::io(IoError::from_error_code(ec)));
  }
  const fs::path dir = parent.empty() ? fs::path(".") : parent;
  const std::string file_name = path.filename().native();
  const std::string label = is_valid_utf8(file_name) ? file_name : "artifact";

  if (int error = injected(LocalWriteStep::kCreateTemp)) {
    return base::fail(ArtifactStoreError::io(IoError::from_errno(error)));
  }
  fs::path temp_path;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp_path = dir / ("." + label + "." + random_suffix() + ".tmp");
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return base::fail(ArtifactStoreError::io(IoError::from_errno(errno)));
    }
  }
  if (fd < 0) return base::fail(ArtifactStoreError::io(IoError::from_errno(EEXIST)));
  TempFile temp(temp_path, fd);

  std::vector<std::uint8_t> buffer(kStreamBlockBytes, 0);
  Sha256 state;
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, from_io(reader.read(buffer)));
    if (n == 0) break;
    state.update(std::span<const std::uint8_t>(buffer.data(), n));
    if (int error = injected(LocalWriteStep::kWriteTemp)) {
      return base::fail(ArtifactStoreError::io(IoError::from_errno(error)));
    }
    RETURN_IF_ERROR(from_io(write_all(temp.fd(), buffer.data(), n)));
  }
  const std::string computed = sha256_hex_finish(state);
  if (computed != expected_sha256) {
    return base::fail(ArtifactStoreError::integrity(
        "artifact " + quote_text(name) + " failed checksum: expected " +
        std::string(expected_sha256) + ", computed " + computed));
  }
  if (durable_) {
    int error = injected(LocalWriteStep::kSyncTemp);
    if (error == 0 && ::fsync(temp.fd()) != 0) error = errno;
    if (error != 0) return base::fail(ArtifactStoreError::io(IoError::from_errno(error)));
  }
  temp.close();

  bool renamed = false;
  int error = injected(LocalWriteStep::kMoveIntoPlace);
  if (error == 0) error = move_no_replace(temp.path(), path, renamed);
  if (error == EEXIST) return refuse_unless_identical(name, path, expected_sha256);
  if (error != 0) return base::fail(ArtifactStoreError::io(IoError::from_errno(error)));
  // After a link the temporary name is still there and goes with `temp`.
  if (renamed) temp.release();

  if (durable_) {
    if (int sync_error = injected(LocalWriteStep::kSyncDir)) {
      return base::fail(ArtifactStoreError::io(IoError::from_errno(sync_error)));
    }
    RETURN_IF_ERROR(from_io(fsync_path(dir, O_RDONLY | O_DIRECTORY)));
  }
  return {};
}

StoreResult<void> LocalArtifactStore::write_bytes_if_absent(std::string_view name,
                                                            std::string_view bytes,
                                                            std::string_view expected_sha256) {
  MemoryReader reader(bytes);
  return write_stream_if_absent(name, reader, expected_sha256, bytes.size());
}

StoreResult<bool> LocalArtifactStore::contains(std::string_view name) {
  ASSIGN_OR_RETURN(const fs::path path, artifact_path(name));
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::fail(ArtifactStoreError::io(IoError::from_errno(errno)));
}

StoreResult<std::optional<json::Value>> LocalArtifactStore::read_pointer(std::string_view key) {
  ASSIGN_OR_RETURN(const fs::path path, index_key_path(root_, key, kPointerSuffix));
  ASSIGN_OR_RETURN(std::optional<manifest::CommitManifest> current,
                   from_core(manifest::read_commit_manifest(path)));
  if (!current) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(current->body));
}

namespace {

bool same_head(const std::optional<json::Value>& current,
               const std::optional<json::Value>& expected) {
  if (!current || !expected) return !current && !expected;
  return json_values_equal(*current, *expected);
}

ArtifactStoreError conflict(std::string_view key, const std::optional<json::Value>& current,
                            const std::optional<json::Value>& expected) {
  return ArtifactStoreError::pointer_conflict(
      std::string(key), expected ? body_generation(*expected) : std::nullopt,
      current ? body_generation(*current) : std::nullopt);
}

}  // namespace

StoreResult<void> LocalArtifactStore::compare_and_swap_pointer(
    std::string_view key, const std::optional<json::Value>& expected,
    const json::Value& new_body) {
  ASSIGN_OR_RETURN(const fs::path path, index_key_path(root_, key, kPointerSuffix));
  // A head that already differs is refused before any directory or lock
  // file is made.
  ASSIGN_OR_RETURN(std::optional<json::Value> current, read_pointer(key));
  if (!same_head(current, expected)) return base::fail(conflict(key, current, expected));
  ASSIGN_OR_RETURN(const std::string document,
                   from_core(manifest::render_commit_manifest(new_body)));

  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return base::fail(ArtifactStoreError::io(IoError::from_error_code(ec)));
  }
  const fs::path lock_path = parent / ("." + path.filename().native() + ".lock");
  if (int error = injected(LocalWriteStep::kLockPointer)) {
    return base::fail(ArtifactStoreError::io(IoError::from_errno(error)));
  }
  ASSIGN_OR_RETURN(
      engine::PersistentLock lock,
      from_core(engine::PersistentLock::acquire_lock(
          lock_path, false, "another process is moving pointer " + quote_text(key),
          engine::lock_timeout_seconds())));

  // Read again under the lock: this compare and the replacement below are
  // one step for every publisher that takes the same lock.
  ASSIGN_OR_RETURN(current, from_core(manifest::read_commit_manifest(path)).map(
                                [](std::optional<manifest::CommitManifest> m) {
                                  return m ? std::optional<json::Value>(std::move(m->body))
                                           : std::optional<json::Value>();
                                }));
  if (!same_head(current, expected)) return base::fail(conflict(key, current, expected));
  if (int error = injected(LocalWriteStep::kWritePointer)) {
    return base::fail(ArtifactStoreError::io(IoError::from_errno(error)));
  }
  return from_core(storage::util::write_bytes_atomic(path, document, durable_));
}

}  // namespace mirldb::cloud
