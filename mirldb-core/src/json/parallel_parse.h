// Reading and freeing large JSON texts on the worker pool.
//
// A large text whose top level is an object or an array of a few large
// containers (a state snapshot) is cut into byte ranges read side by side.
// Each range after the first starts at a guessed element boundary inside one
// of those containers (nesting depth 2); a guess is trusted only when the
// range before it, read from a trusted start, stopped exactly there, and a
// range whose guess was wrong is read again from where its predecessor
// stopped. Any syntax fault sends the whole text through `parse`, so that
// errors are exactly the sequential ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::json {

// The same result as `parse(text)` for every text: an equal value (member
// order and repeated keys kept, the same number kinds) or the same error.
// Small texts go straight to `parse`.
ParseResult<Value> parse_parallel(std::string_view text);

// Top-level array members whose elements a reader has no use for: they are
// checked as fully as any other text, and counted, but not kept.
struct CountedMembers {
  // Keys of the members to count (of a text whose top level is an object).
  std::vector<std::string_view> keys;
  // After a successful read: one entry per top-level member with one of
  // those keys whose value is an array, in the text's order. The member
  // holds an empty array in the value read.
  struct Count {
    std::string key;
    std::size_t elements = 0;
  };
  std::vector<Count> counts;
};

// As parse_parallel, with the members `counted` names counted, not kept: the
// value is parse(text)'s with those arrays emptied, and a text parse refuses
// gets parse's error.
ParseResult<Value> parse_parallel(std::string_view text, CountedMembers& counted);

// As parse_parallel, cut into `ranges` byte ranges whatever the text's size
// (tests reach the range boundaries with small texts through it).
ParseResult<Value> parse_in_ranges(std::string_view text, std::size_t ranges);
ParseResult<Value> parse_in_ranges(std::string_view text, std::size_t ranges,
                                   CountedMembers& counted);

// How a read in ranges went: the ranges read side by side, those read again
// from where the range before them stopped (their guessed start was wrong),
// and whether the whole text went through `parse` instead.
struct RangeReads {
  std::size_t ranges = 0;
  std::size_t read_again = 0;
  bool sequential = false;
};
ParseResult<Value> parse_in_ranges(std::string_view text, std::size_t ranges, RangeReads& reads);

// Frees a value; the elements of its large containers (at the top level and
// one level down) are freed side by side.
void destroy_in_parallel(Value&& value);

}  // namespace mirldb::json
