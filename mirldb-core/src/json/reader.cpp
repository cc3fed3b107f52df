/*
 * Turns JSON text into Value trees, or hands it out piece by piece to callers that pull it, in one
 * forward pass with no backtracking. Both routes look at the next token through peek() and share
 * the scanners for literals, numbers and strings, which move pos_ over the text. Containers go
 * through enter(), which bounds the nesting by depth_; open_items_ and open_members_ hold the
 * children of containers still being read. Errors travel back as ParseResult values carrying a
 * line and column worked out from pos_. A whole-text read must end with finish(), since reading a
 * value stops right after it.
 */
#include "mirldb-core/src/json/reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "base/src/utf8.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::json {
namespace {

// The text ended where a value was due, or inside a literal or a number; the other three messages
// name the list, object or string that was left open.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence that starts at `s[0]` (a byte >= 0x80),
// or 0 when it is malformed, overlong, a surrogate or beyond U+10FFFF.
std::size_t utf8_sequence_length(const unsigned char* s, std::size_t avail) {
  // Lead bytes 0x80 to 0xC1 and above 0xF4 match no branch and give 0: they are stray continuation
  // bytes, overlong two-byte forms or beyond the last code point. The second byte has extra limits
  // after some lead bytes, so avail is tested before s[1] is read directly.
  const unsigned char c = s[0];
  auto cont = [&](std::size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 2) return 0;
    const unsigned char c1 = s[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // UTF-16 surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    const unsigned char c1 = s[1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // beyond U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The high bit of each byte of `word` that ends a run of plain string
// bytes: a quote, a backslash, a control character or a non-ASCII byte.
// Borrows only spread upward from a flagged byte, so the lowest flag is
// exact.
inline std::uint64_t string_stop_bytes(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Gives 0x80 for a zero byte: 0x00 - 0x01 borrows to 0xFF, and ~0x00 keeps its high bit. XOR
  // with a repeated character first turns each match into a zero byte, so one test serves both the
  // quote and the backslash.
  auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\')) |
         ((word - kOnes * 0x20) & ~word & kHigh) | (word & kHigh);
}

// Only quotes and backslashes are escaped; control characters and the rest go into the message as
// they stand.
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

ParseResult<Value> parse(std::string_view text) {
  // The reader may leave text after the value, so finish() is what refuses input such as `1 2`.
  Reader reader(text);
  ASSIGN_OR_RETURN(Value value, reader.read_value());
  RETURN_IF_ERROR(reader.finish());
  return value;
}

float number_to_f32(const Number& number) {
  switch (number.kind) {
    case Kind::kUnsigned:
      // Even the largest 64-bit integer, about 1.8e19, lies far inside the float range, so only
      // the double case needs a range check.
      return static_cast<float>(number.u64);
    case Kind::kNegative:
      return static_cast<float>(number.i64);
    default:
      // Beyond the float range the conversion is undefined in C++; IEEE
      // rounding sends magnitudes from FLT_MAX + half an ulp upward to
      // infinity.
      if (std::fabs(number.f64) >= 0x1.ffffffp127) {
        return number.f64 < 0 ? -std::numeric_limits<float>::infinity()
                              : std::numeric_limits<float>::infinity();
      }
      return static_cast<float>(number.f64);
  }
}

// ---- positions and errors ----

ParseError Reader::error_at(std::size_t consumed, std::string_view message) const {
  // With descriptions switched off the error is empty, which also saves the scan from the start of
  // the text below.
  if (!describe_errors_) return ParseError{};
  // peek_error asks for pos_ + 1, which at the end of the text is one too many.
  consumed = std::min(consumed, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string description(message);
  description += " at line ";
  description += std::to_string(line);
  description += " column ";
  description += std::to_string(consumed - line_start);
  return ParseError{std::move(description)};
}

// Points at the last byte already consumed; use it once the offending token has been read.
ParseError Reader::error(std::string_view message) const { return error_at(pos_, message); }

// Points at the byte at pos_, which has been looked at but not consumed.
ParseError Reader::peek_error(std::string_view message) const {
  return error_at(pos_ + 1, message);
}

// The end of the text takes precedence over the caller's message, as there is no byte left to
// point at.
ParseError Reader::eof_or(std::string_view message) const {
  if (pos_ >= text_.size()) return error_at(text_.size(), kEofValue);
  return peek_error(message);
}

std::string Reader::describe(const Number& number) {
  std::string out;
  switch (number.kind) {
    case Kind::kUnsigned:
      out = "integer `" + std::to_string(number.u64) + "`";
      break;
    case Kind::kNegative:
      out = "integer `" + std::to_string(number.i64) + "`";
      break;
    default:
      out = "floating point `";
      append_compact_f64(out, number.f64);
      out += '`';
      break;
  }
  return out;
}

// The position comes from pos_, so this must be called straight after the number was scanned,
// before anything else moves the reader.
ParseError Reader::invalid_type(const Number& found, std::string_view expected) const {
  std::string message = "invalid type: " + describe(found) + ", expected ";
  message += expected;
  return error(message);
}

ParseError Reader::invalid_value(const Number& found, std::string_view expected) const {
  std::string message = "invalid value: " + describe(found) + ", expected ";
  message += expected;
  return error(message);
}

ParseError Reader::invalid_length(std::size_t n, std::string_view expected) const {
  std::string message = "invalid length " + std::to_string(n) + ", expected ";
  message += expected;
  return error(message);
}

// Builds the error for a token of the wrong type. A scalar is scanned to its end first, so a
// syntax fault inside it is reported instead of the type mismatch, and its contents can be quoted.
// An array or object is not entered.
ParseError Reader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Token::kEnd:
      return error_at(text_.size(), kEofValue);
    case Token::kInvalid:
      return peek_error("expected value");
    case Token::kArray:
      found = "sequence";
      break;
    case Token::kObject:
      found = "map";
      break;
    case Token::kNull: {
      auto ok = expect_literal("null");
      if (!ok) return ok.error();
      found = "null";
      break;
    }
    case Token::kBool: {
      const bool value = text_[pos_] == 't';
      auto ok = expect_literal(value ? "true" : "false");
      if (!ok) return ok.error();
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::kNumber: {
      Number number;
      auto ok = scan_number(number);
      if (!ok) return ok.error();
      found = describe(number);
      break;
    }
    case Token::kString: {
      auto ok = scan_string();
      if (!ok) return ok.error();
      found = describe_string(last_string_);
      break;
    }
  }
  std::string message = "invalid type: " + found + ", expected ";
  message += expected;
  // Containers are still unread, so the error points at their opening bracket; scalars are
  // consumed, so it points at their last byte. A string can't be mistaken for a container here,
  // because its description starts with `string "`.
  if (found == "sequence" || found == "map") return peek_error(message);
  return error(message);
}

// ---- scanning ----

void Reader::skip_blanks() {
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
}

// Skips blanks but consumes no token, so calling it again gives the same answer. It judges by one
// byte only: `t` promises a boolean that expect_literal has still to check.
Token Reader::peek() {
  skip_blanks();
  if (pos_ >= text_.size()) return Token::kEnd;
  switch (text_[pos_]) {
    case 'n':
      return Token::kNull;
    case 't':
    case 'f':
      return Token::kBool;
    case '"':
      return Token::kString;
    case '[':
      return Token::kArray;
    case '{':
      return Token::kObject;
    case '-':
      return Token::kNumber;
    default:
      return is_digit(text_[pos_]) ? Token::kNumber : Token::kInvalid;
  }
}

// pos_ moves only when the whole word matches. "nul" fails as an end of text and "nux" at its
// third byte, while "nullx" passes here and is left for whatever reads the next token to refuse.
ParseResult<void> Reader::expect_literal(std::string_view word) {
  // The first byte was already matched by peek().
  for (std::size_t i = 1; i < word.size(); ++i) {
    const std::size_t at = pos_ + i;
    if (at >= text_.size()) return base::fail(error_at(text_.size(), kEofValue));
    if (text_[at] != word[i]) return base::fail(error_at(at + 1, "expected ident"));
  }
  pos_ += word.size();
  return {};
}

ParseResult<void> Reader::enter() {
  // Checked before depth_ rises and before the bracket is consumed, so depth_ can't exceed
  // kMaxNesting and the error points at the bracket. This also bounds the recursion of
  // read_value_at_depth and skip_value_at_depth.
  if (depth_ >= kMaxNesting) return base::fail(peek_error("recursion limit exceeded"));
  ++depth_;
  return {};
}

// Expects pos_ at a minus sign or a digit, as peek() has established, since the first byte is read
// without a bounds check. The grammar is checked first and pos_ set after the number; the digits
// are then converted in a second step.
ParseResult<void> Reader::scan_number(Number& number) {
  // Scans with local pointers: stores to pos_ would otherwise force the
  // compiler to reload text_ after every byte.
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* const start = begin + pos_;
  const char* p = start;
  auto fail_here = [&](const char* at, std::string_view message) {
    // pos_ is moved to the bad byte so that peek_error counts it: "1.x" fails at column 3.
    pos_ = static_cast<std::size_t>(at - begin);
    return base::fail(peek_error(message));
  };
  auto fail_eof = [&] { return base::fail(error_at(text_.size(), kEofValue)); };
  auto skip_digits = [&] {
    while (p < end && is_digit(*p)) ++p;
  };

  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end) return fail_eof();

  // Integer part: one zero, or a non-zero digit and more digits.
  const char* const int_start = p;
  if (*p == '0') {
    ++p;
    // No leading zeros: "0" and "0.5" pass, "01" fails at its second digit.
    if (p < end && is_digit(*p)) return fail_here(p, "invalid number");
  } else if (is_digit(*p)) {
    skip_digits();
  } else {
    return fail_here(p, "invalid number");
  }
  const char* const int_end = p;

  bool is_double = false;
  const char* frac_start = p;
  if (p < end && *p == '.') {
    is_double = true;
    ++p;
    if (p == end) return fail_eof();
    if (!is_digit(*p)) return fail_here(p, "invalid number");
    frac_start = p;
    skip_digits();
  }
  // Without a fraction both ends stay at int_end, so frac_digits below comes out as 0.
  const char* const frac_end = is_double ? p : frac_start;
  long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    is_double = true;
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    if (p == end) return fail_eof();
    if (!is_digit(*p)) return fail_here(p, "invalid number");
    for (; p < end && is_digit(*p); ++p) {
      // The cap of 2^40 keeps the next multiplication by ten within about 1.1e13, however many
      // exponent digits follow.
      exponent = std::min<long>(exponent * 10 + (*p - '0'), 1L << 40);  // saturates
    }
    if (exp_negative) exponent = -exponent;
  }
  pos_ = static_cast<std::size_t>(p - begin);

  number = Number{};
  if (!is_double) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (const char* q = int_start; q < int_end; ++q) {
      const unsigned digit = static_cast<unsigned>(*q - '0');
      // Tests before multiplying, as unsigned arithmetic would wrap silently. With magnitude
      // 1844674407370955161 a digit 5 gives exactly the 64-bit maximum and passes; for a digit 6
      // the limit drops to 1844674407370955160 and the number overflows.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow) {
      // "-0" is held as unsigned 0 and loses its sign; "-0.0" is a double and keeps it.
      if (!negative || magnitude == 0) {
        number.kind = Kind::kUnsigned;
        number.u64 = magnitude;
        return {};
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude <= kMinMagnitude) {
        number.kind = Kind::kNegative;
        // 2^63 has no positive int64 counterpart, so -9223372036854775808 is set directly rather
        // than by negation. One further down is held as a double.
        number.i64 = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(magnitude);
        return {};
      }
    }
    // An integer beyond both integer kinds is held as a double.
  }

