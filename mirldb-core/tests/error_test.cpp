/*
 * Checks that `CoreError::to_string()` joins the code's name, a colon, a blank and the message as
 * given, with quotes and line breaks left unescaped.
 */
#include <gtest/gtest.h>

#include "mirldb-core/src/error.h"

namespace mirldb {
namespace {

TEST(CoreError, DisplaysCodeNameColonBlankAndMessageUnchanged) {
  struct Case {
    CoreErrorCode code;
    std::string message;
    std::string text;
  };
  // The casts pin 3 to PlanStale and 4 to Unsupported, so renumbering those enumerators fails
  // here.
  const Case cases[] = {
      {CoreErrorCode::InvalidArgument, "character_limit must be positive",
       "InvalidArgument: character_limit must be positive"},
      {CoreErrorCode::NotFound, "x", "NotFound: x"},
      {CoreErrorCode::CorruptStore, "", "CorruptStore: "},
      {static_cast<CoreErrorCode>(3), "plan", "PlanStale: plan"},
      {static_cast<CoreErrorCode>(4), "a: \"b\"\nc", "Unsupported: a: \"b\"\nc"},
      {CoreErrorCode::Internal, "boom", "Internal: boom"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CoreError(c.code, c.message).to_string(), c.text);
  }
}

}  // namespace
}  // namespace mirldb
