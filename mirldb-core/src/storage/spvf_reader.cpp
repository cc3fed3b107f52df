/*
 * Turns a manifest document into a reader over one base segment and its deltas. SpvfReader::open
 * checks the manifest's identity, then has read_index load each segment: header and bounds first,
 * then the ids with their checksum, then the order that find_row searches. coverage() replays the
 * deltas in manifest order over the base to get the overlay and the live row count. The reader is
 * assembled only after these checks pass, so a failure returns an error and no partial reader. Row
 * checksums are not compared on this path.
 */
#include "mirldb-core/src/storage/spvf_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <numeric>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/plain_name.h"
#include "mirldb-core/src/storage/spvf_io.h"

namespace mirldb::storage::spvf_store {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Must stay a multiple of 8 so that no id is split between two pieces; one piece holds 8192 ids.
constexpr std::size_t kIdsPieceBytes = 65536;

// True means the sum did not fit and `out` holds the wrapped value, so callers must bail out
// before using it.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

// Both cases are accepted and the trailer text is kept as stored, so the later comparison with the
// manifest's digest is case-sensitive.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whole-file SHA-256 through a duplicate, so the shared descriptor's
// position is not the one moved.
SpvfResult<std::string> file_digest(int fd) {
  ASSIGN_OR_RETURN(base::file::FileDescriptor copy, duplicate(fd));
  if (::lseek(copy.get(), 0, SEEK_SET) < 0) return base::fail(io_errno(errno));
  Sha256Stream hash;
  std::vector<char> piece(65536);
  for (;;) {
    std::size_t got = 0;
    if (int err = base::file::read_some(copy.get(), piece.data(), piece.size(), got); err != 0) {
      return base::fail(io_errno(err));
    }
    // A short read only makes a smaller update; zero bytes without an error is what ends the loop.
    if (got == 0) break;
    hash.update(piece.data(), got);
  }
  return hash.finish_hex();
}

}  // namespace

// Accepts null so that the result of find() for an absent key can be passed straight in. An empty
// optional compares unequal to every number, so one `!=` against the expected value rejects a
// missing key, a wrong kind and a wrong number together.
std::optional<std::uint64_t> json_u64(const json::Value* value) {
  if (value == nullptr || value->kind() != json::Kind::kUnsigned) return std::nullopt;
  return value->as_u64();
}

// The returned pointer refers into `value` and is valid only while that value lives.
SpvfResult<const json::Object*> json_object(const json::Value& value, std::string_view label) {
  if (!value.is_object()) return base::fail(corrupt(std::string(label) + " must be an object"));
  return &value.as_object();
}

// With ids {30, 10, 20}, row_order is {1, 2, 0}. Looking up 20 stops at row 2 and returns it;
// looking up 25 stops at row 0, whose id is 30, and returns nothing. Needs ids and row_order
// filled and sorted.
std::optional<std::uint32_t> SegmentIndex::find_row(std::uint64_t id) const {
  auto it = std::lower_bound(row_order.begin(), row_order.end(), id,
                             [this](std::uint32_t row, std::uint64_t v) { return ids[row] < v; });
  if (it == row_order.end() || ids[*it] != id) return std::nullopt;
  return *it;
}

// Relies on deleted_ids being ascending, which read_header_from_file ensures by sorting.
bool SegmentIndex::deletes(std::uint64_t id) const {
  return std::binary_search(deleted_ids.begin(), deleted_ids.end(), id);
}

SpvfResult<ManifestIdentity> validate_manifest_identity(const json::Value& manifest,
                                                        std::string_view expected_key,
                                                        std::uint64_t expected_epoch) {
  if (!manifest.is_object()) return base::fail(corrupt("spvf manifest must be an object"));
  if (json_u64(manifest.find("schema_version")) != kSchemaVersion) {
    return base::fail(corrupt("unsupported spvf manifest schema version"));
  }
  const json::Value* key = manifest.find("index_key");
  if (key == nullptr || !key->is_string() || key->as_string().empty()) {
    return base::fail(corrupt("spvf manifest is missing index_key"));
  }
  const std::optional<std::uint64_t> epoch = json_u64(manifest.find("vf_epoch"));
  if (!epoch) return base::fail(corrupt("spvf manifest is missing vf_epoch"));
  // An empty expected key switches off the epoch comparison too, whatever epoch is passed.
  if (!expected_key.empty() && (key->as_string() != expected_key || *epoch != expected_epoch)) {
    return base::fail(corrupt("spvf manifest index key or epoch does not match its path"));
  }
  return ManifestIdentity{key->as_string(), *epoch};
}

