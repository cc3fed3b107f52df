/*
 * Writes the segment files of the vector store and the manifest that lists them. Base and delta
 * writes share one path: rows are validated, write_segment streams them through HashingWriter into
 * a temporary file and renames it, and the digest and length gathered on the way go into a
 * manifest entry. The manifest is replaced last, so a failure before that leaves the previous one
 * on disk. Id and row sources are walked more than once and must repeat the same items in the same
 * order, because the header and the checksum section come before the bytes they describe.
 */
#include "mirldb-core/src/storage/spvf_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/spvf_io.h"
#include "mirldb-core/src/storage/spvf_reader.h"
#include "base/src/file_io.h"
#include "base/src/pool.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/json_file.h"

namespace mirldb::storage::spvf_store {
namespace {

namespace fs = std::filesystem;

// Also sizes the checksum batches, so staged rows stay within this bound unless a single row is
// larger.
constexpr std::size_t kWriteBufferBytes = 4 * 1024 * 1024;

// Sequential writer of one new file: buffers up to 4 MiB, hashes and counts
// every byte handed to it. A full buffer is written and hashed at the same
// time on the worker pool, so the whole-file digest costs no extra pass.
class HashingWriter {
 public:
  // The descriptor is borrowed and is not closed here. Reserving the full size up front keeps the
  // inserts in write, which stop at this size, from reallocating.
  explicit HashingWriter(int fd) : fd_(fd) { buffer_.reserve(kWriteBufferBytes); }

  // Success means the bytes were accepted, not that they reached the file: a tail shorter than the
  // buffer waits for an explicit flush. With 3 MiB buffered and 6 MiB arriving, 1 MiB fills the
  // buffer and is flushed, then 4 MiB likewise, and 1 MiB stays behind.
  SpvfResult<void> write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Subtracting on the limit's side keeps the test itself from wrapping.
    if (count_ > std::numeric_limits<std::uint64_t>::max() - size) {
      return base::fail(invalid("spvf file length overflow"));
    }
    count_ += size;
    while (size > 0) {
      // Never zero, because a full buffer is flushed before the next turn; the loop therefore
      // makes progress each time.
      const std::size_t piece = std::min(size, kWriteBufferBytes - buffer_.size());
      buffer_.insert(buffer_.end(), bytes, bytes + piece);
      bytes += piece;
      size -= piece;
      if (buffer_.size() == kWriteBufferBytes) RETURN_IF_ERROR(flush());
    }
    return {};
  }

  // Both tasks read the buffer through the same view, so it is cleared only once both are done.
  // Clearing keeps the capacity for the next fill.
  SpvfResult<void> flush() {
    if (buffer_.empty()) return {};
    int error = 0;
    const std::string_view view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
    base::pool::side_by_side({
        [&] { error = base::file::write_all(fd_, view); },
        [&] { hash_.update(view.data(), view.size()); },
    });
    buffer_.clear();
    // By now the bytes are hashed and dropped from the buffer, so after a failed flush the digest
    // no longer matches the file and the writer must be abandoned.
    if (error != 0) return base::fail(io_errno(error));
    return {};
  }

