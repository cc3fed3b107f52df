// JSON reader: one UTF-8 JSON value per text, read into the value model
// (`parse`) or pulled token by token by the record readers (`Reader`).
//
// Accepted text: one value with only blanks, tabs, line feeds and carriage
// returns around it; arrays and objects nested at most 127 levels (the guard
// that keeps the recursive descent off the end of the stack); strings of
// valid UTF-8 without raw control characters, whose escapes may not leave a
// lone surrogate; numbers in strict JSON syntax, held as unsigned 64-bit,
// negative signed 64-bit or finite double (an integer beyond both ranges
// becomes a double; a double beyond the finite range is refused).
//
// Every failure is a description followed by " at line {} column {}": lines
// count from 1, the column counts the bytes of the line up to and including
// the byte that stopped reading (0 when nothing of the line was read).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/expected.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::json {

struct ParseError {
  // Full text, such as "EOF while parsing a value at line 1 column 3".
  std::string description;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

template <typename T>
using ParseResult = base::Expected<T, ParseError>;

// Arrays and objects may nest this deep; one more level is refused.
inline constexpr int kMaxNesting = 127;

// Reads `text` as one JSON value.
ParseResult<Value> parse(std::string_view text);

// A JSON number as read: exactly one of the three kinds of the value model.
struct Number {
  Kind kind = Kind::kUnsigned;  // kUnsigned, kNegative or kDouble
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0.0;
};

// A number as a single-precision float: integers convert directly, doubles
// round once more; beyond the float range the value becomes infinite.
float number_to_f32(const Number& number);

// What the next value starts with (after white space).
enum class Token : std::uint8_t {
  kNull,
  kBool,
  kNumber,
  kString,
  kArray,
  kObject,
  kEnd,      // no more text
  kInvalid,  // a byte that cannot start a value
};

class RangeReader;  // parallel_parse.cpp

// Pull reader over one JSON text. The text must outlive the reader. Not
// thread-safe. After a failure the reader's position is unspecified: stop
// reading and report the error.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space and says what the next value starts with.
  Token peek();

  // Reads one whole value into the model.
  ParseResult<Value> read_value();
  // Reads and discards one well-formed value.
  ParseResult<void> skip_value();

  // Scalars. Each fails with "invalid type: {found}, expected {expected}"
  // when the next value is of another kind.
  ParseResult<void> read_null();
  ParseResult<bool> read_bool(std::string_view expected);
  // Results come back through out-parameters, so that the per-element path
  // of long arrays copies nothing out of an Expected.
  ParseResult<void> read_number(std::string_view expected, Number& out);
  // The view stays valid until the next call on this reader.
  ParseResult<void> read_string(std::string_view expected, std::string_view& out);

  // Containers. `begin_*` consume the opening bracket (counting one nesting
  // level) or fail with an invalid-type error naming `expected`. `next_*`
  // return false once the closing bracket has been consumed.
  ParseResult<void> begin_array(std::string_view expected);
  ParseResult<bool> next_element();
  ParseResult<void> begin_object(std::string_view expected);
  // Reads the next key and its colon; the view stays valid until the next
  // call on this reader.
  ParseResult<bool> next_key(std::string_view& key);

  // Fails with "trailing characters" unless only white space remains.
  ParseResult<void> finish();

  // Error at the current position (after the last consumed byte).
  ParseError error(std::string_view message) const;
  // "invalid type: {found}, expected {expected}" for the next value; a
  // scalar is consumed to describe it. Text that holds no value gives the
  // syntax error instead.
  ParseError invalid_type(std::string_view expected);
  // The same for a number already read.
  ParseError invalid_type(const Number& found, std::string_view expected) const;
  // "invalid value: {found}, expected {expected}" for a number already read.
  ParseError invalid_value(const Number& found, std::string_view expected) const;
  // "invalid length {n}, expected {expected}".
  ParseError invalid_length(std::size_t n, std::string_view expected) const;

  // How errors name a number: "integer `5`", "floating point `2.5`".
  static std::string describe(const Number& number);

 private:
  // Resumes reading in the middle of a text at a known nesting depth.
  friend class RangeReader;

  ParseResult<Value> read_value_at_depth();
  ParseResult<void> skip_value_at_depth();
  ParseResult<void> enter();  // one more nesting level
  ParseResult<void> scan_number(Number& number);
  ParseResult<void> scan_string();  // fills scratch_ or raw_, sets last_string_
  ParseResult<void> expect_literal(std::string_view rest);
  ParseError error_at(std::size_t consumed, std::string_view message) const;
  ParseError peek_error(std::string_view message) const;  // counts the next byte
  ParseError eof_or(std::string_view message) const;
  void skip_blanks();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // Off where a failure only needs to be detected: describing one counts
  // the lines before it.
  bool describe_errors_ = true;
  // Per open container of the pull interface: no element read yet.
  std::array<bool, kMaxNesting + 1> first_{};
  std::string scratch_;
  std::string_view last_string_;
  // Elements and members of the containers being read, innermost last: each
  // container is built at its end with exactly its size, not grown.
  std::vector<Value> open_items_;
  std::vector<Member> open_members_;
};

}  // namespace mirldb::json
