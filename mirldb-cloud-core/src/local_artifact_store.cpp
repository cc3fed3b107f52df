/*
 * Keeps immutable artifacts and movable pointers as files under one root directory. An artifact is
 * streamed into a temporary file while being hashed, checked against the expected digest, and then
 * moved to its final name without replacing anything; a name already taken is accepted if its
 * content has the same digest. A pointer is a commit manifest that changes by compare-and-swap:
 * read, compare and replace happen under a lock file. With durable_ set, artifact files and their
 * directories are also synced, and the same flag is passed on when directories are made and
 * pointers written.
 */
#include "mirldb-cloud-core/src/local_artifact_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "base/src/file_io.h"
#include "base/src/sha256.h"
#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/paths.h"
#include "mirldb-core/src/engine/persistent_lock.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/text/utf8.h"

namespace mirldb::cloud {

namespace fs = std::filesystem;
namespace file = base::file;
namespace manifest = storage::commit_manifest;

namespace {

// pointer_lock_name() relies on this ending in ".json".
constexpr std::string_view kPointerSuffix = ".commit.json";

ArtifactStoreError io_error(int error_number) {
  return ArtifactStoreError::io(IoError::from_errno(error_number));
}

// Steps by the length of each decoded character and stops at the first sequence that does not
// decode.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const text::utf8::DecodedChar decoded = text::utf8::decode_at(text, i);
    if (decoded.code_point == text::utf8::kInvalidCodePoint) return false;
    i += decoded.length;
  }
  return true;
}

// Six characters from 62 give about 57 billion names. Uniqueness does not rest on that: the caller
// creates the file with O_EXCL and retries on a collision.
std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Reseeded in a forked child, which would otherwise repeat its parent's
  // names and collide with its siblings.
  thread_local pid_t seeded_for = 0;
  thread_local std::mt19937_64 generator;
  if (seeded_for != ::getpid()) {
    seeded_for = ::getpid();
    // The process id fills the upper 32 bits and the random value the lower, so parent and child
    // get different seeds even if random_device repeats itself.
    generator.seed(std::random_device{}() ^ (static_cast<std::uint64_t>(seeded_for) << 32));
  }
  // The array holds 62 characters and a terminating null, so sizeof is 63 and the last valid index
  // is 61. The bounds are inclusive.
  std::uniform_int_distribution<int> pick(0, sizeof(kAlphabet) - 2);
  std::string out;
  for (int i = 0; i < 6; ++i) out += kAlphabet[pick(generator)];
  return out;
}