  // Includes bytes that are still buffered, unlike the digest.
  std::uint64_t count() const { return count_; }
  // Covers flushed bytes only: call flush first, or the buffered tail is missing from the digest.
  std::string finish_hex() { return hash_.finish_hex(); }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  Sha256Stream hash_;
  std::uint64_t count_ = 0;
};

// Checksum section of a segment: rows are staged in batches so that their
// checksums are computed on the worker pool, then written in row order.
class ChecksumSection {
 public:
  // A batch holds as many whole rows as fit in the buffer size, and at least one. For a stride of
  // 6144 bytes that is 4194304 / 6144 = 682 rows, which yield 2728 bytes of checksums. The inner
  // max keeps a stride of 0 from dividing by zero.
  ChecksumSection(HashingWriter& out, std::uint64_t stride)
      : out_(out),
        stride_(stride),
        batch_rows_(
            std::max<std::uint64_t>(1, kWriteBufferBytes / std::max<std::uint64_t>(stride, 1))) {
    // The cap matters for a stride above 4 MiB: the batch is then one row, and the vector grows to
    // it when the row arrives.
    staged_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(batch_rows_ * stride_,
                                                                    kWriteBufferBytes)));
  }

  // The row must be exactly one stride long. Rows are staged without separators, and drain splits
  // them again by stride alone, so the caller checks the length first.
  SpvfResult<void> add(std::span<const std::uint8_t> row) {
    staged_.insert(staged_.end(), row.begin(), row.end());
    if (++rows_ == batch_rows_) return drain();
    return {};
  }

  // Must be called once more after the last add, since a batch that is not full stays staged. With
  // nothing staged it adds no bytes to the file or the digest.
  SpvfResult<void> drain() {
    sums_.resize(rows_);
    row_checksums(staged_.data(), rows_, stride_, sums_.data());
    bytes_.resize(4 * rows_);
    // Each checksum takes four little-endian bytes, so the section does not depend on the byte
    // order of the host.
    for (std::size_t i = 0; i < rows_; ++i) store_u32_le(&bytes_[4 * i], sums_[i]);
    // This digest covers the checksum section alone; the writer below hashes the same bytes again
    // as part of the whole file.
    hash_.update(bytes_.data(), bytes_.size());
    staged_.clear();
    rows_ = 0;
    return out_.write(bytes_.data(), bytes_.size());
  }

  std::string finish_hex() { return hash_.finish_hex(); }

 private:
  HashingWriter& out_;
  std::uint64_t stride_;
  std::uint64_t batch_rows_;
  std::size_t rows_ = 0;
  std::vector<std::uint8_t> staged_;
  std::vector<std::uint32_t> sums_;
  std::vector<std::uint8_t> bytes_;
  Sha256Stream hash_;
};

json::Value u64(std::uint64_t v) { return json::Value::from_u64(v); }

// The member `key` of an object value, for changing it in place.
json::Value* find_member(json::Value& object, std::string_view key) {
  // Searched from the back, so that the last of several members with the same key is the one
  // found.
  json::Object& members = object.as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// An existing member keeps its place. A new one goes where its key sorts, which is right only if
// the members already ascend by key. The insertion can move the other members, so pointers from
// find_member must not be kept across it.
void set_member(json::Value& object, std::string key, json::Value value) {
  if (json::Value* existing = find_member(object, key)) {
    *existing = std::move(value);
    return;
  }
  json::Object& members = object.as_object();
  auto at = std::upper_bound(members.begin(), members.end(), key,
                             [](const std::string& k, const json::Member& m) { return k < m.key; });
  members.insert(at, json::Member{std::move(key), std::move(value)});
}

// A rename changes the directory, not the file, so the new name is made durable by syncing the
// directory that holds it.
SpvfResult<void> fsync_parent(const fs::path& path) {
  base::file::FileDescriptor dir;
  // A directory that cannot be opened is skipped; only a failed sync counts.
  if (base::file::open_directory(base::file::parent_dir_or_dot(path), dir) != 0) return {};
  if (int err = base::file::sync_directory(dir.get()); err != 0) return base::fail(io_errno(err));
  return {};
}

// The source captures the span, not the rows: the array must stay alive and unchanged for as long
// as the source is used. The same holds for rows_of.
IdSource ids_of(std::span<const EncodedRow> rows) {
  return [rows](const IdVisitor& visit) -> SpvfResult<void> {
    for (const EncodedRow& row : rows) RETURN_IF_ERROR(visit(row.stable_id));
    return {};
  };
}

RowSource rows_of(std::span<const EncodedRow> rows) {
  return [rows](const RowVisitor& visit) -> SpvfResult<void> {
    for (const EncodedRow& row : rows) RETURN_IF_ERROR(visit(row.bytes));
    return {};
  };
}

// Steps 5 to 11 of a segment write, into an open temporary file.
SpvfResult<WrittenSegment> write_segment_body(int fd, std::string_view magic,
                                              const std::string& header, SpvfDtype dtype,
                                              std::uint64_t dim, std::uint64_t row_count,
                                              std::uint64_t ids_checksum, bool fsync,
                                              const IdSource& ids, const RowSource& rows) {
  // Byte order of the file: magic, header length as eight bytes, header, eight bytes per id, four
  // bytes per row checksum, the rows, trailer magic, hex digest of the checksum section. With a
  // stride of 16, three rows take 24 + 12 + 48 bytes between the header and the trailer.
  HashingWriter out(fd);
  std::uint8_t word[8];
  RETURN_IF_ERROR(out.write(magic.data(), magic.size()));
  store_u64_le(word, header.size());
  RETURN_IF_ERROR(out.write(word, 8));
  RETURN_IF_ERROR(out.write(header.data(), header.size()));

  std::uint64_t seen = 0;
  RETURN_IF_ERROR(ids([&](std::uint64_t id) -> SpvfResult<void> {
    store_u64_le(word, id);
    ++seen;
    return out.write(word, 8);
  }));
  // The header written above already states row_count, so a source that yields another number
  // would leave a file that contradicts itself.
  if (seen != row_count) return base::fail(corrupt("spvf writer id stream changed row count"));

  ASSIGN_OR_RETURN(const std::uint64_t stride, row_stride(dtype, dim));
  ChecksumSection checksums(out, stride);
  seen = 0;
  // First of two walks over the rows. The checksums stand before the payload in the file and the
  // writer only moves forward, so the payload has to wait for the second walk.
  RETURN_IF_ERROR(rows([&](std::span<const std::uint8_t> row) -> SpvfResult<void> {
    if (row.size() != stride) {
      return base::fail(corrupt("spvf writer row has unexpected encoded length"));
    }
    ++seen;
    return checksums.add(row);
  }));
  if (seen != row_count) {
    return base::fail(corrupt("spvf writer checksum stream changed row count"));
  }
  // Writes the last, partly filled batch; without it the checksums of those rows would be missing
  // and the payload would start too early.
  RETURN_IF_ERROR(checksums.drain());
  const std::string checksums_digest = checksums.finish_hex();

  seen = 0;
  // The length is checked again because the source runs anew and nothing carries over from the
  // first walk.
  RETURN_IF_ERROR(rows([&](std::span<const std::uint8_t> row) -> SpvfResult<void> {
    if (row.size() != stride) {
      return base::fail(corrupt("spvf writer row has unexpected encoded length"));
    }
    ++seen;
    return out.write(row.data(), row.size());
  }));
  if (seen != row_count) {
    return base::fail(corrupt("spvf writer payload stream changed row count"));
  }

  RETURN_IF_ERROR(out.write(kTrailerMagic.data(), kTrailerMagic.size()));
  RETURN_IF_ERROR(out.write(checksums_digest.data(), checksums_digest.size()));
  // Has to come before both the sync and finish_hex: until then the tail is neither in the file
  // nor in the digest.
  RETURN_IF_ERROR(out.flush());
  if (fsync) {
    if (int err = base::file::sync_file(fd); err != 0) return base::fail(io_errno(err));
  }

  WrittenSegment written;
  written.sha256 = out.finish_hex();
  written.row_checksums_sha256 = checksums_digest;
  written.file_bytes = out.count();
  written.ids_checksum = ids_checksum;
  return written;
}

}  // namespace

