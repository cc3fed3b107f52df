// Chunk hashes, chunk ids and the SHA-256 helpers the core names chunks and
// documents with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/sha256.h"

namespace mirldb::text {

// SHA-256 of the bytes (FIPS 180-4).
base::Sha256Digest sha256_digest(std::string_view bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// SHA-256 hex of the text with every run of white space turned into one
// blank and white space at either end removed, so texts that differ only in
// white space share a hash. An empty or all-white-space text hashes "".
std::string normalized_chunk_hash(std::string_view text);

// "<document_id>:<first 12 characters of chunk_hash>:<ordinal>", the ordinal
// zero-padded to at least four digits and never truncated. The document id is
// used exactly as given, colons and blanks included. `ordinal` counts the
// earlier chunks of the same document whose full hash is `chunk_hash`.
std::string chunk_id_for_hash(std::string_view document_id, std::string_view chunk_hash,
                              std::uint64_t ordinal);

}  // namespace mirldb::text
