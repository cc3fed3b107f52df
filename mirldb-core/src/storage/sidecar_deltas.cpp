/*
 * Keeps the manifest and segment numbering that let a base file grow by deltas, independent of
 * what the segments contain. A fresh manifest describes the base with an empty delta list. Each
 * append then opens the manifest to get a number, lets the caller write the segment file, and
 * finishes by recording that file's size and digest. Replay walks the recorded list, verifies each
 * segment and hands its path to a callback. A separate helper builds the text of a checksummed
 * JSON envelope around a body that is already serialized.
 */
#include "mirldb-core/src/storage/sidecar_deltas.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/coding.h"
#include "base/src/file_io.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/plain_name.h"
#include "mirldb-core/src/storage/zstd_json.h"

namespace mirldb::storage::sidecar_deltas {

namespace fs = std::filesystem;


namespace {

std::string kind_text(std::string_view kind, std::string_view rest) {
  std::string out(kind);
  out += rest;
  return out;
}

// A failed stat also gives false, so replay_segments reports an unreadable segment in the same way
// as an absent one.
bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return base::file::stat_path(path, st) == 0 && S_ISREG(st.st_mode);
}

fs::path manifest_path_of(const fs::path& base_path, std::string_view ext) {
  return delta_dir(base_path, ext) / "manifest.json";
}

}  // namespace

// The directory name includes the base's whole file name, so bases lying side by side do not share
// segments or a manifest.
fs::path delta_dir(const fs::path& base_path, std::string_view ext) {
  std::string name = base_path.filename().string();
  name += '.';
  name += ext;
  name += "-delta";
  return base_path.parent_path() / name;
}

std::string segment_name(const SidecarNames& names, std::uint64_t seq) {
  char digits[32];
  // Eight digits is a minimum width: 42 becomes 00000042, while 100000000 keeps its nine digits.
  // From there on names no longer sort by number, which replay does not mind because it follows
  // the manifest's list.
  std::snprintf(digits, sizeof digits, "%08" PRIu64, seq);
  std::string out(names.segment_prefix);
  out += '-';
  out += digits;
  out += '.';
  out += names.segment_ext;
  return out;
}

// The result is one past the stored "next_seq", not that value itself: with 5 stored, the new
// manifest starts at 6. An append that wrote its segment but not the manifest may have left a file
// numbered 5, and the skip avoids that name.
CoreResult<std::uint64_t> fresh_next_seq(const fs::path& manifest_path, std::string_view kind) {
  struct stat st {};
  // Only a manifest that is not there starts the sequence afresh; one that
  // cannot be looked at must not be overwritten with a reused sequence.
  if (const int err = base::file::stat_path(manifest_path, st); err == ENOENT || err == ENOTDIR) {
    return std::uint64_t{1};
  } else if (err != 0) {
    return base::fail(corrupt(kind_text(kind, " manifest could not be read: ") +
                              base::file::errno_text(err)));
  }
  if (!S_ISREG(st.st_mode)) return std::uint64_t{1};
  ASSIGN_OR_RETURN(json::Value existing, read_json(manifest_path, kind_text(kind, " manifest")));
  const std::optional<std::uint64_t> next = get_u64(existing, "next_seq");
  if (!next) return std::uint64_t{1};
  // Wrapping to 0 would reuse the names of segments still on disk.
  if (*next >= kMaxSegmentSeq) {
    return base::fail(corrupt(kind_text(kind, " manifest next_seq cannot be raised")));
  }
  return *next + 1;
}

