/*
 * Checks three JSON helpers: comparison by content, a key-sorted copy, and building an object from
 * members without copying their contents. Texts are parsed into values first, so the comparisons
 * see number kinds and repeated keys and not the spelling. deep_equal and sorted_copy are run on
 * the same pairs, as both have to agree on which member of a repeated key counts.
 */
#include "mirldb-core/src/json/equal.h"

#include <gtest/gtest.h>

#include <string>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::json {
namespace {

// A bad literal is recorded as a failure and yields a default value, so the remaining cases still
// run.
Value parsed(const std::string& text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Value();
}

TEST(JsonDeepEqual, ContentNotText) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // An integer and a double differ even at the same value, as 1 and 1.0 do, and an absent member
  // is not the same as a null one.
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.00", true},
      {"-1", "-1.0", false},
      {"0", "-0", true},
      {"null", "{}", false},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"A\"", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {R"({"a":1,"b":{"x":[1],"y":2}})", R"({"b":{"y":2,"x":[1]},"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":{"x":1}})", R"({"a":{"x":1.0}})", false},
      // A repeated key counts with its last value, as the compact text keeps it.
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"({"a":1,"a":2})", R"({"a":1})", false},
      {"true", "1", false},
  };
  for (const Case& c : cases) {
    const Value a = parsed(c.a);
    const Value b = parsed(c.b);
    EXPECT_EQ(deep_equal(a, b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(deep_equal(b, a), c.equal) << c.b << " vs " << c.a;
    // The sorted copies agree with deep equality under plain ==.
    EXPECT_EQ(sorted_copy(a) == sorted_copy(b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(JsonDeepEqual, SortedCopyKeepsWhatTheCompactTextSays) {
  // The second b replaces the first, and sorting reaches the object inside the array, so c comes
  // before d.
  const Value value = parsed(R"({"b":[{"z":1,"y":2}],"a":1,"b":[{"d":3,"c":4}]})");
  const Value sorted = sorted_copy(value);
  EXPECT_EQ(write_compact(sorted), write_compact(value));
  EXPECT_EQ(write_compact(sorted), R"({"a":1,"b":[{"c":4,"d":3}]})");
  ASSERT_TRUE(sorted.is_object());
  EXPECT_EQ(sorted.as_object().size(), 2u);
}

// The members keep their order, a repeated key included, and their contents
// move in: the buffers are the ones handed over, not copies.
TEST(JsonObjectOf, MovesMembersInInOrder) {
  Array items(1000, Value(std::uint64_t{7}));
  // At 100 characters the text lies on the heap; a very short one may be stored inside the string
  // object, and its address would change on a move.
  std::string text(100, 'x');
  const Value* items_buffer = items.data();
  const char* text_buffer = text.data();
  const Object object = object_of(Member{"b", Value(std::move(items))},
                                  Member{"a", Value(std::move(text))},
                                  Member{"b", Value(true)});
  ASSERT_EQ(object.size(), 3u);
  EXPECT_EQ(object[0].key, "b");
  EXPECT_EQ(object[1].key, "a");
  EXPECT_EQ(object[2].key, "b");
  EXPECT_EQ(object[0].value.as_array().data(), items_buffer);
  EXPECT_EQ(object[1].value.as_string().data(), text_buffer);
  EXPECT_EQ(Value(object_of()), Value(Object{}));
}

}  // namespace
}  // namespace mirldb::json