  number.kind = Kind::kDouble;
  // Exact fast path: a mantissa up to 2^53 and a power of ten up to 10^22
  // are both exact doubles, so one multiplication or division rounds
  // correctly.
  const long int_digits = int_end - int_start;
  const long frac_digits = frac_end - frac_start;
  // Nineteen digits stay below 10^19, which fits in 64 bits, so building the mantissa can't
  // overflow.
  if (int_digits + frac_digits <= 19) {
    std::uint64_t mantissa = 0;
    for (const char* q = int_start; q < int_end; ++q) mantissa = mantissa * 10 + (*q - '0');
    for (const char* q = frac_start; q < frac_end; ++q) mantissa = mantissa * 10 + (*q - '0');
    // The mantissa is read as if the point were absent, and the scale makes up for it: "12.5e3"
    // gives mantissa 125 and scale 3 - 1 = 2, so 125 * 100 = 12500.
    const long scale = exponent - frac_digits;
    if (mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
      static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      double value = static_cast<double>(mantissa);
      value = scale < 0 ? value / kPow10[-scale] : value * kPow10[scale];
      number.f64 = negative ? -value : value;
      return {};
    }
  }

  double value = 0.0;
  // Slower path for long mantissas and large scales. It starts at `start`, so the minus sign is
  // included and value needs no negation afterwards.
  const auto [ptr, ec] = std::from_chars(start, p, value);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first
    // significant digit; an underflow reads as zero, as everywhere else.
    long exponent10 = exponent;
    const char* first_significant = int_start;
    while (first_significant < frac_end &&
           (*first_significant == '0' || *first_significant == '.')) {
      ++first_significant;
    }
    // "123e400" gives 400 + 3 - 1 = 402, an overflow. "0.001e-400" has its first significant digit
    // three places past int_end, giving -400 - 3 = -403, an underflow.
    if (first_significant < int_end) {
      exponent10 += static_cast<long>(int_end - first_significant) - 1;
    } else {
      exponent10 -= static_cast<long>(first_significant - int_end);  // counts the '.'
    }
    if (exponent10 > 0) return base::fail(error("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != p || !std::isfinite(value)) {
    return base::fail(error("number out of range"));
  }
  number.f64 = value;
  return {};
}

// Leaves the contents in last_string_ and pos_ after the closing quote. Without escapes
// last_string_ is a view into the text and nothing is copied; with escapes it views scratch_,
// which a later string with escapes overwrites. Callers must therefore use or copy it before
// scanning on.
ParseResult<void> Reader::scan_string() {
  // pos_ is at the opening quote.
  ++pos_;
  const std::size_t size = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t run_start = pos_;
  bool escaped = false;
  while (true) {
    // Plain printable ASCII is the common case: skip it eight bytes at a
    // time, then byte by byte.
    if constexpr (std::endian::native == std::endian::little) {
      // Loads whole words only while eight bytes remain, so it never reads past the text; the byte
      // loop below handles the tail.
      while (pos_ + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, bytes + pos_, 8);
        if (const std::uint64_t stops = string_stop_bytes(word); stops != 0) {
          // On a little-endian machine the lowest flag belongs to the earliest byte. A stop in the
          // third byte sets bit 23, and 23 >> 3 moves pos_ on by 2.
          pos_ += static_cast<std::size_t>(std::countr_zero(stops)) >> 3;
          break;
        }
        pos_ += 8;
      }
    }
    while (pos_ < size && bytes[pos_] >= 0x20 && bytes[pos_] < 0x80 && bytes[pos_] != '"' &&
           bytes[pos_] != '\\') {
      ++pos_;
    }
    if (pos_ >= size) return base::fail(error_at(size, kEofString));
    const unsigned char c = bytes[pos_];
    if (c == '"') {
      if (escaped) {
        scratch_.append(text_.data() + run_start, pos_ - run_start);
        last_string_ = scratch_;
      } else {
        last_string_ = text_.substr(run_start, pos_ - run_start);
      }
      ++pos_;
      return {};
    }
    if (c < 0x20) {
      return base::fail(
          peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(bytes + pos_, size - pos_);
      if (n == 0) return base::fail(peek_error("invalid unicode code point"));
      pos_ += n;
      // run_start stays put, so a checked multi-byte sequence is part of the same run and is
      // copied along with the ASCII around it.
      continue;
    }
    // A backslash.
    if (!escaped) {
      scratch_.clear();
      escaped = true;
    }
    // Saves the unescaped run before the backslash; the decoded character follows it, and
    // run_start is set after the escape at the end of the loop.
    scratch_.append(text_.data() + run_start, pos_ - run_start);
    ++pos_;
    if (pos_ >= size) return base::fail(error_at(size, kEofString));
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        scratch_ += '"';
        break;
      case '\\':
        scratch_ += '\\';
        break;
      case '/':
        scratch_ += '/';
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        auto read_hex4 = [&]() -> ParseResult<std::uint32_t> {
          std::uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= size) return base::fail(error_at(size, kEofString));
            const int h = hex_value(text_[pos_]);
            if (h < 0) return base::fail(peek_error("invalid escape"));
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return cp;
        };
        ASSIGN_OR_RETURN(std::uint32_t cp, read_hex4());
        // A trailing surrogate is valid only as the second half of a pair, and that half is read
        // below, not here.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return base::fail(error("lone trailing surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= size || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            // A text that stops before the second escape could show its `u` is reported as an
            // unfinished string, any other continuation as a lone surrogate.
            if (pos_ >= size || (pos_ + 1 >= size && text_[pos_] == '\\')) {
              return base::fail(error_at(size, kEofString));
            }
            return base::fail(error("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          ASSIGN_OR_RETURN(std::uint32_t low, read_hex4());
          if (low < 0xDC00 || low > 0xDFFF) {
            return base::fail(error("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        base::append_utf8(scratch_, cp);
        break;
      }
      default:
        // The bad character was already consumed, so error() points at it.
        return base::fail(error("invalid escape"));
    }
    run_start = pos_;
  }
}

// ---- the value model ----

ParseResult<Value> Reader::read_value() { return read_value_at_depth(); }

// Recurses once per nested container. On a fault it returns at once, leaving depth_ raised and the
// children read so far in open_items_ and open_members_; only a completed container restores them.
ParseResult<Value> Reader::read_value_at_depth() {
  switch (peek()) {
    case Token::kEnd:
      return base::fail(error_at(text_.size(), kEofValue));
    case Token::kInvalid:
      return base::fail(peek_error("expected value"));
    case Token::kNull:
      RETURN_IF_ERROR(expect_literal("null"));
      return Value();
    case Token::kBool: {
      const bool value = text_[pos_] == 't';
      RETURN_IF_ERROR(expect_literal(value ? "true" : "false"));
      return Value(value);
    }
    case Token::kNumber: {
      Number n;
      RETURN_IF_ERROR(scan_number(n));
      if (n.kind == Kind::kUnsigned) return Value::from_u64(n.u64);
      if (n.kind == Kind::kNegative) return Value::from_i64(n.i64);
      return Value::from_double(n.f64);
    }
    case Token::kString:
      RETURN_IF_ERROR(scan_string());
      // Copied because last_string_ may view scratch_ or the caller's text, and the Value must
      // outlive both.
      return Value(std::string(last_string_));
    case Token::kArray: {
      RETURN_IF_ERROR(enter());
      ++pos_;
      skip_blanks();
      // An empty array is settled here, since the loop below starts by requiring an element.
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        --depth_;
        return Value(Array{});
      }
      // Arrays being read share open_items_ as a stack, each owning the tail from its `first`. For
      // [1,[2,3]] the inner array starts at 1, takes 2 and 3 off again, and is then pushed as the
      // outer array's second item. An index is kept, not an iterator, because nested reads may
      // grow the vector and move its storage.
      const std::size_t first = open_items_.size();
      while (true) {
        // Moved straight out of the result: a named copy would cost one
        // more move per element.
        auto item = read_value_at_depth();
        if (!item) return base::fail(std::move(item).error());
        open_items_.push_back(std::move(item).value());
        skip_blanks();
        if (pos_ >= text_.size()) return base::fail(error_at(text_.size(), kEofList));
        const char c = text_[pos_];
        if (c == ']') {
          ++pos_;
          break;
        }
        if (c != ',') return base::fail(peek_error("expected `,` or `]`"));
        ++pos_;
        skip_blanks();
        // Caught here so the message names the comma; the next element read would otherwise report
        // only "expected value".
        if (pos_ < text_.size() && text_[pos_] == ']') {
          return base::fail(peek_error("trailing comma"));
        }
      }
      --depth_;
      Array items(std::make_move_iterator(open_items_.begin() + static_cast<std::ptrdiff_t>(first)),
                  std::make_move_iterator(open_items_.end()));
      // Drops the moved-from items, so the enclosing array finds the stack just as it left it.
      open_items_.resize(first);
      return Value(std::move(items));
    }
    case Token::kObject: {
      RETURN_IF_ERROR(enter());
      ++pos_;
      skip_blanks();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        --depth_;
        return Value(Object{});
      }
      const std::size_t first = open_members_.size();
      while (true) {
        skip_blanks();
        if (pos_ >= text_.size()) return base::fail(error_at(text_.size(), kEofObject));
        if (text_[pos_] != '"') return base::fail(peek_error("key must be a string"));
        RETURN_IF_ERROR(scan_string());
        // The key must be copied before the value is read, since strings inside the value replace
        // last_string_.
        std::string key(last_string_);
        skip_blanks();
        if (pos_ >= text_.size()) return base::fail(error_at(text_.size(), kEofObject));
        if (text_[pos_] != ':') return base::fail(peek_error("expected `:`"));
        ++pos_;
        auto item = read_value_at_depth();
        if (!item) return base::fail(std::move(item).error());
        // Members are appended in text order with no look-up, so a repeated key yields another
        // member.
        open_members_.push_back(Member{std::move(key), std::move(item).value()});
        skip_blanks();
        if (pos_ >= text_.size()) return base::fail(error_at(text_.size(), kEofObject));
        const char c = text_[pos_];
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c != ',') return base::fail(peek_error("expected `,` or `}`"));
        ++pos_;
        skip_blanks();
        if (pos_ < text_.size() && text_[pos_] == '}') {
          return base::fail(peek_error("trailing comma"));
        }
      }
      --depth_;
      Object members(
          std::make_move_iterator(open_members_.begin() + static_cast<std::ptrdiff_t>(first)),
          std::make_move_iterator(open_members_.end()));
      open_members_.resize(first);
      return Value(std::move(members));
    }
  }
  return base::fail(peek_error("expected value"));
}

