#include "mirldb-core/src/json/equal.h"

#include <gtest/gtest.h>

#include <string>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::json {
namespace {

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
  const Value value = parsed(R"({"b":[{"z":1,"y":2}],"a":1,"b":[{"d":3,"c":4}]})");
  const Value sorted = sorted_copy(value);
  EXPECT_EQ(write_compact(sorted), write_compact(value));
  EXPECT_EQ(write_compact(sorted), R"({"a":1,"b":[{"c":4,"d":3}]})");
  ASSERT_TRUE(sorted.is_object());
  EXPECT_EQ(sorted.as_object().size(), 2u);
}

}  // namespace
}  // namespace mirldb::json