CoreResult<json::Value> write_fresh_manifest(const fs::path& base_path, const SidecarNames& names,
                                             std::uint64_t next_seq,
                                             std::uint64_t document_count, json::Object extra,
                                             bool durable) {
  const fs::path dir = delta_dir(base_path, names.ext);
  // Appending relies on this step: append_delta writes its segment into this directory without
  // creating it, and open_for_append expects the manifest inside.
  if (const int err = base::file::make_directories(dir, durable); err != 0) {
    return base::fail(corrupt(kind_text(names.kind, " delta directory could not be created: ") +
                              base::file::errno_text(err)));
  }
  ASSIGN_OR_RETURN(json::Value block,
                   sidecar_base_block(
                       base_path, names.kind,
                       json::Object{{"document_count", json::Value::from_u64(document_count)}}));
  json::Object members{
      {"base", std::move(block)},
      {"deltas", json::Value(json::Array{})},
      {"next_seq", json::Value::from_u64(next_seq)},
      {"schema_version", json::Value::from_u64(names.schema_version)},
  };
  // The extra members are added without looking for equal keys, so they must not repeat one of the
  // four above. Sorting afterwards puts them in key order whatever order the caller used.
  for (json::Member& member : extra) members.push_back(std::move(member));
  std::sort(members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  json::Value manifest(std::move(members));
  RETURN_IF_ERROR(write_pretty_json_atomic(dir / "manifest.json", manifest, durable));
  return manifest;
}

// Nothing is reserved on disk and no lock is taken here, so two appends to one base must not
// overlap: both would get the same number and segment name.
CoreResult<OpenManifest> open_for_append(const fs::path& base_path, const SidecarNames& names) {
  ASSIGN_OR_RETURN(json::Value manifest, read_json(manifest_path_of(base_path, names.ext),
                                                         kind_text(names.kind, " manifest")));
  RETURN_IF_ERROR(value_object(manifest, kind_text(names.kind, " manifest")));
  OpenManifest open;
  // A manifest without "next_seq" starts at 0, which replay accepts as a first number.
  open.seq = get_u64(manifest, "next_seq").value_or(0);
  // A number equal to the limit is still usable here, whereas fresh_next_seq refuses it because it
  // has to return a larger one.
  if (open.seq > kMaxSegmentSeq) {
    return base::fail(corrupt(kind_text(names.kind, " manifest next_seq cannot be raised")));
  }
  open.manifest = std::move(manifest);
  return open;
}

// `open` must come from open_for_append on the same base, and the segment must already be written
// under `open.seq`. The manifest is changed in memory first, so an error on the way leaves the
// file on disk as it was.
CoreResult<json::Value> finish_append(const fs::path& base_path, const SidecarNames& names,
                                      OpenManifest open, const fs::path& segment_path,
                                      std::uint64_t upserted, std::uint64_t deleted,
                                      bool durable) {
  json::Object& members = open.manifest.as_object();
  json::Value* deltas = nullptr;
  // Searching from the back picks the last member if the key is repeated; the "next_seq" search
  // below does the same.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == "deltas") {
      deltas = &it->value;
      break;
    }
  }
  if (deltas == nullptr) {
    members.push_back({"deltas", json::Value(json::Array{})});
    deltas = &members.back().value;
  }
  if (!deltas->is_array()) {
    return base::fail(corrupt(kind_text(names.kind, " manifest deltas must be a list")));
  }
  struct stat st {};
  if (const int err = base::file::stat_path(segment_path, st); err != 0) {
    return base::fail(corrupt(kind_text(names.kind, " segment metadata failed: ") +
                              base::file::errno_text(err)));
  }
  // Size and digest are taken from the file itself rather than from the caller's buffer, so the
  // entry describes what a later replay will read.
  ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(segment_path));
  deltas->as_array().push_back(json::Value(json::Object{
      {"deleted", json::Value::from_u64(deleted)},
      {"file_bytes", json::Value::from_u64(static_cast<std::uint64_t>(st.st_size))},
      {"file_name", json::Value(base::file::file_name_utf8(segment_path))},
      {"seq", json::Value::from_u64(open.seq)},
      {"sha256", json::Value(std::move(digest))},
      {"upserted", json::Value::from_u64(upserted)},
  }));
  bool replaced = false;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == "next_seq") {
      // The entry and the counter move together in one manifest write: appending segment 4 adds an
      // entry with seq 4 and stores 5 here.
      it->value = json::Value::from_u64(open.seq + 1);
      replaced = true;
      break;
    }
  }
  // Adding a member may move the others and invalidate `deltas`, so that pointer must not be used
  // after this point.
  if (!replaced) members.push_back({"next_seq", json::Value::from_u64(open.seq + 1)});
  RETURN_IF_ERROR(write_pretty_json_atomic(manifest_path_of(base_path, names.ext),
                                                 open.manifest, durable));
  return std::move(open.manifest);
}

