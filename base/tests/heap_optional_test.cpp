/*
 * Checks that a HeapOptional compares by the value it holds, converts from plain and optional
 * values, and gives each copy storage of its own.
 */
#include "base/src/heap_optional.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Box = base::HeapOptional<std::string>;

TEST(HeapOptional, BehavesAsAnOptionalValue) {
  const Box empty;
  // An empty optional must convert to an empty box, not to one holding an empty string.
  const Box from_nullopt = std::optional<std::string>();
  const Box held = std::string("a");
  const Box from_optional = std::optional<std::string>("a");
  EXPECT_FALSE(empty.has_value());
  EXPECT_FALSE(from_nullopt);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held, "a");
  // Equality is by value, never by address.
  EXPECT_EQ(held, from_optional);
  EXPECT_EQ(empty, from_nullopt);
  EXPECT_NE(held, empty);
  EXPECT_NE(held, Box(std::string("b")));
}

TEST(HeapOptional, CopiesOwnTheirValue) {
  Box original = std::string("a");
  Box copy = original;
  // If the two shared storage, original would now read "ab" as well.
  copy->append("b");
  EXPECT_EQ(*original, "a");
  EXPECT_EQ(*copy, "ab");
  copy = original;  // assignment copies too
  EXPECT_EQ(copy, original);
  original.reset();
  EXPECT_EQ(*copy, "a");
  Box moved = std::move(copy);
  EXPECT_EQ(*moved, "a");
}

}  // namespace
