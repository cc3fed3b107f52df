/*
 * Builds the log's fixed 12-byte header and its file path, and separates the LSN stamp from a
 * record's payload.
 */
#include "mirldb-core/src/storage/wal_format.h"

#include "base/src/coding.h"

namespace mirldb::storage::wal {

std::string header_bytes() {
  std::string header(kMagic);
  base::put_u32_be(header, kVersion);
  return header;
}

std::filesystem::path wal_path(const std::filesystem::path& dir, std::string_view key) {
  return dir / (std::string(key) + ".wal");
}

std::optional<json::Value> take_root_lsn(json::Value& payload) {
  // Expects an object payload. Members lsn=1 then lsn=2 return 2, copied before both are erased.
  std::optional<json::Value> taken;
  json::Object& members = payload.as_object();
  for (auto& member : members) {
    if (member.key == "lsn") taken = member.value;
  }
  std::erase_if(members, [](const json::Member& member) { return member.key == "lsn"; });
  return taken;
}

}  // namespace mirldb::storage::wal
