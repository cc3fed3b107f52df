/*
 * Splits trimmed text into consecutive chunks counted in decoded characters, not bytes, so a
 * multi-byte character is not cut in two. White space inside the text counts and is kept.
 */
#include "mirldb-core/src/text/chunk.h"

#include "mirldb-core/src/text/utf8.h"

namespace mirldb::text {

CoreResult<std::vector<std::string>> chunk_text(std::string_view text,
                                                std::uint64_t character_limit) {
  if (character_limit == 0) {
    return base::fail(CoreError::invalid_argument("character_limit must be positive"));
  }

  // Byte range of the trimmed text: from the first to just past the last
  // character that is not white space.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::DecodedChar c = utf8::decode_at(text, pos);
    if (!utf8::is_white_space(c.code_point)) {
      if (begin == text.size()) begin = pos;
      end = pos + c.length;
    }
    pos += c.length;
  }

  std::vector<std::string> chunks;
  // Empty or all-blank text leaves `end` at 0 and gives no chunks.
  if (begin >= end) return chunks;

  std::size_t chunk_start = begin;
  std::uint64_t chunk_chars = 0;
  for (std::size_t pos = begin; pos < end;) {
    pos += utf8::decode_at(text, pos).length;
    // With a limit of 3, "abcdefg" gives "abc" and "def" here, and the "g" left over is added
    // after the loop; "abcdef" leaves nothing over, so no empty chunk follows.
    if (++chunk_chars == character_limit) {
      chunks.emplace_back(text.substr(chunk_start, pos - chunk_start));
      chunk_start = pos;
      chunk_chars = 0;
    }
  }
  if (chunk_start < end) chunks.emplace_back(text.substr(chunk_start, end - chunk_start));
  return chunks;
}

}  // namespace mirldb::text