ParseResult<void> Reader::skip_value() { return skip_value_at_depth(); }

// Checks the syntax through the pull interface without building a Value; numbers and strings are
// still scanned in full, so an out-of-range number or a malformed escape fails here too.
ParseResult<void> Reader::skip_value_at_depth() {
  switch (peek()) {
    case Token::kEnd:
      return base::fail(error_at(text_.size(), kEofValue));
    case Token::kInvalid:
      return base::fail(peek_error("expected value"));
    case Token::kNull:
      return expect_literal("null");
    case Token::kBool:
      return expect_literal(text_[pos_] == 't' ? "true" : "false");
    case Token::kNumber: {
      Number ignored;
      return scan_number(ignored);
    }
    case Token::kString:
      return scan_string();
    case Token::kArray: {
      RETURN_IF_ERROR(begin_array("a sequence"));
      while (true) {
        ASSIGN_OR_RETURN(bool more, next_element());
        if (!more) return {};
        RETURN_IF_ERROR(skip_value_at_depth());
      }
    }
    case Token::kObject: {
      RETURN_IF_ERROR(begin_object("a map"));
      std::string_view key;
      while (true) {
        ASSIGN_OR_RETURN(bool more, next_key(key));
        if (!more) return {};
        RETURN_IF_ERROR(skip_value_at_depth());
      }
    }
  }
  return base::fail(peek_error("expected value"));
}

