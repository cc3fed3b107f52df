// Checks of the names a caller hands the engine that become paths: the store
// directory of an open and the index key that names an index's files. A
// caller's mistake is reported as InvalidArgument before anything is created.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mirldb-core/src/error.h"

namespace mirldb::engine {

// Longest index key: its longest file name in the store, the commit
// manifest's temporary "<key>.commit.json.tmp", must fit in a file name.
inline constexpr std::size_t kMaxIndexKeyBytes = 255 - std::string_view(".commit.json.tmp").size();

// Room past "<store>/<key>" for the longest path of an index's files in the
// store, a delta segment's temporary file with 20-digit numbers:
// ".gen/g<N>.splex.splex-delta/lexical-<seq>.lxd.tmp" (81 bytes), with a margin.
inline constexpr std::size_t kIndexFileRoom = 96;

// A store path is not empty, holds no NUL byte (the system would cut the path
// there) and fits the system's path and file-name limits.
CoreResult<void> validate_store_path(std::string_view path);

// The error of creating the store directory: a path that is (or runs through)
// a file, or is too long, is the caller's mistake; anything else is I/O.
CoreError store_directory_error(const std::filesystem::path& path, const std::error_code& error);

// An index created under `key` in the store at `store` (absolute) can name
// every file it will write within the system's path limit.
CoreResult<void> validate_index_file_room(const std::filesystem::path& store, std::string_view key);

// An index key names files: at most kMaxIndexKeyBytes bytes, and printable (no
// byte below 0x20, no DEL), on top of the plain-name rules of index creation.
CoreResult<void> validate_index_key_length_and_bytes(std::string_view field,
                                                     std::string_view key);

// The name of an index's commit manifest is its key and this suffix.
inline constexpr std::string_view kCommitSuffix = ".commit.json";

// Whether the store path names a directory (links followed). A path that
// does not exist, or runs through a file, does not; one that cannot be
// looked up (no search permission, a link loop) is an I/O failure: a store
// out of reach must not pass for an absent one.
CoreResult<bool> store_directory_exists(const std::filesystem::path& dir);

// The index keys of a store directory, in listing order: every entry named
// `<key>.commit.json` whose name is UTF-8, the empty key of ".commit.json"
// included. A directory that cannot be listed is an I/O failure.
CoreResult<std::vector<std::string>> store_commit_keys(const std::filesystem::path& dir);

}  // namespace mirldb::engine
