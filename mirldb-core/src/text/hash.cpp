/*
 * Builds the names of chunks from their text. normalized_chunk_hash hashes text with its white
 * space evened out, and chunk_id_for_hash joins a document id, the front of such a hash and an
 * ordinal. Both advance by the length decode_at reports, which is at least 1 even for ill-formed
 * bytes, so their loops end.
 */
#include "mirldb-core/src/text/hash.h"

#include <cstdio>

#include "mirldb-core/src/text/utf8.h"

namespace mirldb::text {

base::Sha256Digest sha256_digest(std::string_view bytes) {
  return base::sha256_bytes(bytes);
}

std::string sha256_hex(std::string_view bytes) { return base::sha256_bytes_hex(bytes); }

std::string normalized_chunk_hash(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  bool pending_separator = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::DecodedChar c = utf8::decode_at(text, pos);
    if (utf8::is_white_space(c.code_point)) {
      // The blank is held back until another visible character arrives, which drops trailing white
      // space, and the empty check drops leading white space: "  a \n b " becomes "a b".
      pending_separator = !normalized.empty();
    } else {
      if (pending_separator) normalized.push_back(' ');
      pending_separator = false;
      normalized.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
  return sha256_hex(normalized);
}

std::string chunk_id_for_hash(std::string_view document_id, std::string_view chunk_hash,
                              std::uint64_t ordinal) {
  // Hashes are ASCII hex, but a caller may pass any text: cut after 12 code
  // points, not 12 bytes.
  std::size_t prefix_bytes = 0;
  for (int taken = 0; taken < 12 && prefix_bytes < chunk_hash.size(); ++taken) {
    prefix_bytes += utf8::decode_at(chunk_hash, prefix_bytes).length;
  }
  char ordinal_text[24];
  // Four is a minimum width: 7 gives "0007" and 12345 stays whole. The largest 64-bit value has 20
  // digits, so it fits with its terminator.
  const int ordinal_length = std::snprintf(ordinal_text, sizeof ordinal_text, "%04llu",
                                           static_cast<unsigned long long>(ordinal));

  std::string id;
  id.reserve(document_id.size() + prefix_bytes + 2 + static_cast<std::size_t>(ordinal_length));
  id.append(document_id);
  id.push_back(':');
  id.append(chunk_hash.substr(0, prefix_bytes));
  id.push_back(':');
  id.append(ordinal_text, static_cast<std::size_t>(ordinal_length));
  return id;
}

}  // namespace mirldb::text
