// Lexical sidecar: the BM25 token lists of every document of one index key
// (one list of tokens per chunk, in chunk order), a base per full generation
// plus one delta segment per delta generation. Never compressed.
//
// Base `g<N>.splex`: canonical JSON of the envelope
//   {"body": {"documents": {id: [[token, ...], ...], ...}, "schema_version": 1},
//    "body_sha256": <hex SHA-256 of the body's canonical JSON>,
//    "schema_version": 1}
// Segment `g<N>.splex.splex-delta/lexical-<seq>.lxd`: canonical JSON of
//   {"body": {"deleted": [id, ...], "schema_version": 1,
//             "upserted": {id: [[token, ...], ...], ...}},
//    "body_sha256", "document_count_after", "schema_version": 1, "seq"}
// A file is valid when it is UTF-8 JSON of that shape whose body hashes to
// "body_sha256". On load a token that is not a string reads as "" and keeps
// its place. The manifest is that of sidecar_deltas.h, schema version 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::storage::lexical_store {

// A document's chunks of tokens.
using TokenLists = std::vector<std::vector<std::string>>;
// Document id to its token lists, in byte order of the ids.
using TokenListMap = std::map<std::string, TokenLists>;

std::filesystem::path delta_dir(const std::filesystem::path& base_path);
std::filesystem::path manifest_path(const std::filesystem::path& base_path);

// Writes the base file and a fresh manifest; returns the manifest the commit
// body pins as "splex".
CoreResult<json::Value> record_base(const std::filesystem::path& base_path,
                                    const TokenListMap& documents, bool durable);

// Writes the next segment and the updated manifest; returns that manifest.
CoreResult<json::Value> append_delta(const std::filesystem::path& base_path,
                                     const TokenListMap& upserted,
                                     const std::vector<std::string>& deleted,
                                     std::uint64_t document_count_after, bool durable);

// A stored value as token lists: a list of lists, non-string tokens as "".
CoreResult<TokenLists> normalize_token_lists(const json::Value& value);

// Every entry of a base's "documents" object through normalize_token_lists.
CoreResult<TokenListMap> read_base(const json::Value& documents);

// The token lists of a committed generation. `manifest` is the commit body's
// "splex"; null pins nothing and loads as an empty map; any other value pins
// the base, whose absence is a corrupt store.
CoreResult<TokenListMap> load(const std::filesystem::path& base_path,
                              const json::Value& manifest);

}  // namespace mirldb::storage::lexical_store
