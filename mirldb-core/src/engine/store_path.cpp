/*
 * Checks store paths and index keys against the system's length limits and for forbidden bytes,
 * turns operating-system errors into engine errors, and reads a store directory for the index keys
 * it holds. The functions share no state and create nothing on disk. Bad input comes back as
 * InvalidArgument, while a failed probe or listing comes back as an internal I/O error, so a
 * caller can tell its own mistake from a store that is out of reach.
 */
#include "mirldb-core/src/engine/store_path.h"

#include <climits>
#include <string>

#include "base/src/file_io.h"
#include "base/src/utf8.h"

namespace mirldb::engine {

CoreResult<void> validate_store_path(std::string_view path) {
  if (path.empty()) return base::fail(CoreError::invalid_argument("store path is empty"));
  if (path.find('\0') != std::string_view::npos) {
    return base::fail(CoreError::invalid_argument("store path must not contain a NUL byte"));
  }
  // PATH_MAX counts the terminating NUL.
  bool too_long = path.size() >= PATH_MAX;
  // Measures the names between slashes one at a time: "a//bc" gives lengths 1, 0 and 2, and an
  // empty name passes. The slash is not counted, so a name of exactly NAME_MAX bytes is accepted.
  for (std::size_t begin = 0; begin < path.size() && !too_long;) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    too_long = end - begin > NAME_MAX;
    begin = end + 1;
  }
  if (too_long) {
    return base::fail(CoreError::invalid_argument(
        "store path is too long (at most " + std::to_string(PATH_MAX - 1) + " bytes, " +
        std::to_string(NAME_MAX) + " per name)"));
  }
  return {};
}

CoreResult<void> validate_index_file_room(const std::filesystem::path& store,
                                          std::string_view key) {
  // PATH_MAX counts the terminating NUL; one byte more for the separator.
  const std::size_t longest = PATH_MAX - 2 - kIndexFileRoom;
  // Where PATH_MAX is 4096, as on Linux, path and key may total 4096 - 2 - 96 = 3998 bytes.
  if (store.native().size() + key.size() > longest) {
    return base::fail(CoreError::invalid_argument(
        "the store path and index_key leave no room for the index's files (at most " +
        std::to_string(longest) + " bytes together)"));
  }
  return {};
}

CoreError store_directory_error(const std::filesystem::path& path, const std::error_code& error) {
  if (error == std::errc::file_exists || error == std::errc::not_a_directory) {
    return CoreError::invalid_argument("store path " + path.string() + " is not a directory");
  }
  if (error == std::errc::filename_too_long) {
    return CoreError::invalid_argument("store path is too long: " + error.message());
  }
  return CoreError::internal("persistent engine I/O failed: " + error.message());
}

CoreResult<void> validate_index_key_length_and_bytes(std::string_view field,
                                                     std::string_view key) {
  if (key.size() > kMaxIndexKeyBytes) {
    return base::fail(CoreError::invalid_argument(std::string(field) + " must be at most " +
                                                  std::to_string(kMaxIndexKeyBytes) +
                                                  " bytes, got " + std::to_string(key.size())));
  }
  // Without the cast, a platform with signed char would see a UTF-8 byte such as 0xC3 as negative,
  // hence below 0x20, and refuse non-ASCII keys as control characters.
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return base::fail(
          CoreError::invalid_argument(std::string(field) + " must not contain control characters"));
    }
  }
  return {};
}

namespace {

CoreError io_failure(const std::error_code& ec) {
  return CoreError::internal("persistent engine I/O failed: " + ec.message());
}

}  // namespace

CoreResult<bool> store_directory_exists(const std::filesystem::path& dir) {
  bool is_directory = false;
  if (int err = base::file::probe_directory(dir, is_directory); err != 0) {
    return base::fail(io_failure(std::error_code(err, std::generic_category())));
  }
  return is_directory;
}

CoreResult<std::vector<std::string>> store_commit_keys(const std::filesystem::path& dir) {
  std::vector<std::string> keys;
  std::error_code ec;
  const std::vector<std::filesystem::path> entries = base::file::directory_entries(dir, ec);
  if (ec) return base::fail(io_failure(ec));
  for (const std::filesystem::path& entry : entries) {
    const std::string name = entry.filename().string();
    // A name that is not UTF-8 is skipped instead of failing the listing, so one stray file does
    // not hide the other keys.
    if (base::utf8_error_offset(name) != std::string::npos) continue;
    if (!name.ends_with(kCommitSuffix)) continue;
    // The suffix has 12 bytes, so "docs.commit.json" (16 bytes) yields its first 4, "docs". A
    // leftover "docs.commit.json.tmp" does not end with the suffix and was passed over above.
    keys.push_back(name.substr(0, name.size() - kCommitSuffix.size()));
  }
  return keys;
}

}  // namespace mirldb::engine