// ---- the pull interface ----

ParseResult<void> Reader::read_null() {
  if (peek() != Token::kNull) return base::fail(invalid_type("null"));
  return expect_literal("null");
}

ParseResult<bool> Reader::read_bool(std::string_view expected) {
  if (peek() != Token::kBool) return base::fail(invalid_type(expected));
  const bool value = text_[pos_] == 't';
  RETURN_IF_ERROR(expect_literal(value ? "true" : "false"));
  return value;
}

ParseResult<void> Reader::read_number(std::string_view expected, Number& out) {
  if (peek() != Token::kNumber) return base::fail(invalid_type(expected));
  return scan_number(out);
}

// `out` has the lifetime of last_string_, so copy it before reading another string.
ParseResult<void> Reader::read_string(std::string_view expected, std::string_view& out) {
  if (peek() != Token::kString) return base::fail(invalid_type(expected));
  RETURN_IF_ERROR(scan_string());
  out = last_string_;
  return {};
}

ParseResult<void> Reader::begin_array(std::string_view expected) {
  if (peek() != Token::kArray) return base::fail(invalid_type(expected));
  RETURN_IF_ERROR(enter());
  ++pos_;
  // One flag per nesting level, indexed after enter() has raised depth_. A nested container sets
  // its own slot and leaves that of its parent alone.
  first_[static_cast<std::size_t>(depth_)] = true;
  return {};
}