// Meant to run before a file is created, so that bad input costs no I/O. An empty span of rows
// passes.
SpvfResult<void> validate_encoded_rows(SpvfDtype dtype, std::uint64_t dim,
                                       std::span<const EncodedRow> rows) {
  if (dim == 0) return base::fail(invalid("spvf dim must be positive"));
  if (rows.size() > kMaxRowCount) {
    return base::fail(invalid("spvf row count exceeds the u32 lookup index limit"));
  }
  ASSIGN_OR_RETURN(const std::uint64_t stride, row_stride(dtype, dim));
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(rows.size());
  for (const EncodedRow& row : rows) {
    if (row.bytes.size() != stride) {
      return base::fail(invalid("spvf encoded row " + std::to_string(row.stable_id) +
                                " has unexpected width"));
    }
    // insert reports false in its second field when the id was already in the set.
    if (!seen.insert(row.stable_id).second) {
      return base::fail(invalid("spvf input contains duplicate stable id " +
                                std::to_string(row.stable_id)));
    }
  }
  return {};
}

// Walks the ids once to get their checksum and then writes the file, where the ids are walked
// again and the rows twice. The result describes the finished file and is what a manifest entry is
// built from.
SpvfResult<WrittenSegment> write_segment(
    const fs::path& path, std::string_view magic, SpvfDtype dtype, std::uint64_t dim,
    std::uint64_t row_count, const std::optional<std::vector<std::uint64_t>>& deleted_ids,
    bool fsync, const IdSource& ids, const RowSource& rows) {
  std::uint64_t ids_checksum = kFnvOffsetBasis;
  std::uint64_t counted = 0;
  RETURN_IF_ERROR(ids([&](std::uint64_t id) -> SpvfResult<void> {
    std::uint8_t word[8];
    store_u64_le(word, id);
    // The checksum folds in the ids one after another as little-endian bytes, so it depends on
    // their order as well as their values.
    ids_checksum = fnv1a64_update(ids_checksum, word, 8);
    ++counted;
    return {};
  }));
  if (counted != row_count) return base::fail(corrupt("spvf writer id stream changed row count"));

  json::Object header_members;
  // An empty list is still written when the optional is set. A base passes nullopt and has no such
  // member at all. The members are pushed in ascending key order.
  if (deleted_ids) {
    json::Array list;
    list.reserve(deleted_ids->size());
    for (std::uint64_t id : *deleted_ids) list.push_back(u64(id));
    header_members.push_back({"deleted_ids", json::Value(std::move(list))});
  }
  header_members.push_back({"dim", u64(dim)});
  header_members.push_back({"dtype", json::Value(dtype_name(dtype))});
  header_members.push_back({"ids_checksum", u64(ids_checksum)});
  header_members.push_back({"row_count", u64(row_count)});
  header_members.push_back({"schema_version", u64(kSchemaVersion)});
  // Every value of the model has a canonical form, so rendering cannot fail.
  const std::string header = json::py_canonical_json(json::Value(std::move(header_members)));

  // A bare file name has an empty parent, for which there is no directory to make.
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (int err = base::file::make_directories(parent, true); err != 0) {
      return base::fail(io_errno(err));
    }
  }
  // The temporary file sits next to its target, which keeps the rename within one directory.
  fs::path temp = path;
  temp += ".tmp";
  base::file::FileDescriptor fd;
  if (int err = base::file::create_fresh_file(temp, fd); err != 0) {
    return base::fail(io_errno(err));
  }
  SpvfResult<WrittenSegment> written = write_segment_body(
      fd.get(), magic, header, dtype, dim, row_count, ids_checksum, fsync, ids, rows);
  // release hands the descriptor over, so fd does not close it a second time. The result of close
  // is checked because it can report a write error that appeared late, and such a file must not be
  // renamed into place.
  if (written && ::close(fd.release()) != 0) written = base::fail(io_errno(errno));
  if (!written) {
    fd.reset();
    // The temporary name is never read; a failed removal only leaves litter.
    (void)base::file::remove_file(temp);
    return written;
  }
  // Replaces a file already at this path in one step, so a reader opening the path sees either the
  // old segment or the new one whole.
  if (int err = base::file::rename_file(temp, path); err != 0) return base::fail(io_errno(err));
  // Runs after the rename, so an error here is reported with the segment already under its final
  // name.
  if (fsync) RETURN_IF_ERROR(fsync_parent(path));
  return written;
}

