/*
 * Checks the error values of cloud sync through their kind and display text, then the quoting
 * those texts rely on. The last two tables feed parsed JSON to body_generation, which reads a
 * commit body's generation, and to json_values_equal, which compares two documents. The tests
 * share no state: each walks a table of literal inputs or builds its values in place.
 */
#include "mirldb-cloud-core/src/error.h"

#include <gtest/gtest.h>

#include "mirldb-cloud-core/src/artifact_store.h"
#include "mirldb-core/src/json/reader.h"

namespace mirldb::cloud {
namespace {

TEST(ArtifactStoreErrorTest, DisplayTexts) {
  struct Case {
    ArtifactStoreError error;
    ArtifactStoreErrorKind kind;
    std::string text;
  };
  // The kind column also guards declaration order: kind() casts the variant index to the enum, so
  // the alternatives in Data and the enumerators must stay in the same sequence. Swapping two of
  // either would make a row here report the wrong kind.
  const Case cases[] = {
      {ArtifactStoreError::not_found("g3.json"), ArtifactStoreErrorKind::NotFound,
       "artifact \"g3.json\" not found"},
      {ArtifactStoreError::pointer_conflict("k", 4, 5), ArtifactStoreErrorKind::PointerConflict,
       "pointer \"k\" compare-and-swap failed: expected generation Some(4), found Some(5)"},
      {ArtifactStoreError::pointer_conflict("k", std::nullopt, 5),
       ArtifactStoreErrorKind::PointerConflict,
       "pointer \"k\" compare-and-swap failed: expected generation None, found Some(5)"},
      {ArtifactStoreError::integrity("bad"), ArtifactStoreErrorKind::Integrity, "bad"},
      {ArtifactStoreError::core(CoreError::corrupt_store("commit manifest failed body checksum")),
       ArtifactStoreErrorKind::Core, "CorruptStore: commit manifest failed body checksum"},
      {ArtifactStoreError::sync_refused("diverged", "pull first"),
       ArtifactStoreErrorKind::SyncRefused,
       "sync refused: local and remote are diverged; pull first"},
      {ArtifactStoreError::pending_wal(3, "checkpoint first"), ArtifactStoreErrorKind::PendingWal,
       "the destination database holds 3 uncheckpointed WAL operation(s); checkpoint first"},
      {ArtifactStoreError::other("no"), ArtifactStoreErrorKind::Other, "no"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(ArtifactStoreErrorTest, IoErrorsWrappingAClientErrorBecomeOther) {
  const ArtifactStoreError disk = ArtifactStoreError::io(IoError::from_errno(ENOSPC));
  EXPECT_EQ(disk.kind(), ArtifactStoreErrorKind::Io);
  EXPECT_EQ(disk.as_io().code, std::errc::no_space_on_device);
  // from_client marks the error as a client one, and io() then keeps only its text under Other.
  // The IoError itself is gone at that point, so as_io() would throw on this value.
  const ArtifactStoreError client =
      ArtifactStoreError::io(IoError::from_client("service error: SlowDown"));
  EXPECT_EQ(client.kind(), ArtifactStoreErrorKind::Other);
  EXPECT_EQ(client.to_string(), "service error: SlowDown");
}

// Bytes from 0x80 up pass through when they form valid UTF-8, as in the second last row, while a
// lone 0xff becomes the three bytes of U+FFFD. 0x7f counts as a control character.
TEST(QuoteTextTest, EscapesQuotesBackslashesAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\n", "\"t\\tn\\n\""},
      {std::string("x\x01y\x1b", 4), "\"x\\u{1}y\\u{1b}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(quote_text(input), expected);
}

// The spelling of a number decides: 7.0 is refused although its value is whole. A body that is an
// array or a bare number gives no generation rather than an error.
TEST(BodyGenerationTest, OnlyNonNegativeIntegers) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {R"({"generation": 7})", 7},
      {R"({"generation": 0})", 0},
      {R"({"generation": -1})", std::nullopt},
      {R"({"generation": 7.0})", std::nullopt},
      {R"({"generation": "7"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([7])", std::nullopt},
      {R"(7)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(body_generation(*value), expected) << text;
  }
}

// With a repeated key the last value wins, so `{"a": 1, "a": 2}` equals `{"a": 2}`.
TEST(JsonValuesEqualTest, KeyOrderIgnoredNumberKindsKept) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {R"({"a": 1, "b": [1, {"c": null}]})", R"({"b": [1, {"c": null}], "a": 1})", true},
      {R"({"a": 1})", R"({"a": 1.0})", false},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"([1, 2])", R"([2, 1])", false},
      {R"({"a": 1, "a": 2})", R"({"a": 2})", true},
      {R"(-3)", R"(-3)", true},
      {R"("x")", R"("y")", false},
  };
  for (const auto& [a, b, equal] : cases) {
    EXPECT_EQ(json_values_equal(*json::parse(a), *json::parse(b)), equal) << a << " vs " << b;
  }
}

}  // namespace
}  // namespace mirldb::cloud
