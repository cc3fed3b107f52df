// Read-only view of one epoch of the full-precision vector store (layout in
// spvf_format.h): the base segment plus the delta segments a manifest lists.
// Opening checks the manifest against every segment and every segment
// against its header, ids and trailer, keeps one descriptor per segment and
// sorts each segment's ids; rows are read and verified only when fetched.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/spvf_error.h"
#include "mirldb-core/src/storage/spvf_format.h"
#include "base/src/file_io.h"

namespace mirldb::storage::spvf_store {

// The checked prefix, header and trailer of one segment.
struct Header {
  std::vector<std::uint64_t> deleted_ids;  // ascending; empty for a base
  std::string row_checksums_digest;        // trailer text as stored
  std::uint64_t dim = 0;
  std::uint64_t row_count = 0;
  std::uint64_t ids_checksum = 0;
  std::uint64_t ids_offset = 0;
  std::uint64_t checksums_offset = 0;
  std::uint64_t rows_offset = 0;
  std::uint64_t stride = 0;
  std::uint64_t file_bytes = 0;
  SpvfDtype dtype = SpvfDtype::Float16;
};

// One opened and checked segment.
struct SegmentIndex {
  std::filesystem::path path;
  std::vector<std::uint64_t> ids;         // row order
  std::vector<std::uint32_t> row_order;   // rows sorted by id
  std::vector<std::uint64_t> deleted_ids; // ascending
  std::string row_checksums_digest;
  // Kept open for the reader's lifetime; fetches read it through duplicates.
  std::shared_ptr<const base::file::FileDescriptor> file;
  std::uint64_t dim = 0;
  std::uint64_t stride = 0;
  std::uint64_t checksums_offset = 0;
  std::uint64_t rows_offset = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t ids_checksum = 0;
  SpvfDtype dtype = SpvfDtype::Float16;

  // Row number of `id` by binary search over row_order.
  std::optional<std::uint32_t> find_row(std::uint64_t id) const;
  bool deletes(std::uint64_t id) const;
};

// The newest delta of a manifest, loaded to be merged into a resident reader.
struct LoadedDeltaSegment {
  std::string file_name;
  SegmentIndex segment;
  std::uint64_t seq = 0;
};

// One entry of a fetch: the requested position and its decoded row, or no
// row when the read or the checksum failed.
struct FetchedRow {
  std::size_t position = 0;
  std::optional<std::vector<float>> row;
};

struct Coverage {
  std::uint64_t sidecar_rows = 0;
  std::uint64_t tombstones = 0;
  std::unordered_map<std::uint64_t, bool> overlay;
};

class SpvfReader {
 public:
  // Opens the epoch a manifest document names, under `store_dir`. Reads no
  // manifest file: the document is the commit's copy.
  static SpvfResult<SpvfReader> open(const std::filesystem::path& store_dir,
                                     const json::Value& manifest);

  SpvfReader(SpvfReader&& other) noexcept;
  SpvfReader& operator=(SpvfReader&& other) noexcept;
  SpvfReader(const SpvfReader&) = delete;

  SpvfDtype dtype() const { return dtype_; }
  std::uint64_t dim() const { return dim_; }
  const std::string& index_key() const { return index_key_; }
  std::uint64_t vf_epoch() const { return vf_epoch_; }
  std::uint64_t sidecar_rows() const { return sidecar_rows_; }
  std::uint64_t tombstones() const { return tombstones_; }
  std::uint64_t corrupt_rows_seen() const { return corrupt_rows_seen_.load(); }
  std::optional<std::uint64_t> last_delta_seq() const { return last_delta_seq_; }
  const SegmentIndex& base() const { return base_; }
  const std::vector<SegmentIndex>& deltas() const { return deltas_; }
  const std::unordered_map<std::uint64_t, bool>& overlay() const { return overlay_; }

  // The latest rows of the ids, read on the worker pool. Never fails: an id
  // the store does not hold gives no entry, a row that cannot be read or
  // verified gives an entry without a row and is counted in
  // corrupt_rows_seen. Thread-safe against other fetches, not against
  // append_delta_segment.
  std::vector<FetchedRow> fetch_rows(std::span<const std::uint64_t> ids) const;

  // The entries of one segment's requested rows (row number -> positions,
  // ascending row numbers).
  struct RowRequest {
    std::uint32_t row;
    std::vector<std::size_t> positions;
  };
  std::vector<FetchedRow> fetch_segment(const SegmentIndex& segment,
                                        std::span<const RowRequest> rows) const;

  // Merges the newest delta, keeping the counts as a fresh open would give
  // them. On failure the reader is unchanged.
  // REQUIRES: no fetch runs on this reader.
  SpvfResult<void> append_delta_segment(LoadedDeltaSegment delta);

 private:
  SpvfReader() = default;

  std::optional<std::uint64_t> last_delta_seq_;
  std::string index_key_;
  SegmentIndex base_;
  std::vector<SegmentIndex> deltas_;
  std::unordered_map<std::uint64_t, bool> overlay_;
  std::uint64_t vf_epoch_ = 0;
  std::uint64_t dim_ = 0;
  std::uint64_t sidecar_rows_ = 0;
  std::uint64_t tombstones_ = 0;
  mutable std::atomic<std::uint64_t> corrupt_rows_seen_{0};
  SpvfDtype dtype_ = SpvfDtype::Float16;
};

// The manifest's index key and epoch after checking its identity; with a
// non-empty `expected_key` both must equal the expected ones.
struct ManifestIdentity {
  std::string index_key;
  std::uint64_t vf_epoch = 0;
};
SpvfResult<ManifestIdentity> validate_manifest_identity(const json::Value& manifest,
                                                        std::string_view expected_key,
                                                        std::uint64_t expected_epoch);

// Opens and checks one segment; with an expected digest the whole file's
// SHA-256 must equal it (deltas only).
SpvfResult<SegmentIndex> read_index(const std::filesystem::path& path, std::string_view magic,
                                    bool is_delta,
                                    std::optional<std::string_view> expected_digest);

// Checks the prefix, header, section bounds, exact length and trailer.
SpvfResult<Header> read_header_from_file(int fd, std::string_view magic, bool is_delta);

Coverage coverage(const SegmentIndex& base, std::span<const SegmentIndex> deltas);

// The object a value is, or Corrupt "{label} must be an object".
SpvfResult<const json::Object*> json_object(const json::Value& value, std::string_view label);

// A JSON integer without sign, fraction or exponent.
std::optional<std::uint64_t> json_u64(const json::Value* value);

}  // namespace mirldb::storage::spvf_store
