/*
 * Writes and reads the record of the base that a sync last agreed on. Writing checks the key,
 * builds the payload, adds a checksum over its compact form and replaces the old file through a
 * temporary one. Reading rebuilds the state from the parsed values and recomputes the checksum
 * from that, so both directions depend on the same payload function. Problems with the path or the
 * file system are returned as errors, while bad content gives a result marked corrupt.
 */
#include "mirldb-cloud-core/src/sync_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/src/file_io.h"
#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/paths.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::cloud {

namespace fs = std::filesystem;

namespace {

// An absent id is written as an explicit null, because the reader rejects a record in which the
// member is missing.
json::Value id_value(const std::optional<std::string>& id) {
  return id.has_value() ? json::Value(*id) : json::Value(nullptr);
}

// The payload leaves out "sha256", so writer and reader hash the same text. Changing a member of
// the payload makes existing records read as corrupt.
std::string checksum(const SyncState& state) {
  return sha256_hex(json::write_compact(payload_json(state)));
}

// Accepts only numbers the parser holds as unsigned integers, so 1.0, 1.7e9 and -3 give nothing
// even where the value would be whole.
std::optional<std::uint64_t> plain_u64(const json::Value* value) {
  if (value == nullptr || value->kind() != json::Kind::kUnsigned) return std::nullopt;
  return value->as_u64();
}

// The pointer refers into the given object and is valid only as long as that object is.
const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// The state when every check holds, in the order the checks are specified.
std::optional<SyncState> validate(std::string_view bytes, std::string_view index_key) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& root = *parsed;
  // An empty optional compares unequal to the version, so a missing or wrongly typed member fails
  // here too.
  if (plain_u64(root.find("schema_version")) != kSyncStateSchemaVersion) return std::nullopt;
  const json::Value* base = root.find("base");
  if (base == nullptr || !base->is_object()) return std::nullopt;
  const std::string* key = string_member(root, "index_key");
  const std::string* remote = string_member(root, "remote");
  if (key == nullptr || remote == nullptr) return std::nullopt;

  SyncState state;
  state.index_key = *key;
  state.remote = *remote;
  const std::string* snapshot = string_member(*base, "snapshot_id");
  if (snapshot == nullptr || snapshot->empty()) return std::nullopt;
  const std::string* logical = string_member(*base, "logical_id");
  if (logical == nullptr || logical->empty()) return std::nullopt;
  const auto generation = plain_u64(base->find("generation"));
  if (!generation) return std::nullopt;
  state.base.snapshot_id = *snapshot;
  state.base.logical_id = *logical;
  state.base.generation = *generation;
  // Both names must be present, though either may be null. Each slot points into the state being
  // built, so a valid id goes straight to its field.
  for (auto [name, slot] : {std::pair{"text_id", &state.base.text_id},
                            std::pair{"lexical_id", &state.base.lexical_id}}) {
    const json::Value* value = base->find(name);
    if (value == nullptr) return std::nullopt;
    OptionalId id = optional_id(*value);
    if (!id.valid) return std::nullopt;
    *slot = std::move(id.id);
  }
  const auto updated = plain_u64(root.find("updated_unix"));
  if (!updated) return std::nullopt;
  state.updated_unix = *updated;
  // The key is part of the checksummed content, so a record copied to another key's file name is
  // rejected although its checksum still matches.
  if (state.index_key != index_key) return std::nullopt;
  const std::string* sha = string_member(root, "sha256");
  // Every field must be filled in by now, since the checksum is taken over the rebuilt state and
  // not over the bytes read. The comparison is exact, so upper-case hex digits fail.
  if (sha == nullptr || *sha != checksum(state)) return std::nullopt;
  return state;
}

