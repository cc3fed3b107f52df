/*
 * Turns a Value tree into JSON text through a single recursive walk, append_value, that takes
 * everything specific to the compact or canonical form from a Layout of separators and function
 * pointers. Floats are first reduced to their shortest digits and a decimal exponent, then laid
 * out by shared code whose bounds and exponent style come from the caller. Objects are written in
 * key order, sorted through pointers so that the tree itself is never changed. Long containers are
 * written as separate pieces in parallel. The write_ functions collect such pieces in a Parts list
 * and join them once, while the append_ functions keep everything in the caller's string.
 */
#include "mirldb-core/src/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/src/pool.h"

namespace mirldb::json {
namespace {

// Shortest round-trip digits of a finite non-zero value: the magnitude is
// d[0].d[1]...d[n-1] x 10^exponent.
struct Digits {
  // Not null-terminated: only the first n characters are set. A double needs at most 17 digits.
  char d[32];
  int n = 0;
  int exponent = 0;
};

// Takes the digits out of the text of std::to_chars and drops the point: 1500.0 is printed as
// "1.5e+03", giving d = "15", n = 2, exponent = 3. The sign is lost through fabs, so the caller
// must write it.
template <typename F>
Digits shortest_digits(F value) {
  char buf[64];
  // The scientific form with no precision is the shortest that round-trips.
  const auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(value),
                                    std::chars_format::scientific);
  Digits digits;
  const char* p = buf;
  const char* end = result.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') digits.d[digits.n++] = *p;
    ++p;
  }
  while (digits.n > 1 && digits.d[digits.n - 1] == '0') --digits.n;
  if (p < end) {
    ++p;  // 'e'
    // std::from_chars accepts a minus sign but no plus, so the plus has to be stepped over or the
    // exponent would stay 0.
    if (*p == '+') ++p;
    std::from_chars(p, end, digits.exponent);
  }
  return digits;
}

// The two ways to write a one-digit exponent: 1.5e-7 is bare, 1.5e-07 has two digits. Longer
// exponents look the same in both.
enum class ExponentStyle { kBare, kTwoDigits };

// Lays out the digits positionally when lo <= E <= hi, else in scientific form.
void append_layout(std::string& out, bool negative, const Digits& g, int lo, int hi,
                   ExponentStyle style) {
  if (negative) out += '-';
  const int e = g.exponent;
  if (e >= lo && e <= hi) {
    // The first digit stands at place -e after the point, so -e - 1 zeros go before it: digits
    // "15" with e = -4 give 0.00015.
    if (e < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(g.d, static_cast<std::size_t>(g.n));
    } else if (e + 1 < g.n) {
      // The point falls inside the digits, after the first e + 1 of them: "125" with e = 1 gives
      // 12.5.
      out.append(g.d, static_cast<std::size_t>(e + 1));
      out += '.';
      out.append(g.d + e + 1, static_cast<std::size_t>(g.n - e - 1));
    } else {
      // All digits lie before the point, and zeros fill up to the units place: "15" with e = 3
      // gives 1500.0. The closing ".0" keeps the number a double when it is read back, not an
      // integer.
      out.append(g.d, static_cast<std::size_t>(g.n));
      out.append(static_cast<std::size_t>(e + 1 - g.n), '0');
      out += ".0";
    }
    return;
  }
  out += g.d[0];
  if (g.n > 1) {
    out += '.';
    out.append(g.d + 1, static_cast<std::size_t>(g.n - 1));
  }
  out += 'e';
  out += e < 0 ? '-' : '+';
  const int magnitude = std::abs(e);
  if (style == ExponentStyle::kTwoDigits && magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

template <typename F>
void append_float(std::string& out, F value, int lo, int hi, ExponentStyle style) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    // Negative zero compares equal to 0, so only signbit can tell the two apart.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  append_layout(out, std::signbit(value), shortest_digits(value), lo, hi, style);
}

void append_u64(std::string& out, std::uint64_t n) {
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room here.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

void append_i64(std::string& out, std::int64_t n) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// The short escape of a byte, or 0 when it has none.
char short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

// Decodes one UTF-8 sequence at s[0] (a byte >= 0x80). Returns the code
// point and its length, or U+FFFD and 1 for a malformed byte.
std::uint32_t decode_utf8(const unsigned char* s, std::size_t avail, std::size_t& length) {
  const unsigned char c = s[0];
  // Checks the bound before it reads, so a sequence cut off at the end of the text counts as
  // malformed and nothing past avail is touched.
  auto cont = [&](std::size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  length = 1;
  // Starting at 0xC2 leaves out 0xC0 and 0xC1, which could only begin overlong forms of ASCII
  // characters.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    length = 2;
    return ((c & 0x1Fu) << 6) | (s[1] & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    const std::uint32_t cp = ((c & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    // Refuses overlong forms and encoded surrogates. E2 82 AC passes as 0x20AC.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      length = 3;
      return cp;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const std::uint32_t cp = ((c & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) |
                             ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      length = 4;
      return cp;
    }
  }
  // The length is still 1 here, so decoding resumes at the very next byte: E2 82 followed by "A"
  // yields U+FFFD twice and then a plain "A".
  return 0xFFFD;
}

// Equal neighbours count as a failure too, so an object with a repeated key always takes the
// sorting path, where duplicates are dropped.
bool strictly_ascending(const Object& members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].key < members[i].key)) return false;
  }
  return true;
}

// The members in ascending key order, the last of a repeated key winning:
// none when they are written in that order already.
std::vector<const Member*> members_out_of_order(const Object& members) {
  // An empty result cannot be mistaken for an empty object that needed sorting, because an object
  // that fails this test has at least two members and leaves at least one after sorting.
  if (strictly_ascending(members)) return {};
  return members_in_key_order(members);
}

}  // namespace

