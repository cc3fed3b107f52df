// Writers of the full-precision vector store (layout in spvf_format.h): a
// base segment with its fresh manifest, delta segments appended to an epoch,
// and manifest rewrites.
//
// A segment is written as "<name>.tmp" in one sequential pass through a
// 4 MiB buffer (whole-file SHA-256, checksum-section SHA-256 and length are
// computed on the way, nothing is read back), then renamed into place. The
// commit point is the manifest replacement that follows: a segment no
// manifest lists is not part of the store. The caller holds the store's
// writer lock; nothing here takes locks or starts threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/spvf_error.h"
#include "mirldb-core/src/storage/spvf_format.h"

namespace mirldb::storage::spvf_store {

// A stable id and its row, already encoded in the store's dtype. The bytes
// are the caller's and must outlive the call they are passed to.
struct EncodedRow {
  std::uint64_t stable_id = 0;
  std::span<const std::uint8_t> bytes;
};

// Sources walk their items in one fixed order and hand each to the visitor;
// a visitor error stops the walk and is returned. Each may be run twice.
using IdVisitor = std::function<SpvfResult<void>(std::uint64_t)>;
using RowVisitor = std::function<SpvfResult<void>(std::span<const std::uint8_t>)>;
using IdSource = std::function<SpvfResult<void>(const IdVisitor&)>;
using RowSource = std::function<SpvfResult<void>(const RowVisitor&)>;

struct WrittenSegment {
  std::string sha256;                // whole file, lowercase hex
  std::string row_checksums_sha256;  // checksum section, as in the trailer
  std::uint64_t file_bytes = 0;
  std::uint64_t ids_checksum = 0;
};

// Checks rows before a segment is written: dim, count, stride, each row's
// width, then duplicate ids, row by row.
SpvfResult<void> validate_encoded_rows(SpvfDtype dtype, std::uint64_t dim,
                                       std::span<const EncodedRow> rows);

// The one segment writer. `deleted_ids` (sorted ascending) is given for a
// delta only. On a failure before the rename the temporary file is removed.
SpvfResult<WrittenSegment> write_segment(
    const std::filesystem::path& path, std::string_view magic, SpvfDtype dtype, std::uint64_t dim,
    std::uint64_t row_count, const std::optional<std::vector<std::uint64_t>>& deleted_ids,
    bool fsync, const IdSource& ids, const RowSource& rows);

// Writes vf<E>.spvf and its fresh manifest; returns the manifest document.
SpvfResult<json::Value> record_encoded_base_with_fsync(const std::filesystem::path& store_dir,
                                                       std::string_view index_key,
                                                       std::uint64_t epoch, SpvfDtype dtype,
                                                       std::uint64_t dim,
                                                       std::span<const EncodedRow> rows,
                                                       bool fsync);

// The fresh manifest of a base just put in place; "next_seq" is carried over
// from a manifest already at its path, else 0.
SpvfResult<json::Value> write_base_manifest(const std::filesystem::path& base,
                                            std::string_view index_key, std::uint64_t epoch,
                                            SpvfDtype dtype, std::uint64_t dim,
                                            std::uint64_t row_count,
                                            const WrittenSegment& written, bool fsync);

// Writes the next delta of epoch E and returns the updated manifest. Every
// check comes before any file is written.
SpvfResult<json::Value> append_encoded_delta_with_fsync(const std::filesystem::path& store_dir,
                                                        std::string_view index_key,
                                                        std::uint64_t epoch,
                                                        std::span<const EncodedRow> upserts,
                                                        std::span<const std::uint64_t> tombstones,
                                                        bool fsync);

// Rewrites the manifest of epoch E from a document that names that key and epoch.
SpvfResult<void> restore_manifest_with_fsync(const std::filesystem::path& store_dir,
                                             std::string_view index_key, std::uint64_t epoch,
                                             const json::Value& manifest, bool fsync);

SpvfResult<void> write_manifest(const std::filesystem::path& path, const json::Value& manifest,
                                bool fsync);
// Reads and parses a manifest file; no other check.
SpvfResult<json::Value> read_manifest(const std::filesystem::path& path);

}  // namespace mirldb::storage::spvf_store