// A temporary file removed on every exit unless it moved away.
class TempFile {
 public:
  // Takes over a file that already exists on disk; from here its removal is this object's duty.
  TempFile(fs::path path, file::FileDescriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~TempFile() {
    fd_.reset();
    // Best effort: a leftover is a hidden ".tmp" name no reader looks at.
    if (!path_.empty()) (void)file::remove_file(path_);
  }
  // A copy would remove the same path a second time, perhaps after another writer had taken the
  // name.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  // Keeps the path, so the destructor still removes the file if the move fails afterwards.
  void close() { fd_.reset(); }
  // The file now lives under its final name only.
  void release() { path_.clear(); }

 private:
  fs::path path_;
  file::FileDescriptor fd_;
};

// Moves `from` to `to` unless `to` exists (EEXIST then). `renamed` tells
// whether `from` is gone (a rename) or still there (a link).
int move_no_replace(const fs::path& from, const fs::path& to, bool& renamed) {
  renamed = false;
  // The kernel checks for `to` and renames in one step; a separate existence test would leave a
  // gap for another writer.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    renamed = true;
    return 0;
  }
  const int error = errno;
  // These three codes mean the flag or the call is not supported here. Others, EEXIST among them,
  // are real answers and go to the caller.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  // File systems without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

// Touches nothing on disk; directories are made by the first write that needs them.
LocalArtifactStore::LocalArtifactStore(fs::path root, bool durable)
    : root_(std::move(root)), durable_(durable) {}

StoreResult<fs::path> LocalArtifactStore::artifact_path(std::string_view name) const {
  // Joining with an absolute name drops the root: root_ / "/x" is just "/x". The joined path
  // therefore proves nothing by itself, and resolve_within gets the root alongside it.
  return resolve_within(root_, root_ / fs::path(std::string(name)));
}

StoreResult<std::unique_ptr<ByteReader>> LocalArtifactStore::open_read(std::string_view name) {
  ASSIGN_OR_RETURN(const fs::path path, artifact_path(name));
  auto reader = FileReader::open(path);
  if (!reader) {
    // A missing file gets its own error kind, so callers can tell an absent artifact from a
    // failing disk.
    if (reader.error().code == std::errc::no_such_file_or_directory) {
      return base::fail(ArtifactStoreError::not_found(std::string(name)));
    }
    return base::fail(ArtifactStoreError::io(std::move(reader).error()));
  }
  return std::unique_ptr<ByteReader>(std::move(reader).value());
}

// Loads the whole artifact into memory and returns it as stored, without computing its digest.
StoreResult<std::string> LocalArtifactStore::read_bytes(std::string_view name) {
  ASSIGN_OR_RETURN(std::unique_ptr<ByteReader> reader, open_read(name));
  return from_io(read_to_end(*reader));
}

// Makes a repeated write of the same artifact succeed, so a publisher can simply retry. The stored
// file is hashed afresh through a reader, and the digests are compared as text, so
// `expected_sha256` must use the same hex spelling as sha256_hex_reader.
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
  // Any failure of this query counts as "absent": the no-replace move below
  // still refuses to clobber whatever is there.
  if (file::stat_path(path, status) == 0) {
    // Returns without reading anything from `reader`; callers must not count on it being consumed.
    return refuse_unless_identical(name, path, expected_sha256);
  }

  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (int error = file::make_directories(parent, durable_)) return base::fail(io_error(error));
  }
  // A bare file name has an empty parent, which cannot be opened for the directory sync below; "."
  // names the same place.
  const fs::path dir = parent.empty() ? fs::path(".") : parent;
  const std::string file_name = path.filename().native();
  // A file name that is not valid UTF-8 is replaced by a fixed label, in the temporary name only.
  const std::string label = is_valid_utf8(file_name) ? file_name : "artifact";

  fs::path temp_path;
  file::FileDescriptor fd;
  int open_error = EEXIST;
  // Only a name collision is retried, up to 16 times; any other error ends the loop at once, and a
  // last EEXIST is reported as an I/O error.
  for (int attempt = 0; attempt < 16 && open_error == EEXIST; ++attempt) {
    // For "model.bin" this gives a name like ".model.bin.a1B2c3.tmp". It must be in the target's
    // directory, since neither rename nor link works across file systems.
    temp_path = dir / ("." + label + "." + random_suffix() + ".tmp");
    // O_EXCL guarantees the file is new and belongs to this writer alone. The move keeps the mode,
    // so the finished artifact also has 0600, less the umask.
    open_error = file::open_file(temp_path, O_WRONLY | O_CREAT | O_EXCL, fd, 0600);
  }
  if (open_error != 0) return base::fail(io_error(open_error));
  TempFile temp(temp_path, std::move(fd));

  // One block is the memory this loop needs for data, whatever the artifact's size.
  std::vector<std::uint8_t> buffer(kStreamBlockBytes, 0);
  Sha256 state;
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, from_io(reader.read(buffer)));
    if (n == 0) break;
    const std::string_view block(reinterpret_cast<const char*>(buffer.data()), n);
    // Hash and file are fed the same bytes, so the digest describes what was written without
    // reading it back.
    state.update(block);
    if (int error = file::write_all(temp.fd(), block)) return base::fail(io_error(error));
  }
  const std::string computed = sha256_hex_finish(state);
  // Checked before the move, so content with the wrong digest never gets the final name; the early
  // return lets `temp` delete it.
  if (computed != expected_sha256) {
    return base::fail(ArtifactStoreError::integrity(
        "artifact " + quote_text(name) + " failed checksum: expected " +
        std::string(expected_sha256) + ", computed " + computed));
  }
  if (durable_) {
    // The content must reach the disk before the name does, or a crash could leave the final name
    // on an incomplete file.
    if (int error = file::sync_file(temp.fd())) return base::fail(io_error(error));
  }
  temp.close();

  bool renamed = false;
  // A nonzero move_fault_ takes the place of the move's result: no move is tried, and the code
  // runs through the same branches as a real one.
  int error = move_fault_;
  if (error == 0) error = move_no_replace(temp.path(), path, renamed);
  // Another writer took the name after the check at the top. Equal content still counts as
  // success, and this writer's temporary file is dropped.
  if (error == EEXIST) return refuse_unless_identical(name, path, expected_sha256);
  if (error != 0) return base::fail(io_error(error));
  // After a link the temporary name is still there and goes with `temp`.
  if (renamed) temp.release();

  if (durable_) {
    // Syncing the file does not cover its directory entry; the new name needs this sync of its
    // own.
    if (int sync_error = file::sync_dir(dir)) return base::fail(io_error(sync_error));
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
  const int error = file::stat_path(path, status);
  if (error == 0) return true;
  // ENOTDIR also means absent: "a/b" cannot exist while "a" is a plain file. Other errors, such as
  // a denied search, are reported because they leave the answer unknown.
  if (error == ENOENT || error == ENOTDIR) return false;
  return base::fail(io_error(error));
}