SpvfResult<Header> read_header_from_file(int fd, std::string_view magic, bool is_delta) {
  struct stat st {};
  if (int err = base::file::stat_fd(fd, st); err != 0) return base::fail(io_errno(err));
  Header header;
  header.file_bytes = static_cast<std::uint64_t>(st.st_size);

  std::uint8_t prefix[kPrefixBytes];
  if (auto read = read_exact_at(fd, prefix, sizeof prefix, 0); !read) {
    return base::fail(corrupt("spvf segment prefix is truncated: " + read.error().message));
  }
  if (std::string_view(reinterpret_cast<const char*>(prefix), 8) != magic) {
    return base::fail(
        corrupt(std::string("not a spvf ") + (is_delta ? "delta" : "base") + " segment"));
  }
  const std::uint64_t header_bytes = load_u64_le(prefix + 8);
  // The size limit is tested first, so the addition cannot wrap and the string allocated below is
  // at most 64 MiB even if the prefix holds a huge length.
  if (header_bytes > kMaxHeaderBytes || kPrefixBytes + header_bytes > header.file_bytes) {
    return base::fail(corrupt("spvf header is truncated or too large"));
  }
  std::string text(header_bytes, '\0');
  if (auto read = read_exact_at(fd, text.data(), text.size(), kPrefixBytes); !read) {
    return base::fail(corrupt("spvf header is truncated: " + read.error().message));
  }
  json::ParseResult<json::Value> parsed = json::parse(text);
  if (!parsed) return base::fail(corrupt("spvf header is corrupt: " + parsed.error().description));
  const json::Value& doc = *parsed;
  RETURN_IF_ERROR(json_object(doc, "spvf segment header"));

  if (json_u64(doc.find("schema_version")) != kSchemaVersion) {
    return base::fail(corrupt("unsupported spvf segment schema version"));
  }
  const json::Value* dtype = doc.find("dtype");
  if (dtype == nullptr || !dtype->is_string()) {
    return base::fail(corrupt("spvf segment is missing dtype"));
  }
  SpvfResult<SpvfDtype> parsed_dtype = parse_dtype(dtype->as_string());
  if (!parsed_dtype) return base::fail(corrupt("spvf segment has invalid dtype"));
  header.dtype = *parsed_dtype;
  const std::optional<std::uint64_t> dim = json_u64(doc.find("dim"));
  if (!dim || *dim == 0) return base::fail(corrupt("spvf segment has invalid dim"));
  header.dim = *dim;
  const std::optional<std::uint64_t> row_count = json_u64(doc.find("row_count"));
  // The limit lets row numbers fit the 32-bit entries of row_order, and keeps 8 * n and 4 * n
  // below from wrapping: 8 * (2^32 - 1) is just under 2^35.
  if (!row_count || *row_count > kMaxRowCount) {
    return base::fail(corrupt("spvf segment has invalid row_count"));
  }
  header.row_count = *row_count;
  const std::optional<std::uint64_t> ids_checksum = json_u64(doc.find("ids_checksum"));
  if (!ids_checksum) return base::fail(corrupt("spvf segment is missing ids_checksum"));
  header.ids_checksum = *ids_checksum;
  if (is_delta) {
    const json::Value* deleted = doc.find("deleted_ids");
    if (deleted == nullptr || !deleted->is_array()) {
      return base::fail(corrupt("spvf delta is missing deleted_ids"));
    }
    header.deleted_ids.reserve(deleted->as_array().size());
    for (const json::Value& id : deleted->as_array()) {
      const std::optional<std::uint64_t> value = json_u64(&id);
      if (!value) return base::fail(corrupt("spvf delta has invalid deleted id"));
      header.deleted_ids.push_back(*value);
    }
    // An unsorted list is accepted and put in order here; sorting also brings equal ids together,
    // so comparing neighbours finds every duplicate.
    std::sort(header.deleted_ids.begin(), header.deleted_ids.end());
    if (std::adjacent_find(header.deleted_ids.begin(), header.deleted_ids.end()) !=
        header.deleted_ids.end()) {
      return base::fail(corrupt("spvf delta has duplicate deleted ids"));
    }
  }

  SpvfResult<std::uint64_t> stride = row_stride(header.dtype, header.dim);
  if (!stride) return base::fail(corrupt("spvf row stride overflows"));
  header.stride = *stride;

  const std::uint64_t n = header.row_count;
  // Each section starts where the one before it ends. With a 100-byte header, 3 rows and a stride
  // of 8: ids at 116, checksums at 140, rows at 152, trailer at 176, and the file must be 248
  // bytes long.
  header.ids_offset = kPrefixBytes + header_bytes;
  if (add_overflows(header.ids_offset, 8 * n, header.checksums_offset)) {
    return base::fail(corrupt("spvf ids section overflows"));
  }
  if (add_overflows(header.checksums_offset, 4 * n, header.rows_offset)) {
    return base::fail(corrupt("spvf checksum section overflows"));
  }
  std::uint64_t rows_bytes = 0;
  std::uint64_t rows_end = 0;
  if (mul_overflows(header.stride, n, rows_bytes) ||
      add_overflows(header.rows_offset, rows_bytes, rows_end)) {
    return base::fail(corrupt("spvf rows section overflows"));
  }
  std::uint64_t end = 0;
  if (add_overflows(rows_end, kTrailerBytes, end)) {
    return base::fail(corrupt("spvf integrity trailer overflows"));
  }
  // Equality rejects surplus bytes as well as missing ones, and it ties row_count to the real file
  // size before anything is allocated from it.
  if (end != header.file_bytes) return base::fail(corrupt("spvf segment has invalid length"));

  char trailer[kTrailerBytes];
  if (auto read = read_exact_at(fd, trailer, sizeof trailer, rows_end); !read) {
    return base::fail(corrupt("spvf integrity trailer is truncated: " + read.error().message));
  }
  if (std::string_view(trailer, 8) != kTrailerMagic) {
    return base::fail(corrupt("spvf segment has invalid integrity trailer"));
  }
  // Only the form of the digest is tested here; it is not recomputed from the row checksums.
  if (!std::all_of(trailer + 8, trailer + kTrailerBytes, is_hex_digit)) {
    return base::fail(corrupt("spvf segment has invalid row-checksum digest"));
  }
  header.row_checksums_digest.assign(trailer + 8, trailer + kTrailerBytes);
  return header;
}