// `apply` runs once per segment in list order. A failure stops the walk with earlier segments
// already applied, so the caller has to throw away what it built.
CoreResult<void> replay_segments(
    const fs::path& base_path, const SidecarNames& names, const json::Value& manifest,
    const std::function<CoreResult<void>(const fs::path&)>& apply) {
  const json::Value* deltas = manifest.find("deltas");
  if (deltas == nullptr || !deltas->is_array()) return {};
  const fs::path dir = delta_dir(base_path, names.ext);
  // Starting at -1 lets 0 be the first number. Numbers must rise strictly but may have gaps: 0, 1,
  // 4 passes, while 1, 1 is refused.
  std::int64_t prev = -1;
  for (const json::Value& entry : deltas->as_array()) {
    if (!entry.is_object()) {
      return base::fail(
          corrupt(kind_text(names.kind, " delta manifest entry must be a JSON object")));
    }
    const std::int64_t seq = get_i64(entry, "seq");
    if (seq <= prev) {
      return base::fail(corrupt(kind_text(names.kind, " manifest has out-of-order segments")));
    }
    const std::string name = get_str(entry, "file_name").value_or("");
    // A name from the manifest must stay inside the delta directory.
    const fs::path segment = dir / name;
    // The name is tested first, so the file system is not asked about a path outside the
    // directory. Joining an absolute name would drop `dir` altogether.
    if (!is_plain_name(name) || !is_plain_file(segment)) {
      return base::fail(corrupt(kind_text(names.kind, " segment is missing: ") + name));
    }
    const std::string expected = get_str(entry, "sha256").value_or("");
    // The digest is compared before `apply` sees the file, so a changed segment is not parsed or
    // merged. The entry's size and counts are not compared here.
    ASSIGN_OR_RETURN(std::string actual, sha256_file_hex(segment));
    if (expected.empty() || actual != expected) {
      return base::fail(corrupt(kind_text(names.kind, " segment failed checksum: ") + name));
    }
    RETURN_IF_ERROR(apply(segment));
    prev = seq;
  }
  return {};
}

// A missing base is an error here, unlike a missing manifest in fresh_next_seq. A path that exists
// but is not a regular file is given an error code too, so both cases produce the same form of
// message.
CoreResult<void> require_pinned_base(const fs::path& base_path, std::string_view kind) {
  struct stat st {};
  if (const int err = base::file::stat_path(base_path, st); err != 0) {
    return base::fail(
        corrupt(kind_text(kind, " base could not be read: ") + base::file::errno_text(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : base::file::kNotRegularFile;
    return base::fail(
        corrupt(kind_text(kind, " base could not be read: ") + base::file::errno_text(err)));
  }
  return {};
}

// `body_text` is copied in byte for byte, so "body_sha256" covers exactly the text that appears in
// the result. Serializing the body again could change its spacing and break the match.
std::string envelope_text(std::string_view body_text, std::uint64_t schema_version,
                          const json::Object& extra) {
  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(3 + extra.size());
  // The empty value is a placeholder that takes part in the sort; the loop below writes
  // `body_text` in its place, which saves a copy of the body. An extra member must not be called
  // "body", since it would be replaced as well.
  members.emplace_back("body", std::string());
  members.emplace_back("body_sha256",
                       json::encode_json_string_ascii(base::sha256_bytes_hex(body_text)));
  members.emplace_back("schema_version", std::to_string(schema_version));
  for (const json::Member& member : extra) {
    members.emplace_back(member.key, json::py_canonical_json(member.value));
  }
  // Key order makes the output independent of the order of `extra`: a member "kind" lands between
  // "body_sha256" and "schema_version".
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  // The 160 bytes on top of the body are an allowance for the other members, not a limit; longer
  // extras just make the string grow.
  out.reserve(body_text.size() + 160);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ", ";
    first = false;
    out += json::encode_json_string_ascii(key);
    out += ": ";
    if (key == "body") {
      out += body_text;
    } else {
      out += value;
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace mirldb::storage::sidecar_deltas