// Call after begin_array and again after each element. True means pos_ is where an element should
// start, and the caller must read or skip exactly one value; false means the closing bracket was
// consumed and the array is done.
ParseResult<bool> Reader::next_element() {
  skip_blanks();
  if (pos_ >= text_.size()) return base::fail(error_at(text_.size(), kEofList));
  bool& first = first_[static_cast<std::size_t>(depth_)];
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  // The first element has no comma before it. Its start isn't checked here, so for "[,1]" this
  // returns true and reading the element fails.
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return base::fail(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_blanks();
  if (pos_ < text_.size() && text_[pos_] == ']') return base::fail(peek_error("trailing comma"));
  return true;
}

ParseResult<void> Reader::begin_object(std::string_view expected) {
  if (peek() != Token::kObject) return base::fail(invalid_type(expected));
  RETURN_IF_ERROR(enter());
  ++pos_;
  first_[static_cast<std::size_t>(depth_)] = true;
  return {};
}

// Works like next_element, but also consumes the key and its colon, so after true the caller must
// read or skip the value. `key` may view scratch_, so it has to be compared or copied before that
// value is read.
ParseResult<bool> Reader::next_key(std::string_view& key) {
  skip_blanks();
  if (pos_ >= text_.size()) return base::fail(error_at(text_.size(), kEofObject));
  bool& first = first_[static_cast<std::size_t>(depth_)];
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first) {
    first = false;
  } else {
    if (text_[pos_] != ',') return base::fail(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_blanks();
    if (pos_ >= text_.size()) return base::fail(error_at(text_.size(), kEofObject));
    if (text_[pos_] == '}') return base::fail(peek_error("trailing comma"));
  }
  if (text_[pos_] != '"') return base::fail(peek_error("key must be a string"));
  RETURN_IF_ERROR(scan_string());
  key = last_string_;
  skip_blanks();
  if (pos_ >= text_.size()) return base::fail(error_at(text_.size(), kEofObject));
  if (text_[pos_] != ':') return base::fail(peek_error("expected `:`"));
  ++pos_;
  return true;
}

// Only blanks may follow the top-level value; call it once that value has been read in full.
ParseResult<void> Reader::finish() {
  skip_blanks();
  if (pos_ < text_.size()) return base::fail(peek_error("trailing characters"));
  return {};
}

}  // namespace mirldb::json