IoResult<void> replace_file(const fs::path& path, std::string_view bytes) {
  if (int error = base::file::make_directories(path.parent_path(), true)) {
    return base::fail(IoError::from_errno(error));
  }
  // mkstemp: six random alphanumerics, created exclusively with mode 0600,
  // redrawn while the name is taken.
  std::string temp = (path.parent_path() / ".tmpXXXXXX").string();
  // The template is overwritten with the name chosen. It lies in the target's directory, so the
  // rename below stays within one file system.
  const int created = ::mkstemp(temp.data());
  if (created < 0) return base::fail(IoError::from_errno(errno));
  const int fd = base::file::above_standard_streams(created);
  if (fd < 0) {
    // Kept before the unlink, which may set errno itself.
    const int error = errno;
    ::unlink(temp.c_str());
    return base::fail(IoError::from_errno(error));
  }
  // The file layer's loop: it also ends on a write that makes no progress.
  IoResult<void> written;
  if (int error = base::file::write_all(fd, bytes)) {
    written = base::fail(IoError::from_errno(error));
  }
  // Flushed before it takes the name, so that a power cut leaves the old
  // record or the new one, never an empty file.
  if (written) {
    if (int error = base::file::sync_file(fd)) written = base::fail(IoError::from_errno(error));
  }
  // The close comes first in the condition so that the descriptor is released even after a failed
  // write. Its error is recorded only if no earlier one is held.
  if (::close(fd) != 0 && written) written = base::fail(IoError::from_errno(errno));
  // Rename replaces an existing file in one step, so a reader opening the path finds the old
  // record or the new one.
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = base::fail(IoError::from_errno(errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // A path that is a bare file name has an empty parent, and the directory to flush is then the
  // current one.
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The new name is durable only once its directory is flushed. An error here is returned although
  // the new record is already in place, so a failed write does not prove that the old one remains.
  if (int error = base::file::sync_dir(parent)) {
    return base::fail(IoError::from_errno(error));
  }
  return written;
}

// The whole file; none when it does not exist. Only a regular file is read:
// a pipe in its place would hold the read forever.
IoResult<std::optional<std::string>> read_whole(const fs::path& path) {
  std::string out;
  if (const int error = base::file::read_whole_file(path, out); error != 0) {
    // Only a missing file becomes an empty result; other errors are passed on, so an unreadable
    // record is not mistaken for none.
    if (error == ENOENT) return std::optional<std::string>();
    return base::fail(IoError::from_errno(error));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace

std::optional<std::string> nonempty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The flag tells the two empty results apart: null gives a valid absent id, while an empty string
// or another type gives an invalid one.
OptionalId optional_id(const json::Value& value) {
  if (value.is_null()) return {true, std::nullopt};
  if (value.is_string() && !value.as_string().empty()) return {true, value.as_string()};
  return {false, std::nullopt};
}

json::Value payload_json(const SyncState& state) {
  json::Value base(json::Object{
      {"snapshot_id", json::Value(state.base.snapshot_id)},
      {"logical_id", json::Value(state.base.logical_id)},
      {"generation", json::Value::from_u64(state.base.generation)},
      {"text_id", id_value(state.base.text_id)},
      {"lexical_id", id_value(state.base.lexical_id)},
  });
  return json::Value(json::Object{
      {"schema_version", json::Value::from_u64(kSyncStateSchemaVersion)},
      {"index_key", json::Value(state.index_key)},
      {"remote", json::Value(state.remote)},
      {"base", std::move(base)},
      {"updated_unix", json::Value::from_u64(state.updated_unix)},
  });
}

namespace {

// Names separated by "/", none empty, "." or "..".
bool is_key_of_plain_names(std::string_view key) {
  // For "team//docs" the first round accepts "team" and leaves "/docs", whose first name is empty,
  // so the key is refused. A trailing slash leaves an empty rest and fails the same way.
  while (true) {
    const std::size_t slash = key.find('/');
    const std::string_view name = key.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    key.remove_prefix(slash + 1);
  }
}

}  // namespace

StoreResult<void> write_sync_state(const fs::path& dir, const SyncState& state) {
  // The path is resolved before the names are checked, so an error from the containment check is
  // the one reported when both would refuse a key.
  ASSIGN_OR_RETURN(const fs::path path, index_key_path(dir, state.index_key, kSyncStateSuffix));
  // A key names its own sidecar only: "sub/../docs" or "./docs" would take
  // over the sidecar of "docs", and "" or "." would write ".fennimar".
  if (!is_key_of_plain_names(state.index_key)) {
    return base::fail(ArtifactStoreError::core(CoreError::invalid_argument(
        "index key " + quote_text(state.index_key) +
        " is not a plain name or a path of plain names")));
  }
  json::Value full = payload_json(state);
  // Added at the end of the members, yet it appears before "updated_unix" in the written file,
  // since the output is ordered by name.
  full.as_object().push_back({"sha256", json::Value(checksum(state))});
  // Writing a value of this model cannot fail, so the serialisation error of
  // the format has no path here.
  const std::string text = json::write_pretty_json(full);
  return from_io(replace_file(path, text));
}

StoreResult<SyncStateRead> read_sync_state(const fs::path& dir, std::string_view index_key) {
  ASSIGN_OR_RETURN(const fs::path path, index_key_path(dir, index_key, kSyncStateSuffix));
  ASSIGN_OR_RETURN(std::optional<std::string> bytes, from_io(read_whole(path)));
  // No file is an ordinary result with no state and the corrupt flag unset, unlike a file that
  // fails validation.
  if (!bytes.has_value()) return SyncStateRead{};
  std::optional<SyncState> state = validate(*bytes, index_key);
  const bool corrupt = !state.has_value();
  return SyncStateRead{std::move(state), corrupt};
}

}  // namespace mirldb::cloud