SpvfResult<SegmentIndex> read_index(const std::filesystem::path& path, std::string_view magic,
                                    bool is_delta,
                                    std::optional<std::string_view> expected_digest) {
  ASSIGN_OR_RETURN(base::file::FileDescriptor fd, open_read_only(path));
  // The digest is compared before the header is parsed, so a delta whose bytes differ from the
  // manifest's record stops here. finish_hex gives lowercase, so an expected digest in uppercase
  // does not match.
  if (expected_digest) {
    ASSIGN_OR_RETURN(std::string digest, file_digest(fd.get()));
    if (digest != *expected_digest) {
      return base::fail(
          corrupt("spvf delta segment failed checksum: " + base::file::file_name_utf8(path)));
    }
  }
  ASSIGN_OR_RETURN(Header header, read_header_from_file(fd.get(), magic, is_delta));

  // The exact length is checked, so the ids section is within the file and
  // its size is bounded by what is on disk.
  const std::uint64_t n = header.row_count;
  SegmentIndex segment;
  segment.ids.resize(n);
  std::uint64_t hash = kFnvOffsetBasis;
  // For 10000 ids the buffer is 65536 bytes and the loop runs twice, with 8192 and then 1808 ids.
  // With no rows the buffer is empty, the loop is skipped and the header's ids_checksum must equal
  // the FNV offset basis.
  std::vector<std::uint8_t> piece(std::min<std::uint64_t>(kIdsPieceBytes, 8 * n));
  for (std::uint64_t done = 0; done < n;) {
    const std::uint64_t count = std::min<std::uint64_t>(kIdsPieceBytes / 8, n - done);
    if (auto read = read_exact_at(fd.get(), piece.data(), count * 8, header.ids_offset + done * 8);
        !read) {
      return base::fail(corrupt("spvf ids section is truncated: " + read.error().message));
    }
    // The running hash carries over from piece to piece and covers the stored bytes, not the
    // decoded integers, so neither piece size nor host byte order affects it.
    hash = fnv1a64_update(hash, piece.data(), count * 8);
    for (std::uint64_t i = 0; i < count; ++i) segment.ids[done + i] = load_u64_le(&piece[i * 8]);
    done += count;
  }
  if (hash != header.ids_checksum) return base::fail(corrupt("spvf ids section failed checksum"));

  // Sorts row numbers and leaves ids in place, because an id's position in `ids` is its row number
  // in the file.
  segment.row_order.resize(n);
  std::iota(segment.row_order.begin(), segment.row_order.end(), std::uint32_t{0});
  const std::vector<std::uint64_t>& ids = segment.ids;
  std::sort(segment.row_order.begin(), segment.row_order.end(),
            [&ids](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  for (std::uint64_t i = 1; i < n; ++i) {
    if (ids[segment.row_order[i - 1]] == ids[segment.row_order[i]]) {
      return base::fail(corrupt("spvf segment contains duplicate stable ids"));
    }
  }
  segment.deleted_ids = std::move(header.deleted_ids);
  if (is_delta) {
    // find_row works from here on because ids and row_order are complete.
    for (std::uint64_t id : segment.deleted_ids) {
      if (segment.find_row(id)) {
        return base::fail(corrupt("spvf delta both upserts and deletes a stable id"));
      }
    }
  }
  segment.path = path;
  segment.row_checksums_digest = std::move(header.row_checksums_digest);
  // Copies of this SegmentIndex share the descriptor, which closes when the last of them goes.
  segment.file = std::make_shared<const base::file::FileDescriptor>(std::move(fd));
  segment.dim = header.dim;
  segment.stride = header.stride;
  segment.checksums_offset = header.checksums_offset;
  segment.rows_offset = header.rows_offset;
  segment.file_bytes = header.file_bytes;
  segment.ids_checksum = header.ids_checksum;
  segment.dtype = header.dtype;
  return segment;
}

// Take base ids {1, 2, 3}, a first delta deleting 2 and adding 4, and a second deleting 9 and
// adding 2. The live count goes 3, 2, 3, stays 3 for the unknown 9, then reaches 4. The overlay
// ends as 2 and 4 true, 9 false, which gives 4 rows and 1 tombstone.
Coverage coverage(const SegmentIndex& base, std::span<const SegmentIndex> deltas) {
  Coverage result;
  std::int64_t live = static_cast<std::int64_t>(base.ids.size());
  // The overlay holds the latest word on an id and so is asked before the base.
  auto is_live = [&](std::uint64_t id) {
    auto it = result.overlay.find(id);
    if (it != result.overlay.end()) return it->second;
    return base.find_row(id).has_value();
  };
  for (const SegmentIndex& delta : deltas) {
    for (std::uint64_t id : delta.deleted_ids) {
      // Liveness must be read before the overlay entry is overwritten, or the count would never
      // change. Deleting an absent id or replacing a live one leaves the count alone.
      if (is_live(id)) --live;
      result.overlay[id] = false;
    }
    for (std::uint64_t id : delta.ids) {
      if (!is_live(id)) ++live;
      result.overlay[id] = true;
    }
  }
  result.sidecar_rows = live < 0 ? 0 : static_cast<std::uint64_t>(live);
  // Counted from the final state: an id deleted and later added again is not a tombstone, while a
  // deleted id that the base never held is one.
  for (const auto& [id, upserted] : result.overlay) {
    if (!upserted) ++result.tombstones;
  }
  return result;
}

// Written by hand because std::atomic cannot be moved; the counter's value is copied instead. A
// new member must be added here and in the assignment below.
SpvfReader::SpvfReader(SpvfReader&& other) noexcept
    : last_delta_seq_(other.last_delta_seq_),
      index_key_(std::move(other.index_key_)),
      base_(std::move(other.base_)),
      deltas_(std::move(other.deltas_)),
      overlay_(std::move(other.overlay_)),
      vf_epoch_(other.vf_epoch_),
      dim_(other.dim_),
      sidecar_rows_(other.sidecar_rows_),
      tombstones_(other.tombstones_),
      corrupt_rows_seen_(other.corrupt_rows_seen_.load()),
      dtype_(other.dtype_) {}

SpvfReader& SpvfReader::operator=(SpvfReader&& other) noexcept {
  if (this != &other) {
    last_delta_seq_ = other.last_delta_seq_;
    index_key_ = std::move(other.index_key_);
    base_ = std::move(other.base_);
    deltas_ = std::move(other.deltas_);
    overlay_ = std::move(other.overlay_);
    vf_epoch_ = other.vf_epoch_;
    dim_ = other.dim_;
    sidecar_rows_ = other.sidecar_rows_;
    tombstones_ = other.tombstones_;
    corrupt_rows_seen_.store(other.corrupt_rows_seen_.load());
    dtype_ = other.dtype_;
  }
  return *this;
}

SpvfResult<SpvfReader> SpvfReader::open(const std::filesystem::path& store_dir,
                                        const json::Value& manifest) {
  // The empty key skips the comparison with expected values, since here the manifest itself names
  // the key and epoch to open.
  ASSIGN_OR_RETURN(ManifestIdentity identity, validate_manifest_identity(manifest, "", 0));
  const std::filesystem::path base_file = base_path(store_dir, identity.index_key,
                                                    identity.vf_epoch);
  // The base is opened without a whole-file digest; the field comparison below ties it to the
  // manifest.
  ASSIGN_OR_RETURN(SegmentIndex base, read_index(base_file, kBaseMagic, false, std::nullopt));

  const json::Value* base_entry = manifest.find("base");
  if (base_entry == nullptr) return base::fail(corrupt("spvf manifest is missing base"));
  if (!base_entry->is_object()) return base::fail(corrupt("spvf manifest base must be an object"));
  auto string_is = [&](std::string_view key, std::string_view want) {
    const json::Value* v = base_entry->find(key);
    return v != nullptr && v->is_string() && v->as_string() == want;
  };
  auto integer_is = [&](std::string_view key, std::uint64_t want) {
    return json_u64(base_entry->find(key)) == want;
  };
  // Each wanted value comes from the opened file, so a missing key, a wrong type or a different
  // value all end in the same error.
  if (!string_is("file_name", base::file::file_name_utf8(base_file)) ||
      !string_is("dtype", dtype_name(base.dtype)) || !integer_is("dim", base.dim) ||
      !integer_is("row_count", base.ids.size()) || !integer_is("file_bytes", base.file_bytes) ||
      !integer_is("ids_checksum", base.ids_checksum) ||
      !string_is("row_checksums_sha256", base.row_checksums_digest)) {
    return base::fail(corrupt("spvf manifest base does not match committed base identity"));
  }

  const json::Value* entries = manifest.find("deltas");
  if (entries == nullptr || !entries->is_array()) {
    return base::fail(corrupt("spvf manifest deltas must be an array"));
  }
  const std::filesystem::path deltas_dir = delta_dir(base_file);
  std::vector<SegmentIndex> deltas;
  std::optional<std::uint64_t> previous_seq;
  for (const json::Value& entry : entries->as_array()) {
    RETURN_IF_ERROR(json_object(entry, "spvf delta manifest entry"));
    const std::optional<std::uint64_t> seq = json_u64(entry.find("seq"));
    if (!seq) return base::fail(corrupt("spvf delta entry is missing seq"));
    // Sequence numbers must rise strictly but may have gaps: 1, 2, 5 passes, while 1, 1 and 2, 1
    // fail. The order matters because coverage() lets a later delta override an earlier one.
    if (previous_seq && *seq <= *previous_seq) {
      return base::fail(corrupt("spvf manifest has out-of-order segments"));
    }
    const json::Value* name = entry.find("file_name");
    // Tested before the name is joined to the delta directory, because the path operator/ discards
    // its left side when the right side is absolute.
    if (name == nullptr || !name->is_string() || !is_plain_name(name->as_string())) {
      return base::fail(corrupt("spvf delta entry has invalid file_name"));
    }
    const json::Value* sha = entry.find("sha256");
    if (sha == nullptr || !sha->is_string() || sha->as_string().empty()) {
      return base::fail(corrupt("spvf delta entry is missing sha256"));
    }
    ASSIGN_OR_RETURN(SegmentIndex delta, read_index(deltas_dir / name->as_string(), kDeltaMagic,
                                                    true, std::string_view(sha->as_string())));
    // The reader keeps a single dtype and dim for all its segments, so a delta must agree with the
    // base on both.
    if (delta.dtype != base.dtype || delta.dim != base.dim) {
      return base::fail(corrupt("spvf delta segment has incompatible dtype or dim: " +
                                name->as_string()));
    }
    deltas.push_back(std::move(delta));
    previous_seq = seq;
  }

  // Must run before base and deltas are moved into the reader below, since it reads their ids.
  Coverage counts = coverage(base, deltas);
  SpvfReader reader;
  // Stays empty when the manifest lists no deltas, which keeps that case distinct from a sequence
  // number of 0.
  reader.last_delta_seq_ = previous_seq;
  reader.index_key_ = std::move(identity.index_key);
  reader.vf_epoch_ = identity.vf_epoch;
  reader.dim_ = base.dim;
  reader.dtype_ = base.dtype;
  reader.base_ = std::move(base);
  reader.deltas_ = std::move(deltas);
  reader.overlay_ = std::move(counts.overlay);
  reader.sidecar_rows_ = counts.sidecar_rows;
  reader.tombstones_ = counts.tombstones;
  return reader;
}

}  // namespace mirldb::storage::spvf_store
