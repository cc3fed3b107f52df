// Delta directories shared by the document-text, lexical and multi-vector
// sidecars.
//
// Beside a base file `g<N>.<ext>` lies the directory `g<N>.<ext>.<ext>-delta`
// holding `manifest.json` and segments `<prefix>-<seq>.<seg-ext>` (seq in
// decimal, zero-padded to at least eight digits). The manifest is pretty JSON
// with sorted keys:
//   {"base": {"file_name", "sha256", "file_bytes", "document_count"},
//    "deltas": [{"deleted", "file_bytes", "file_name", "seq", "sha256",
//                "upserted"}, ...],
//    "next_seq": <seq of the next segment>,
//    "schema_version": <2 for texts, 1 otherwise>}
// plus "compress" for the text sidecar. A segment is always written before the
// manifest that lists it; a manifest entry is trusted only once a commit
// manifest pins the document that holds it.
//
// Messages are built from the sidecar's kind ("document text", "lexical
// index", "multi-vector"): "<kind> manifest must be a JSON object", ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::storage::sidecar_deltas {

// One sidecar's names: the base extension ("sptext"), the segment prefix
// ("text") and segment extension ("txd"), the kind used in messages and the
// manifest's schema version.
struct SidecarNames {
  std::string_view ext;
  std::string_view segment_prefix;
  std::string_view segment_ext;
  std::string_view kind;
  std::uint64_t schema_version;
};

// `<base file name>.<ext>-delta` beside the base.
std::filesystem::path delta_dir(const std::filesystem::path& base_path, std::string_view ext);

// "<prefix>-<seq, at least eight digits>.<seg-ext>".
std::string segment_name(const SidecarNames& names, std::uint64_t seq);

// The "next_seq" of a fresh manifest for this base: 1, or one more than the
// non-negative integer "next_seq" of a manifest already at that path, so a
// rewritten base never reuses a segment name. A manifest file that cannot be
// read or parsed fails ("<kind> manifest could not be read / is corrupt").
CoreResult<std::uint64_t> fresh_next_seq(const std::filesystem::path& manifest_path,
                                         std::string_view kind);

// Creates the delta directory and writes the fresh manifest
// {"base": <base block with document_count>, "deltas": [], "next_seq",
// "schema_version"} plus `extra` members. Returns the manifest written.
CoreResult<json::Value> write_fresh_manifest(const std::filesystem::path& base_path,
                                             const SidecarNames& names,
                                             std::uint64_t next_seq,
                                             std::uint64_t document_count, json::Object extra,
                                             bool durable);

// The manifest to append to and the seq of the next segment (its "next_seq"
// when a non-negative integer, else 0). A missing manifest is a read failure.
struct OpenManifest {
  json::Value manifest;
  std::uint64_t seq = 0;
};
CoreResult<OpenManifest> open_for_append(const std::filesystem::path& base_path,
                                         const SidecarNames& names);

// Records the segment just written at `segment_path` in the manifest (entry
// with its digest and size, "next_seq" = seq + 1), rewrites the manifest and
// returns it. A "deltas" member that is not a list fails and leaves the
// manifest file unchanged (the segment stays on disk).
CoreResult<json::Value> finish_append(const std::filesystem::path& base_path,
                                      const SidecarNames& names, OpenManifest open,
                                      const std::filesystem::path& segment_path,
                                      std::uint64_t upserted, std::uint64_t deleted,
                                      bool durable);

// Walks the committed manifest's "deltas" in list order (nothing when absent
// or not a list): each entry must be an object, its "seq" must rise strictly
// (absent or unusable counts as -1, the first compared with -1), its file
// must exist in the delta directory and match the entry's "sha256". Then
// `apply` is called with the segment's path; its failure ends the walk.
CoreResult<void> replay_segments(
    const std::filesystem::path& base_path, const SidecarNames& names,
    const json::Value& manifest,
    const std::function<CoreResult<void>(const std::filesystem::path&)>& apply);

// Fails unless a base file the commit pins exists as a regular file:
// "<kind> base could not be read: <system text>". A pinned base that has
// gone is damage, never an empty sidecar.
CoreResult<void> require_pinned_base(const std::filesystem::path& base_path,
                                     std::string_view kind);

// Canonical text of the checksummed envelope {"body", "body_sha256",
// "schema_version"} plus `extra` members, around the already rendered
// canonical text of the body: the same bytes py_canonical_json gives for the
// whole value, without rendering the body twice.
std::string envelope_text(std::string_view body_text, std::uint64_t schema_version,
                          const json::Object& extra = {});

}  // namespace mirldb::storage::sidecar_deltas
