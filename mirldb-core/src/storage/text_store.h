// Document-text sidecar: the raw text of every document of one index key,
// a base per full generation plus one delta segment per delta generation.
//
// Base `g<N>.sptext`: canonical JSON of the envelope
//   {"body": {"documents": {id: text, ...}, "schema_version": 2},
//    "body_sha256": <hex SHA-256 of the body's canonical JSON>,
//    "schema_version": 2}
// Segment `g<N>.sptext.sptext-delta/text-<seq>.txd`: canonical JSON of
//   {"body": {"deleted": [id, ...], "schema_version": 2,
//             "upserted": {id: text, ...}},
//    "body_sha256", "document_count_after", "schema_version": 2, "seq"}
// Either file may be one zstd stream (level 19) of those bytes; readers
// recognise it by the frame magic 28 B5 2F FD, whatever the manifest says.
// A file is valid when it parses, its schema version matches and the body
// hashes to "body_sha256". The manifest is that of sidecar_deltas.h with
// schema version 2 and "compress".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::storage::text_store {

// Document id to raw text, in byte order of the ids.
using DocumentTextMap = std::map<std::string, std::string>;

// The base's delta directory and the manifest inside it.
std::filesystem::path delta_dir(const std::filesystem::path& base_path);
std::filesystem::path manifest_path(const std::filesystem::path& base_path);

// Writes the canonical JSON of `document`, zstd-compressed at level 19 when
// `compress`, atomically to `path`.
CoreResult<void> write_base_payload(const std::filesystem::path& path,
                                    const json::Value& document, bool durable, bool compress);

// Writes the base file and a fresh manifest (next_seq 1, or one more than an
// existing manifest's). Returns the manifest the commit body pins as
// "sptext". Files written before a failure stay.
CoreResult<json::Value> record_base(const std::filesystem::path& base_path,
                                    const DocumentTextMap& texts, bool durable, bool compress);

// Writes the next segment (upserts and the deleted ids in the order given)
// and the updated manifest; returns that manifest. Note the order of the two
// flags: compress, then durable.
CoreResult<json::Value> append_delta(const std::filesystem::path& base_path,
                                     const DocumentTextMap& upserted,
                                     const std::vector<std::string>& deleted,
                                     std::uint64_t document_count_after, bool compress,
                                     bool durable);

// Reads a base file (plain or compressed) whose envelope has
// `expected_schema_version`: 2 in a generation, 1 for the pre-generation
// `<key>.sptext`. A non-string text reads as "".
CoreResult<DocumentTextMap> read_wrapped_document_map(const std::filesystem::path& path,
                                                      std::uint64_t expected_schema_version);

// The texts of a committed generation: base plus the manifest's segments in
// order. `manifest` is the commit body's "sptext"; null pins nothing and
// loads as an empty map. Any other value pins the base: a missing base file
// is a corrupt store, never an empty map.
CoreResult<DocumentTextMap> load(const std::filesystem::path& base_path,
                                 const json::Value& manifest);

}  // namespace mirldb::storage::text_store
