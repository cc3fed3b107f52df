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

#include "mirldb-core/src/storage/util.h"

namespace mirldb::storage::sidecar_deltas {

namespace fs = std::filesystem;
using util::corrupt;

namespace {

std::string kind_text(std::string_view kind, std::string_view rest) {
  std::string out(kind);
  out += rest;
  return out;
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path manifest_path_of(const fs::path& base_path, std::string_view ext) {
  return delta_dir(base_path, ext) / "manifest.json";
}

}  // namespace

fs::path delta_dir(const fs::path& base_path, std::string_view ext) {
  std::string name = base_path.filename().string();
  name += '.';
  name += ext;
  name += "-delta";
  return base_path.parent_path() / name;
}

std::string segment_name(const SidecarNames& names, std::uint64_t seq) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%08" PRIu64, seq);
  std::string out(names.segment_prefix);
  out += '-';
  out += digits;
  out += '.';
  out += names.segment_ext;
  return out;
}

CoreResult<std::uint64_t> fresh_next_seq(const fs::path& manifest_path, std::string_view kind) {
  if (!is_plain_file(manifest_path)) return std::uint64_t{1};
  ASSIGN_OR_RETURN(json::Value existing, util::read_json(manifest_path, kind_text(kind, " manifest")));
  const std::optional<std::uint64_t> next = util::get_u64(existing, "next_seq");
  if (!next) return std::uint64_t{1};
  // Wrapping to 0 would reuse the names of segments still on disk.
  if (*next == std::numeric_limits<std::uint64_t>::max()) {
    return base::fail(corrupt(kind_text(kind, " manifest next_seq cannot be raised")));
  }
  return *next + 1;
}

CoreResult<json::Value> write_fresh_manifest(const fs::path& base_path, const SidecarNames& names,
                                             std::uint64_t next_seq,
                                             std::uint64_t document_count, json::Object extra,
                                             bool durable) {
  const fs::path dir = delta_dir(base_path, names.ext);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return base::fail(
        corrupt(kind_text(names.kind, " delta directory could not be created: ") + ec.message()));
  }
  ASSIGN_OR_RETURN(json::Value block,
                   util::sidecar_base_block(
                       base_path, names.kind,
                       json::Object{{"document_count", json::Value::from_u64(document_count)}}));
  json::Object members{
      {"base", std::move(block)},
      {"deltas", json::Value(json::Array{})},
      {"next_seq", json::Value::from_u64(next_seq)},
      {"schema_version", json::Value::from_u64(names.schema_version)},
  };
  for (json::Member& member : extra) members.push_back(std::move(member));
  std::sort(members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  json::Value manifest(std::move(members));
  RETURN_IF_ERROR(util::write_pretty_json_atomic(dir / "manifest.json", manifest, durable));
  return manifest;
}

CoreResult<OpenManifest> open_for_append(const fs::path& base_path, const SidecarNames& names) {
  ASSIGN_OR_RETURN(json::Value manifest, util::read_json(manifest_path_of(base_path, names.ext),
                                                         kind_text(names.kind, " manifest")));
  RETURN_IF_ERROR(util::value_object(manifest, kind_text(names.kind, " manifest")));
  OpenManifest open;
  open.seq = util::get_u64(manifest, "next_seq").value_or(0);
  if (open.seq == std::numeric_limits<std::uint64_t>::max()) {
    return base::fail(corrupt(kind_text(names.kind, " manifest next_seq cannot be raised")));
  }
  open.manifest = std::move(manifest);
  return open;
}

CoreResult<json::Value> finish_append(const fs::path& base_path, const SidecarNames& names,
                                      OpenManifest open, const fs::path& segment_path,
                                      std::uint64_t upserted, std::uint64_t deleted,
                                      bool durable) {
  json::Object& members = open.manifest.as_object();
  json::Value* deltas = nullptr;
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
  if (::stat(segment_path.c_str(), &st) != 0) {
    return base::fail(corrupt(kind_text(names.kind, " segment metadata failed: ") +
                              util::errno_text(errno)));
  }
  ASSIGN_OR_RETURN(std::string digest, util::sha256_file_hex(segment_path));
  deltas->as_array().push_back(json::Value(json::Object{
      {"deleted", json::Value::from_u64(deleted)},
      {"file_bytes", json::Value::from_u64(static_cast<std::uint64_t>(st.st_size))},
      {"file_name", json::Value(util::file_name_utf8(segment_path))},
      {"seq", json::Value::from_u64(open.seq)},
      {"sha256", json::Value(std::move(digest))},
      {"upserted", json::Value::from_u64(upserted)},
  }));
  bool replaced = false;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == "next_seq") {
      it->value = json::Value::from_u64(open.seq + 1);
      replaced = true;
      break;
    }
  }
  if (!replaced) members.push_back({"next_seq", json::Value::from_u64(open.seq + 1)});
  RETURN_IF_ERROR(util::write_pretty_json_atomic(manifest_path_of(base_path, names.ext),
                                                 open.manifest, durable));
  return std::move(open.manifest);
}