namespace {

// A pointer without a manifest becomes an empty optional, not an error, so that a first
// publication can be expressed as a swap from "none".
CoreResult<std::optional<json::Value>> read_pointer_body(const fs::path& path) {
  ASSIGN_OR_RETURN(std::optional<manifest::CommitManifest> current,
                   manifest::read_commit_manifest(path));
  if (!current) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(current->body));
}

bool same_head(const std::optional<json::Value>& current,
               const std::optional<json::Value>& expected) {
  // Two absent heads are equal, and an absent one differs from any present one. Past this line
  // both can be dereferenced.
  if (!current || !expected) return !current && !expected;
  return json_values_equal(*current, *expected);
}

// Reports the expected generation and the one found; an absent head has none.
ArtifactStoreError conflict(std::string_view key, const std::optional<json::Value>& current,
                            const std::optional<json::Value>& expected) {
  return ArtifactStoreError::pointer_conflict(
      std::string(key), expected ? body_generation(*expected) : std::nullopt,
      current ? body_generation(*current) : std::nullopt);
}

// ".<key>.commit.json.lock"; for a key too long for that name (the engine
// takes keys up to the length its own "<key>.commit.json.tmp" allows),
// "<key>.commit.lock", which no key's own files are named.
std::string pointer_lock_name(const std::string& pointer_name) {
  // This form is 6 bytes longer than the pointer's name, while the fallback trades ".json" for
  // ".lock" and keeps its length. With a limit of 255, a 249-byte name still takes the first form
  // and a 250-byte one the second. All publishers of a key must compute the same name, or they
  // would lock different files.
  std::string name = "." + pointer_name + ".lock";
  if (name.size() <= base::kLongestFileName) return name;
  return pointer_name.substr(0, pointer_name.size() - std::string_view(".json").size()) + ".lock";
}

}  // namespace

// Takes no lock, so the pointer may move before the caller acts on the value; handing that value
// to compare_and_swap_pointer as `expected` detects this.
StoreResult<std::optional<json::Value>> LocalArtifactStore::read_pointer(std::string_view key) {
  ASSIGN_OR_RETURN(const fs::path path, index_key_path(root_, key, kPointerSuffix));
  return from_core(read_pointer_body(path));
}

StoreResult<void> LocalArtifactStore::compare_and_swap_pointer(
    std::string_view key, const std::optional<json::Value>& expected,
    const json::Value& new_body) {
  ASSIGN_OR_RETURN(const fs::path path, index_key_path(root_, key, kPointerSuffix));
  // A head that already differs is refused before any directory or lock
  // file is made.
  ASSIGN_OR_RETURN(std::optional<json::Value> current, from_core(read_pointer_body(path)));
  if (!same_head(current, expected)) return base::fail(conflict(key, current, expected));
  // Rendered before the lock is taken, so a body that cannot be rendered fails without creating
  // files or making others wait.
  ASSIGN_OR_RETURN(const std::string document,
                   from_core(manifest::render_commit_manifest(new_body)));

  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (int error = file::make_directories(parent, durable_)) return base::fail(io_error(error));
  }
  // Publishers of one pointer serialise on this lock file: the compare below
  // and the replacement are one step for all of them (and no two of them
  // share write_bytes_atomic's temporary name at once).
  const fs::path lock_path = parent / pointer_lock_name(path.filename().native());
  // Held until the function returns, so it spans the second read, the compare and the write. The
  // wait for it is bounded by lock_timeout_seconds().
  ASSIGN_OR_RETURN(
      engine::PersistentLock lock,
      from_core(engine::PersistentLock::acquire_lock(
          lock_path, false, "another process is moving pointer " + quote_text(key),
          engine::lock_timeout_seconds())));
  // The first read was made without the lock and may be stale. If two publishers both saw
  // generation 4 and one has since written 5, the other reads 5 here and gets a conflict instead
  // of overwriting it.
  ASSIGN_OR_RETURN(current, from_core(read_pointer_body(path)));
  if (!same_head(current, expected)) return base::fail(conflict(key, current, expected));
  return from_core(storage::write_bytes_atomic(path, document, durable_));
}

}  // namespace mirldb::cloud
