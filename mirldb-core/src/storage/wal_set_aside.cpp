#include "mirldb-core/src/storage/wal_set_aside.h"

#include <string>
#include <system_error>

#include "base/src/file_io.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/errors.h"

namespace mirldb::storage::wal {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSetAside = ".wal.set-aside.";
constexpr std::size_t kTagLength = 64;

// Keys run to 239 bytes: one too long for its name with a digest after it is
// stood for by its own digest's first half.
std::string set_aside_prefix(std::string_view key) {
  return "." + base::name_part_that_fits(key, 1 + kSetAside.size() + kTagLength) +
         std::string(kSetAside);
}

// A body digest, or "none" for a log set aside where no commit was: anything
// else is the log of another key whose name extends this one's.
bool is_set_aside_tag(std::string_view tag) {
  return tag == kNoCommitTag || base::is_lower_hex_sha256(tag);
}

}  // namespace

fs::path set_aside_log_path(const fs::path& dir, std::string_view key, std::string_view tag) {
  return dir / (set_aside_prefix(key) + std::string(tag));
}

CoreResult<SetAsideLogs> find_set_aside_logs(const fs::path& dir, std::string_view key) {
  const std::string prefix = set_aside_prefix(key);
  std::vector<fs::path> logs;
  std::error_code ec;
  for (const fs::path& entry : base::file::directory_entries(dir, ec)) {
    const std::string name = entry.filename().string();
    if (!name.starts_with(prefix)) continue;
    if (is_set_aside_tag(std::string_view(name).substr(prefix.size()))) logs.push_back(entry);
  }
  // A store directory that does not exist yet holds no logs.
  if (ec == std::errc::no_such_file_or_directory) return SetAsideLogs{};
  if (ec) {
    return base::fail(corrupt("store directory could not be listed: " + ec.message()));
  }
  SetAsideLogs found;
  if (logs.empty()) return found;  // the common case reads no manifest
  std::string live_tag;
  const auto manifest =
      commit_manifest::read_commit_manifest(commit_manifest::commit_manifest_path(dir, key));
  if (manifest && *manifest) live_tag = prefix + (*manifest)->body_sha256;
  for (fs::path& log : logs) {
    if (live_tag.empty() || log.filename().string() != live_tag) {
      found.stale.push_back(std::move(log));
      continue;
    }
    auto scan = read_records_with_valid_len(log);
    if (!scan) {
      CoreError error = std::move(scan).error();
      error.message = log.string() + ": " + error.message;
      return base::fail(std::move(error));
    }
    found.live = SetAsideLogs::Live{std::move(log), std::move(scan).value()};
  }
  return found;
}

CoreResult<bool> may_hold_set_aside_logs(const fs::path& dir) {
  std::error_code ec;
  for (const fs::path& entry : base::file::directory_entries(dir, ec)) {
    if (entry.filename().native().find(kSetAside) != std::string::npos) return true;
  }
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec) return base::fail(corrupt("store directory could not be listed: " + ec.message()));
  return false;
}

}  // namespace mirldb::storage::wal
