// Collection of old generations in an index's generation directory
// `<dir>/<key>.gen/` (layout in generation_commit.h).
//
// A generation counts as present when its snapshot `g<N>.json` is there. The
// collector keeps the current generation and the four highest present ones
// and removes every file of the others: the base files g<N>.{spim,sptext,
// splex,spmv,spann} with their delta directories, and g<N>.json last, so that
// a collection cut short leaves the generation counted and finished by the
// next one. Full-precision epochs (vf<E>.spvf), temporary files and anything
// outside the generation directory are never touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "mirldb-core/src/error.h"

namespace mirldb::storage {

// The generations that survive a collection: the current one plus the four
// highest present.
inline constexpr std::size_t kKeptGenerations = 4;

// N when `name` is "g<N>.json" with N an unsigned decimal ("+" allowed,
// leading zeros allowed, fits 64 bits); nothing otherwise.
std::optional<std::uint64_t> parse_generation_snapshot_name(std::string_view name);

// Removes old generations after a base commit made `current` live. Fails only
// when the directory cannot be listed, before anything is removed; a removal
// that fails is skipped and retried by the next collection.
// REQUIRES: the caller is the only writer of the index key's files.
CoreResult<void> gc_after_base_rewrite(const std::filesystem::path& dir, std::string_view key,
                                       std::uint64_t current);

}  // namespace mirldb::storage
