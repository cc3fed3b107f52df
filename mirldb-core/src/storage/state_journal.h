// State journal: the document state of one index from one base commit to the
// next. A base commit writes the whole state payload as the snapshot
// `<key>.gen/g<N>.json` (canonical JSON); each delta generation appends one
// segment to the journal directory `g<N>.json.json-delta/` and rewrites its
// `manifest.json`; a load replays the segments that the commit body's copy of
// the manifest lists, in order.
//
// Segment file "delta-<seq, 8+ digits>.jsd", integers little-endian:
//
//   0       8  magic "QZJSD001"
//   8       8  H: length of the header text
//   16      H  header: canonical JSON object {"body_bytes", "body_sha256",
//              "chunk_count_after", "document_count_after",
//              "generation_after", "kind": "delta", "schema_version": 1, "seq"}
//   16+H    B  body: canonical JSON object {"deleted_document_ids",
//              "schema_version": 1, "state_header", "upserted_documents"},
//              B = header.body_bytes
//
// Bytes after the body are ignored. A segment is valid when its magic is
// right, header and body lie inside the file, the header is an object with
// schema_version 1 and a non-negative body_bytes, the body's SHA-256 equals
// body_sha256, and the body is an object holding the three data members. The
// writer always stores an object as state_header; a replay refuses any other
// value after the first listed segment, where it would drop the header
// changes of the segments before it.
//
// Manifest (pretty JSON): {"schema_version": 1, "base": {"file_name",
// "sha256", "file_bytes", "document_count", "chunk_count"}, "deltas":
// [{"seq", "file_name", "sha256", "file_bytes", "upserted_documents",
// "deleted_documents"}, ...], "next_seq"}. Listed seqs rise strictly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::storage::state_journal {

inline constexpr std::string_view kSegmentMagic = "QZJSD001";

// The state changes of one delta commit.
struct StateJournalDeltaInput {
  std::vector<json::Value> upserted_documents;
  std::vector<std::string> deleted_document_ids;
  json::Value state_header;
  std::uint64_t document_count_after = 0;
  std::uint64_t chunk_count_after = 0;
};

struct JournalSegment {
  json::Value header;
  json::Value body;
};

// `<snapshot dir>/<snapshot name>.json-delta`
std::filesystem::path journal_dir(const std::filesystem::path& snapshot_path);
// `<journal dir>/manifest.json`
std::filesystem::path manifest_path(const std::filesystem::path& snapshot_path);
// "delta-00000007.jsd"
std::string segment_file_name(std::uint64_t seq);

// The journal manifest, or nothing when no regular file lies at its path.
CoreResult<std::optional<json::Value>> read_manifest_optional(
    const std::filesystem::path& snapshot_path);

// The snapshot's value, after checking the file against the manifest's
// base digest when the manifest pins one. With `chunk_count`, a caller that
// has no use for the "chunks" elements has them checked and counted, not
// read: that member then holds an empty array and `chunk_count` the length
// of the last "chunks" member when it is an array (it stays empty when the
// elements were read after all, or there is no such member).
CoreResult<json::Value> read_base_payload(const std::filesystem::path& snapshot_path,
                                          const json::Value* manifest,
                                          std::optional<std::size_t>* chunk_count = nullptr);

// Turns `payload` into the state after the manifest's last listed segment.
// On failure the payload is partly changed and must be discarded.
CoreResult<void> replay_onto_payload(json::Value& payload,
                                     const std::filesystem::path& snapshot_path,
                                     const json::Value& manifest);

CoreResult<JournalSegment> read_journal_segment(const std::filesystem::path& segment_path);

// Writes the next segment, then rewrites manifest.json to list it; returns
// the new manifest for the commit body. Writers are serialised by the store's
// writer lock. The input's documents move into the segment's body.
CoreResult<json::Value> append_delta(const std::filesystem::path& snapshot_path,
                                     StateJournalDeltaInput input,
                                     std::uint64_t generation_after, bool durable);

}  // namespace mirldb::storage::state_journal