// The result points into members, so it is valid only while that object lives and is not modified.
std::vector<const Member*> members_in_key_order(const Object& members) {
  std::vector<const Member*> order;
  order.reserve(members.size());
  for (const Member& m : members) order.push_back(&m);
  // The sort must be stable: it keeps equal keys in document order, so the last of each run is the
  // last one given. Keys b:1, a:2, b:3 sort to a:2, b:1, b:3, and the loop below keeps a:2, b:3.
  std::stable_sort(order.begin(), order.end(),
                   [](const Member* a, const Member* b) { return a->key < b->key; });
  std::vector<const Member*> unique;
  unique.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    unique.push_back(order[i]);
  }
  return unique;
}

// ---- compact ----

void append_compact_f32(std::string& out, float value) {
  // Passing the float itself, not widened to double, gives the shortest digits for single
  // precision: 0.1f is written as 0.1.
  append_float(out, value, -6, 12, ExponentStyle::kBare);
}

void append_compact_f64(std::string& out, double value) {
  append_float(out, value, -5, 15, ExponentStyle::kBare);
}

void append_compact_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain bytes are copied in whole runs; a run ends at each byte that needs an escape and the
    // next begins just after it.
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    if (const char e = short_escape(c)) {
      out += '\\';
      out += e;
    } else {
      append_u_escape(out, c);
    }
  }
  out.append(text.data() + run_start, size - run_start);
  out += '"';
}

namespace {

// What sets the two writers apart; the walk over a value is shared.
struct Layout {
  std::string_view item_separator;
  std::string_view key_separator;
  void (*append_double)(std::string&, double);
  void (*append_string)(std::string&, std::string_view);
};

// Text already written ahead of `out`, in order, when the writer may keep
// parts apart: a long container's pieces go there whole, so that the text is
// joined once, at the end, and not grown and copied piece by piece.
using Parts = std::vector<std::string>;

void append_value(std::string& out, const Value& value, const Layout& layout, Parts* parts);

// Items [0, count) of a container, `write(text, i, parts)` writing item i. A
// long container is written in pieces side by side, the same text, without
// one thread walking a whole large state.
template <typename Write>
void append_items(std::string& out, std::size_t count, const Layout& layout, Parts* parts,
                  const Write& write) {
  // Containers below 32768 items are written directly into out. At 40000 items there are three
  // pieces: 0 to 16383, 16384 to 32767, and 32768 to 39999.
  constexpr std::size_t kPieceItems = 16384;
  if (count < 2 * kPieceItems) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += layout.item_separator;
      write(out, i, parts);
    }
    return;
  }
  Parts pieces((count + kPieceItems - 1) / kPieceItems);
  base::pool::parallel_for(pieces.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t piece = begin; piece < end; ++piece) {
      std::string& text = pieces[piece];
      const std::size_t last = std::min(count, (piece + 1) * kPieceItems);
      for (std::size_t i = piece * kPieceItems; i < last; ++i) {
        // The index counts over the whole container, so every piece but the first begins with a
        // separator and the pieces can be joined with nothing between them.
        if (i > 0) text += layout.item_separator;
        // Nested containers get no Parts list: pieces may be written at the same time, and their
        // text has to stay inside their own piece to keep its place.
        write(text, i, nullptr);
      }
    }
  });
  if (parts != nullptr) {
    // What out holds so far comes before the pieces, so it must be pushed first. From here on, out
    // collects only the text that follows them.
    parts->push_back(std::move(out));
    // A moved-from string has unspecified contents, so it is emptied before more text is appended.
    out.clear();
    for (std::string& text : pieces) parts->push_back(std::move(text));
    return;
  }
  std::size_t total = out.size();
  for (const std::string& text : pieces) total += text.size();
  out.reserve(total);
  for (std::string& text : pieces) {
    out += text;
    // Frees each piece as soon as it is copied, so the pieces and the joined text are not all held
    // in full at once.
    std::string().swap(text);
  }
}

