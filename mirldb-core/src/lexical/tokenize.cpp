#include "mirldb-core/src/lexical/tokenize.h"

#include "mirldb-core/src/text/utf8.h"

namespace mirldb::lexical {
namespace {

// Stands for every lowered character that can be neither in a token nor a
// joiner; how many of them follow each other makes no difference.
constexpr char kSeparator = ' ';

bool is_token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_joiner(char c) { return c == '-' || c == '.' || c == '/'; }

// The lowered text reduced to what tokenizing can see. Only ASCII reaches a
// token, and under the full Unicode lower-case mapping exactly two non-ASCII
// characters lower to something holding ASCII: U+212A KELVIN SIGN to "k", and
// U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE to "i" and U+0307, a
// separator. Every other non-ASCII character lowers to non-ASCII only,
// context-dependent rules included.
std::string lowered_ascii_view(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size() + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    const text::utf8::DecodedChar c = text::utf8::decode_at(text, pos);
    pos += c.length;
    if (c.code_point < 0x80) {
      char ascii = static_cast<char>(c.code_point);
      if (ascii >= 'A' && ascii <= 'Z') ascii = static_cast<char>(ascii - 'A' + 'a');
      lowered.push_back(ascii);
    } else if (c.code_point == 0x212A) {
      lowered.push_back('k');
    } else if (c.code_point == 0x0130) {
      lowered.push_back('i');
      lowered.push_back(kSeparator);
    } else {
      lowered.push_back(kSeparator);
    }
  }
  return lowered;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  if (text.empty()) return tokens;

  const std::string lowered = lowered_ascii_view(text);
  // A token is lowered[start, pos); every accepted character extends it, so
  // it is copied out once, when it ends.
  std::size_t start = 0;
  std::size_t length = 0;
  const auto end_token = [&] {
    if (length > 0) tokens.emplace_back(lowered, start, length);
    length = 0;
  };
  for (std::size_t pos = 0; pos < lowered.size(); ++pos) {
    const char c = lowered[pos];
    if (is_token_char(c)) {
      if (length == 0) start = pos;
      ++length;
    } else if (is_joiner(c) && length > 0 && pos + 1 < lowered.size() &&
               is_token_char(lowered[pos + 1])) {
      ++length;
    } else {
      end_token();
    }
  }
  end_token();
  return tokens;
}

}  // namespace mirldb::lexical
