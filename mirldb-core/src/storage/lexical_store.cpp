/*
 * Keeps the token lists of documents as a checksummed base file plus delta segments, and rebuilds
 * them in memory on load. Writers put the data file down first and the manifest that lists it
 * second, so a manifest does not name a file still to be written. Loading checks the base, turns
 * it into an ordered map and applies the segments of the caller's manifest to that map. Writers
 * and loader share one set of names and one schema version, so a change to either affects files
 * already stored.
 */
#include "mirldb-core/src/storage/lexical_store.h"

#include <string_view>
#include <utility>

#include "mirldb-core/src/storage/sidecar_deltas.h"
#include "base/src/coding.h"
#include "base/src/file_io.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/zstd_json.h"

namespace mirldb::storage::lexical_store {

namespace fs = std::filesystem;


namespace {

constexpr std::uint64_t kSchemaVersion = 1;
constexpr std::string_view kKind = "lexical index";

// These names decide where files lie: a base `g3.splex` has its segments in
// `g3.splex.splex-delta`, each named `lexical-<seq>.lxd`. Renaming any of them would hide existing
// segments from the loader.
const sidecar_deltas::SidecarNames kNames{"splex", "lexical", "lxd", kKind, kSchemaVersion};

// Empty chunks are written as empty arrays, since a chunk is identified by its position: [["a",
// "b"], []] must come back as two chunks.
json::Value token_lists_value(const TokenLists& lists) {
  json::Array chunks;
  chunks.reserve(lists.size());
  for (const std::vector<std::string>& tokens : lists) {
    json::Array items;
    items.reserve(tokens.size());
    for (const std::string& token : tokens) items.emplace_back(token);
    chunks.emplace_back(std::move(items));
  }
  return json::Value(std::move(chunks));
}

json::Value documents_object(const TokenListMap& documents) {
  json::Object members;
  members.reserve(documents.size());
  for (const auto& [id, lists] : documents) members.push_back({id, token_lists_value(lists)});
  return json::Value(std::move(members));
}

// Hashes the canonical form of the parsed body rather than the file's bytes, so white space in the
// file does not affect the result. A missing or non-string digest fails the comparison, because a
// SHA-256 in hex has 64 characters.
bool body_digest_matches(const json::Value& envelope, const json::Value& body) {
  const std::string expected = get_str(envelope, "body_sha256").value_or("");
  return expected == base::sha256_bytes_hex(json::py_canonical_json(body));
}

// Applies one segment to `documents` in place. The checks of version, shape and digest come before
// the first change, but a malformed token list found later returns an error with the map partly
// updated, so the caller must then discard the map, as load does.
CoreResult<void> apply_segment(const fs::path& path, TokenListMap& documents) {
  // Read as UTF-8 text: a compressed segment is damage here, not a format.
  ASSIGN_OR_RETURN(json::Value segment, read_json(path, "lexical index segment"));
  if (!segment.is_object()) {
    return base::fail(corrupt("lexical index segment must be a JSON object"));
  }
  // A missing version reads as -1 and is refused here as well.
  if (get_i64(segment, "schema_version") != static_cast<std::int64_t>(kSchemaVersion)) {
    return base::fail(corrupt("unsupported lexical index segment schema version"));
  }
  const json::Value* body = segment.find("body");
  if (body == nullptr || !body->is_object()) {
    return base::fail(corrupt("lexical index segment body is missing"));
  }
  if (!body_digest_matches(segment, *body)) {
    return base::fail(corrupt("lexical index segment failed checksum"));
  }
  // Deletions run before upserts, so an id in both lists ends up present with its new tokens.
  // Deleting an id that the map lacks does nothing.
  if (const json::Value* deleted = body->find("deleted");
      deleted != nullptr && deleted->is_array()) {
    for (const json::Value& id : deleted->as_array()) {
      if (id.is_string()) documents.erase(id.as_string());
    }
  }
  if (const json::Value* upserted = body->find("upserted");
      upserted != nullptr && upserted->is_object()) {
    for (const json::Member& member : upserted->as_object()) {
      ASSIGN_OR_RETURN(TokenLists lists, normalize_token_lists(member.value));
      // Replaces the document's whole entry; chunks are not merged with the older ones.
      documents.insert_or_assign(member.key, std::move(lists));
    }
  }
  return {};
}

}  // namespace

fs::path delta_dir(const fs::path& base_path) {
  return sidecar_deltas::delta_dir(base_path, kNames.ext);
}

fs::path manifest_path(const fs::path& base_path) { return delta_dir(base_path) / "manifest.json"; }

// The manifest is written after the base it describes. The next seq is obtained from the manifest
// path before the fresh manifest goes there, and the fresh manifest lists no segments.
CoreResult<json::Value> record_base(const fs::path& base_path, const TokenListMap& documents,
                                    bool durable) {
  const std::string body_text = json::py_canonical_json(json::Value(json::Object{
      {"documents", documents_object(documents)},
      {"schema_version", json::Value::from_u64(kSchemaVersion)},
  }));
  RETURN_IF_ERROR(write_bytes_atomic(
      base_path, sidecar_deltas::envelope_text(body_text, kSchemaVersion), durable));
  ASSIGN_OR_RETURN(std::uint64_t next_seq,
                   sidecar_deltas::fresh_next_seq(manifest_path(base_path), kKind));
  return sidecar_deltas::write_fresh_manifest(base_path, kNames, next_seq, documents.size(), {},
                                              durable);
}

// The seq from open_for_append goes into both the segment's file name and its envelope, and
// finish_append then records the segment. If writing stops between the two, the segment file
// exists but no manifest lists it, so a load does not replay it.
CoreResult<json::Value> append_delta(const fs::path& base_path, const TokenListMap& upserted,
                                     const std::vector<std::string>& deleted,
                                     std::uint64_t document_count_after, bool durable) {
  ASSIGN_OR_RETURN(sidecar_deltas::OpenManifest open,
                   sidecar_deltas::open_for_append(base_path, kNames));
  json::Array deleted_ids;
  deleted_ids.reserve(deleted.size());
  for (const std::string& id : deleted) deleted_ids.emplace_back(id);
  const std::string body_text = json::py_canonical_json(json::Value(json::object_of(
      json::Member{"deleted", json::Value(std::move(deleted_ids))},
      json::Member{"schema_version", json::Value::from_u64(kSchemaVersion)},
      json::Member{"upserted", documents_object(upserted)})));
  // The count and the seq stand beside the body, so the body's digest does not depend on them.
  const std::string text = sidecar_deltas::envelope_text(
      body_text, kSchemaVersion,
      json::Object{{"document_count_after", json::Value::from_u64(document_count_after)},
                   {"seq", json::Value::from_u64(open.seq)}});
  // The path is built before `open` is moved into finish_append.
  const fs::path segment = delta_dir(base_path) / sidecar_deltas::segment_name(kNames, open.seq);
  RETURN_IF_ERROR(write_bytes_atomic(segment, text, durable));
  return sidecar_deltas::finish_append(base_path, kNames, std::move(open), segment,
                                       upserted.size(), deleted.size(), durable);
}

CoreResult<TokenLists> normalize_token_lists(const json::Value& value) {
  if (!value.is_array()) {
    return base::fail(corrupt("lexical index token lists must be a list of chunks"));
  }
  TokenLists lists;
  lists.reserve(value.as_array().size());
  for (const json::Value& chunk : value.as_array()) {
    if (!chunk.is_array()) {
      return base::fail(corrupt("lexical index chunk must be a list of tokens"));
    }
    std::vector<std::string>& tokens = lists.emplace_back();
    tokens.reserve(chunk.as_array().size());
    for (const json::Value& token : chunk.as_array()) {
      // A non-string token becomes an empty one instead of being dropped, so ["a", 5, "b"] still
      // has three tokens and "b" stays third.
      tokens.push_back(token.is_string() ? token.as_string() : std::string());
    }
  }
  return lists;
}

CoreResult<TokenListMap> read_base(const json::Value& documents) {
  TokenListMap out;
  if (!documents.is_object()) {
    return base::fail(corrupt("lexical index base documents must be an object"));
  }
  for (const json::Member& member : documents.as_object()) {
    ASSIGN_OR_RETURN(TokenLists lists, normalize_token_lists(member.value));
    // Were an id to occur twice, the later entry would win.
    out.insert_or_assign(member.key, std::move(lists));
  }
  return out;
}

// Replays the segments of the manifest passed in, not of the one now at manifest_path, which may
// list later appends. The map is local until the end, so a failure at any step returns no partial
// result.
CoreResult<TokenListMap> load(const fs::path& base_path, const json::Value& manifest) {
  if (manifest.is_null()) return TokenListMap{};
  RETURN_IF_ERROR(sidecar_deltas::require_pinned_base(base_path, kKind));
  RETURN_IF_ERROR(validate_sidecar_manifest(base_path, manifest, kSchemaVersion, kKind));
  ASSIGN_OR_RETURN(json::Value body, read_checksummed_body(base_path, kKind));
  if (!body.is_object()) {
    return base::fail(corrupt("lexical index base body must be a JSON object"));
  }
  const json::Value* documents = body.find("documents");
  if (documents == nullptr) {
    return base::fail(corrupt("lexical index base documents must be an object"));
  }
  ASSIGN_OR_RETURN(TokenListMap map, read_base(*documents));
  if (!manifest.is_object()) {
    return base::fail(corrupt("lexical index manifest must be a JSON object"));
  }
  // Segments change the same map one after another, so a later one overrides what an earlier one
  // set for the same id.
  RETURN_IF_ERROR(sidecar_deltas::replay_segments(
      base_path, kNames, manifest,
      [&map](const fs::path& segment) { return apply_segment(segment, map); }));
  return map;
}

}  // namespace mirldb::storage::lexical_store