void append_value(std::string& out, const Value& value, const Layout& layout, Parts* parts) {
  switch (value.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += value.as_bool() ? "true" : "false";
      return;
    case Kind::kUnsigned:
      append_u64(out, value.as_u64());
      return;
    case Kind::kNegative:
      append_i64(out, value.as_negative());
      return;
    case Kind::kDouble:
      layout.append_double(out, value.as_double());
      return;
    case Kind::kString:
      layout.append_string(out, value.as_string());
      return;
    case Kind::kArray: {
      const Array& items = value.as_array();
      out += '[';
      append_items(out, items.size(), layout, parts,
                   [&](std::string& text, std::size_t i, Parts* item_parts) {
                     append_value(text, items[i], layout, item_parts);
                   });
      out += ']';
      return;
    }
    case Kind::kObject: {
      const Object& members = value.as_object();
      // An empty list means the members can be written as they stand, which spares documents
      // already in key order the pointer list and the sort.
      const std::vector<const Member*> sorted = members_out_of_order(members);
      const std::size_t count = sorted.empty() ? members.size() : sorted.size();
      out += '{';
      append_items(out, count, layout, parts,
                   [&](std::string& text, std::size_t i, Parts* item_parts) {
                     const Member& m = sorted.empty() ? members[i] : *sorted[i];
                     layout.append_string(text, m.key);
                     text += layout.key_separator;
                     append_value(text, m.value, layout, item_parts);
                   });
      out += '}';
      return;
    }
  }
}

// The whole text of `value`, its parts joined once.
std::string write_whole(const Value& value, const Layout& layout) {
  Parts parts;
  std::string out;
  append_value(out, value, layout, &parts);
  // No container was long enough to be split, so out already holds the whole text and is returned
  // without a copy.
  if (parts.empty()) return out;
  std::size_t total = out.size();
  for (const std::string& part : parts) total += part.size();
  std::string whole;
  whole.reserve(total);
  for (std::string& part : parts) {
    whole += part;
    std::string().swap(part);
  }
  whole += out;
  return whole;
}

constexpr Layout kCompact{",", ":", append_compact_f64, append_compact_string};
constexpr Layout kCanonical{", ", ": ", append_canonical_f64, append_json_string_ascii};

}  // namespace

void append_compact(std::string& out, const Value& value) {
  // Without a Parts list, text the caller already has in out stays there and the new text follows
  // it.
  append_value(out, value, kCompact, nullptr);
}

std::string write_compact(const Value& value) { return write_whole(value, kCompact); }

// ---- canonical ----

void append_canonical_f64(std::string& out, double value) {
  append_float(out, value, -4, 15, ExponentStyle::kTwoDigits);
}

void append_json_string_ascii(std::string& out, std::string_view text) {
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + run_start, i - run_start);
    if (c < 0x80) {
      if (const char e = short_escape(c)) {
        out += '\\';
        out += e;
      } else {
        append_u_escape(out, c);
      }
      ++i;
    } else {
      std::size_t length = 1;
      const std::uint32_t cp = decode_utf8(s + i, size - i, length);
      if (cp >= 0x10000) {
        const std::uint32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      i += length;
    }
    // The escaped bytes, all of a multi-byte sequence included, are left out of the next run.
    run_start = i;
  }
  out.append(text.data() + run_start, size - run_start);
  out += '"';
}

std::string encode_json_string_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string_ascii(out, text);
  return out;
}

void append_canonical(std::string& out, const Value& value) {
  append_value(out, value, kCanonical, nullptr);
}

std::string write_canonical(const Value& value) { return write_whole(value, kCanonical); }

}  // namespace mirldb::json