CoreResult<void> replay_segments(
    const fs::path& base_path, const SidecarNames& names, const json::Value& manifest,
    const std::function<CoreResult<void>(const fs::path&)>& apply) {
  const json::Value* deltas = manifest.find("deltas");
  if (deltas == nullptr || !deltas->is_array()) return {};
  const fs::path dir = delta_dir(base_path, names.ext);
  std::int64_t prev = -1;
  for (const json::Value& entry : deltas->as_array()) {
    if (!entry.is_object()) {
      return base::fail(
          corrupt(kind_text(names.kind, " delta manifest entry must be a JSON object")));
    }
    const std::int64_t seq = util::get_i64(entry, "seq");
    if (seq <= prev) {
      return base::fail(corrupt(kind_text(names.kind, " manifest has out-of-order segments")));
    }
    const std::string name = util::get_str(entry, "file_name").value_or("");
    // A name from the manifest must stay inside the delta directory.
    const bool plain = !name.empty() && name != "." && name != ".." &&
                       name.find('/') == std::string::npos &&
                       name.find('\0') == std::string::npos;
    const fs::path segment = dir / name;
    if (!plain || !is_plain_file(segment)) {
      return base::fail(corrupt(kind_text(names.kind, " segment is missing: ") + name));
    }
    const std::string expected = util::get_str(entry, "sha256").value_or("");
    ASSIGN_OR_RETURN(std::string actual, util::sha256_file_hex(segment));
    if (expected.empty() || actual != expected) {
      return base::fail(corrupt(kind_text(names.kind, " segment failed checksum: ") + name));
    }
    RETURN_IF_ERROR(apply(segment));
    prev = seq;
  }
  return {};
}

CoreResult<void> require_pinned_base(const fs::path& base_path, std::string_view kind) {
  struct stat st {};
  if (::stat(base_path.c_str(), &st) != 0) {
    return base::fail(
        corrupt(kind_text(kind, " base could not be read: ") + util::errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::fail(
        corrupt(kind_text(kind, " base could not be read: ") + util::errno_text(EISDIR)));
  }
  return {};
}

std::string envelope_text(std::string_view body_text, std::uint64_t schema_version,
                          const json::Object& extra) {
  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(3 + extra.size());
  members.emplace_back("body", std::string());
  members.emplace_back("body_sha256",
                       util::encode_json_string_ascii(util::sha256_bytes_hex(body_text)));
  members.emplace_back("schema_version", std::to_string(schema_version));
  for (const json::Member& member : extra) {
    members.emplace_back(member.key, util::py_canonical_json(member.value));
  }
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(body_text.size() + 160);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ", ";
    first = false;
    out += util::encode_json_string_ascii(key);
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
