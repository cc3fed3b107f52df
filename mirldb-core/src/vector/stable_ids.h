// Stable 64-bit ids of chunks: the quantized index addresses its rows by them,
// and every writer and loader must assign the same id to the same chunk id.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirldb::vector {

// The first 8 bytes of the SHA-256 digest of the chunk id's bytes, read as a
// little-endian unsigned value. May be 0.
std::uint64_t chunk_id_digest_prefix(std::string_view chunk_id);

// One stable id per chunk id, in input order. An id is never 0; a digest
// prefix of 0, or one already handed out in this call, is raised by one
// (wrapping past the largest value to 0 and so on to 1) until it is free.
// Collisions are resolved only within the call, so a chunk id keeps its id
// whatever the index already holds.
std::vector<std::uint64_t> stable_uint64_ids_for_chunk_ids(std::span<const std::string> chunk_ids);

// The collision and zero rule above applied to given digest prefixes.
std::vector<std::uint64_t> assign_stable_ids(std::span<const std::uint64_t> digest_prefixes);

}  // namespace mirldb::vector