SpvfResult<json::Value> read_manifest(const fs::path& path) {
  std::string text;
  if (int err = base::file::read_whole_file(path, text); err != 0) return base::fail(io_errno(err));
  json::ParseResult<json::Value> parsed = json::parse(text);
  if (!parsed) {
    return base::fail(corrupt("spvf manifest is corrupt: " + parsed.error().description));
  }
  return std::move(*parsed);
}

// Carries the message of the atomic write over into this store's own error type.
SpvfResult<void> write_manifest(const fs::path& path, const json::Value& manifest, bool fsync) {
  CoreResult<void> written = storage::write_pretty_json_atomic(path, manifest, fsync);
  if (!written) return base::fail(corrupt(written.error().message));
  return {};
}

// Expects the base segment to be in place already, since the manifest names it and repeats its
// digest and length from `written`.
SpvfResult<json::Value> write_base_manifest(const fs::path& base, std::string_view index_key,
                                            std::uint64_t epoch, SpvfDtype dtype,
                                            std::uint64_t dim, std::uint64_t row_count,
                                            const WrittenSegment& written, bool fsync) {
  const fs::path manifest_file = delta_dir(base) / "manifest.json";
  std::uint64_t next_seq = 0;
  // Only a manifest that is truly absent restarts the numbering: reusing
  // sequence numbers would overwrite delta files an older commit still pins.
  struct stat st {};
  const int stat_error = base::file::stat_path(manifest_file, st);
  // ENOTDIR counts as absent too, as a path component that is no directory cannot hold a manifest.
  // Other errors stop the write, because the old numbering might still be there unseen.
  if (stat_error != 0 && stat_error != ENOENT && stat_error != ENOTDIR) {
    return base::fail(io_errno(stat_error));
  }
  if (stat_error == 0 && S_ISREG(st.st_mode)) {
    // An old manifest that cannot be read or parsed fails the call instead of being replaced, as
    // its next_seq would be lost.
    ASSIGN_OR_RETURN(json::Value old, read_manifest(manifest_file));
    if (old.is_object()) next_seq = json_u64(old.find("next_seq")).value_or(0);
  }
  json::Object base_entry{
      {"dim", u64(dim)},
      {"dtype", json::Value(dtype_name(dtype))},
      {"file_bytes", u64(written.file_bytes)},
      {"file_name", json::Value(base::file::file_name_utf8(base))},
      {"ids_checksum", u64(written.ids_checksum)},
      {"row_checksums_sha256", json::Value(written.row_checksums_sha256)},
      {"row_count", u64(row_count)},
      {"sha256", json::Value(written.sha256)},
  };
  // The list of deltas starts empty: the new base stands for the whole content, and deltas listed
  // by the manifest it replaces no longer apply.
  json::Value manifest(json::Object{
      {"base", json::Value(std::move(base_entry))},
      {"deltas", json::Value(json::Array{})},
      {"index_key", json::Value(index_key)},
      {"next_seq", u64(next_seq)},
      {"schema_version", u64(kSchemaVersion)},
      {"vf_epoch", u64(epoch)},
  });
  RETURN_IF_ERROR(write_manifest(manifest_file, manifest, fsync));
  return manifest;
}

