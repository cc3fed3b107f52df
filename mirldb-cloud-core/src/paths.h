// Path containment: every file cloud sync touches under a store root is
// first resolved and proven to lie inside that root, so no artifact name,
// index key or symbolic link can lead a read or write outside it.
#pragma once

#include <filesystem>
#include <string_view>

#include "mirldb-cloud-core/src/error.h"

namespace mirldb::cloud {

// Drops "." components, lets ".." remove the last kept normal component
// (nothing at the root or with nothing kept), keeps the root. No disk access.
// a/./b/../c -> a/c, /../x -> /x, ../x -> x.
std::filesystem::path lexical_normalize(const std::filesystem::path& path);

// The longest existing prefix of the path with links resolved (absolute),
// followed by the remaining components, normalized lexically. When no
// prefix made of normal names exists, the lexical normalization of the path
// itself (a relative path stays relative).
IoResult<std::filesystem::path> canonical_resolve(const std::filesystem::path& path);

// The resolved path when it is the resolved root or lies under it component
// by component; Integrity "path {} escapes store root {}" otherwise. Callers
// do their file operations on the returned path, which holds no "." or ".."
// components and whose existing prefix is free of links.
StoreResult<std::filesystem::path> resolve_within(const std::filesystem::path& root,
                                                  const std::filesystem::path& path);

// An index key becomes one file name in a store directory (and one level of
// an object store's names): Other "index key {} is not a plain name; ..."
// unless it is non-empty, holds no "/", "\" or NUL and is not "." or "..".
StoreResult<void> ensure_plain_index_key(std::string_view key);

// `<root>/<key><suffix>` resolved within the root: the one way to build a
// file name from an index key (pointer, generation directory, WAL, sidecar).
StoreResult<std::filesystem::path> index_key_path(const std::filesystem::path& root,
                                                  std::string_view key,
                                                  std::string_view suffix);

}  // namespace mirldb::cloud