// The segment goes first and the manifest second, as the manifest needs the digest and length of
// the finished file.
SpvfResult<json::Value> record_encoded_base_with_fsync(const fs::path& store_dir,
                                                       std::string_view index_key,
                                                       std::uint64_t epoch, SpvfDtype dtype,
                                                       std::uint64_t dim,
                                                       std::span<const EncodedRow> rows,
                                                       bool fsync) {
  if (index_key.empty()) return base::fail(invalid("spvf index key must not be empty"));
  RETURN_IF_ERROR(validate_encoded_rows(dtype, dim, rows));
  const fs::path base = base_path(store_dir, index_key, epoch);
  ASSIGN_OR_RETURN(WrittenSegment written,
                   write_segment(base, kBaseMagic, dtype, dim, rows.size(), std::nullopt, fsync,
                                 ids_of(rows), rows_of(rows)));
  return write_base_manifest(base, index_key, epoch, dtype, dim, rows.size(), written, fsync);
}

// A delta takes dtype and dim from the header of the base, so the caller cannot append rows of
// another shape. Tombstones may come in any order but without duplicates.
SpvfResult<json::Value> append_encoded_delta_with_fsync(const fs::path& store_dir,
                                                        std::string_view index_key,
                                                        std::uint64_t epoch,
                                                        std::span<const EncodedRow> upserts,
                                                        std::span<const std::uint64_t> tombstones,
                                                        bool fsync) {
  const fs::path base = base_path(store_dir, index_key, epoch);
  // The inner scope closes the base file as soon as its header is read.
  Header base_header;
  {
    ASSIGN_OR_RETURN(base::file::FileDescriptor fd, open_read_only(base));
    ASSIGN_OR_RETURN(base_header, read_header_from_file(fd.get(), kBaseMagic, false));
  }
  RETURN_IF_ERROR(validate_encoded_rows(base_header.dtype, base_header.dim, upserts));
  std::vector<std::uint64_t> deleted(tombstones.begin(), tombstones.end());
  // Sorted because write_segment expects ascending ids, and because sorting puts duplicates side
  // by side for the check below.
  std::sort(deleted.begin(), deleted.end());
  if (std::adjacent_find(deleted.begin(), deleted.end()) != deleted.end()) {
    return base::fail(invalid("spvf delta contains duplicate tombstones"));
  }
  // Upserts and tombstones of one delta carry no order between them, so an id in both would have
  // no clear outcome. The set is built only when there are tombstones to compare.
  if (!deleted.empty()) {
    std::unordered_set<std::uint64_t> upserted;
    upserted.reserve(upserts.size());
    for (const EncodedRow& row : upserts) upserted.insert(row.stable_id);
    for (std::uint64_t id : deleted) {
      if (upserted.count(id) != 0) {
        return base::fail(invalid("spvf delta both upserts and deletes a stable id"));
      }
    }
  }
  const fs::path manifest_file = delta_dir(base) / "manifest.json";
  ASSIGN_OR_RETURN(json::Value manifest, read_manifest(manifest_file));
  RETURN_IF_ERROR(validate_manifest_identity(manifest, index_key, epoch));
  if (!manifest.is_object()) return base::fail(corrupt("spvf manifest must be an object"));
  const std::optional<std::uint64_t> seq = json_u64(manifest.find("next_seq"));
  if (!seq) return base::fail(corrupt("spvf manifest is missing next_seq"));
  // The largest value is refused because the number after it could not be stored.
  if (*seq == std::numeric_limits<std::uint64_t>::max()) {
    return base::fail(corrupt("spvf manifest next_seq overflow"));
  }

  // Readers refuse a header over kMaxHeaderBytes, and the header lists the
  // tombstones: more than one header holds go into further segments, which
  // the one manifest write below commits together with the first.
  json::Value* deltas = nullptr;
  // Past every listed seq too: a "next_seq" lagging them would name the
  // segment after a committed one and write over it.
  const std::uint64_t first_seq = std::max(*seq, past_listed_seqs(manifest));
  std::uint64_t next_seq = first_seq;
  std::size_t first_deleted = 0;
  // The body runs at least once, so a delta without tombstones still gets its segment. With two
  // full slices and one id left over, starting at 7, it writes segments 7, 8 and 9 and leaves
  // next_seq at 10. If a later turn fails, the manifest on disk is unchanged and lists none of
  // them.
  do {
    if (next_seq == std::numeric_limits<std::uint64_t>::max()) {
      return base::fail(corrupt("spvf manifest next_seq overflow"));
    }
    // Only the first segment carries the upserts; repeating them in the others would store the
    // same rows again.
    const bool first = next_seq == first_seq;
    const std::span<const EncodedRow> rows = first ? upserts : std::span<const EncodedRow>();
    const std::size_t take =
        std::min(deleted.size() - first_deleted, kMaxTombstonesPerSegment);
    std::vector<std::uint64_t> slice(deleted.begin() + static_cast<std::ptrdiff_t>(first_deleted),
                                     deleted.begin() +
                                         static_cast<std::ptrdiff_t>(first_deleted + take));
    first_deleted += take;
    const std::string file_name = delta_file_name(next_seq);
    ASSIGN_OR_RETURN(WrittenSegment written,
                     write_segment(delta_dir(base) / file_name, kDeltaMagic, base_header.dtype,
                                   base_header.dim, rows.size(), std::move(slice), fsync,
                                   ids_of(rows), rows_of(rows)));
    if (deltas == nullptr) {
      // Checked once the first segment is written, which then stays behind.
      deltas = find_member(manifest, "deltas");
      if (deltas == nullptr || !deltas->is_array()) {
        return base::fail(corrupt("spvf manifest deltas must be an array"));
      }
    }
    // Appends to the manifest in memory only. The pointer stays valid between turns because the
    // list grows while the members of the manifest itself do not move.
    deltas->as_array().push_back(json::Value(json::Object{
        {"deleted_rows", u64(take)},
        {"file_bytes", u64(written.file_bytes)},
        {"file_name", json::Value(file_name)},
        {"seq", u64(next_seq)},
        {"sha256", json::Value(written.sha256)},
        {"upsert_rows", u64(rows.size())},
    }));
    ++next_seq;
  } while (first_deleted < deleted.size());
  // Set once after the loop, so the single write below publishes the new entries and the raised
  // number together.
  set_member(manifest, "next_seq", u64(next_seq));
  RETURN_IF_ERROR(write_manifest(manifest_file, manifest, fsync));
  return manifest;
}

// The identity check comes first, so a document of another key or epoch cannot replace this
// manifest.
SpvfResult<void> restore_manifest_with_fsync(const fs::path& store_dir, std::string_view index_key,
                                             std::uint64_t epoch, const json::Value& manifest,
                                             bool fsync) {
  RETURN_IF_ERROR(validate_manifest_identity(manifest, index_key, epoch));
  return write_manifest(manifest_path(store_dir, index_key, epoch), manifest, fsync);
}

}  // namespace mirldb::storage::spvf_store
