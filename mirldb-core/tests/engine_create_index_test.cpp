/*
 * Pins which option values index creation accepts, and the exact text and order of its refusals.
 * Tests pass hand-built values to a validator and message_of turns the outcome into one string, so
 * accepted and refused cases can share a table. options() supplies a set that passes, and tests
 * spoil one or two fields of a fresh copy. Where two fields are wrong at once, the expected
 * message shows which check runs first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "mirldb-core/src/engine/create_index.h"

namespace mirldb::engine {
namespace {

// Success becomes "ok". A failure also has its code checked here, so table rows need to list only
// the text; EXPECT_EQ lets the remaining rows run after a mismatch.
std::string message_of(const CoreResult<void>& result) {
  if (result) return "ok";
  EXPECT_EQ(result.error().code, CoreErrorCode::InvalidArgument);
  return result.error().message;
}

CoreIndexCreateOptions options() {
  CoreIndexCreateOptions o;
  o.index_id = o.index_key = o.client_id_hash = "docs";
  o.name = "mirldb-local";
  o.provider = "native";
  o.model = o.task = o.route_profile = o.storage_profile = "native-core";
  o.vector_dim = 8;
  o.bit_width = 4;
  return o;
}

TEST(EngineCreateIndexValidation, Shape) {
  struct Case {
    std::uint64_t dim, bits;
    const char* message;
  };
  // 65544 is 65536 + 8, a multiple of 8, so only the upper bound can refuse it. In 12/3 both
  // values are wrong and the dimension is reported.
  const Case kCases[] = {
      {0, 4, "vector_dim must be between 1 and 65536"},
      {65544, 4, "vector_dim must be between 1 and 65536"},
      {65536, 4, "ok"},
      {8, 2, "ok"},
      {12, 4, "vector_dim must be a positive multiple of 8"},
      {12, 3, "vector_dim must be a positive multiple of 8"},
      {8, 3, "bit_width must be 2 or 4"},
      {8, 0, "bit_width must be 2 or 4"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(message_of(validate_index_shape(c.dim, c.bits)), c.message) << c.dim << "/" << c.bits;
  }
}

TEST(EngineCreateIndexValidation, AnnOptions) {
  struct Case {
    CoreAnnOptions ann;
    const char* message;
  };
  // The upper-case row has valid numbers, which leaves the spelling as the sole reason for
  // refusal. With both numbers 0, clusters is reported before nprobe.
  const Case kCases[] = {
      {{"cluster", std::nullopt, std::nullopt}, "ok"},
      {{"CLUSTER", 4, 2}, "unsupported ann algorithm: CLUSTER (expected cluster)"},
      {{"cluster", 0, 0}, "ann.clusters must be positive"},
      {{"cluster", 16, 0}, "ann.nprobe must be positive"},
  };
  for (const Case& c : kCases) EXPECT_EQ(message_of(validate_ann_options(c.ann)), c.message);
}

TEST(EngineCreateIndexValidation, RescoreOptions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    CoreRescoreOptions rescore;
    const char* message;
  };
  // NaN needs its own row because `nan < 1.0` is false: a plain lower-bound test would let it
  // through. Infinity passes such a test too.
  const Case kCases[] = {
      {{"original", std::nullopt, std::nullopt}, "ok"},
      {{"original", "int8", 1.0f}, "ok"},
      {{"exact", std::nullopt, std::nullopt},
       "unsupported rescore mode: exact (expected original)"},
      {{"original", "FLOAT16", std::nullopt},
       "unsupported rescore dtype: FLOAT16 (expected float16, float32, or int8)"},
      {{"original", std::nullopt, 0.5f}, "rescore.oversample must be finite and at least 1.0"},
      {{"original", std::nullopt, nan}, "rescore.oversample must be finite and at least 1.0"},
      {{"original", std::nullopt, inf}, "rescore.oversample must be finite and at least 1.0"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(message_of(validate_rescore_options(c.rescore)), c.message);
}

TEST(EngineCreateIndexValidation, RequiredStringsInFieldOrder) {
  auto blank_name = options();
  blank_name.name = " \t ";
  EXPECT_EQ(message_of(validate_create_options(blank_name)), "name is required");
  // Two blank fields now, and the name is still the one reported.
  blank_name.model = "";
  EXPECT_EQ(message_of(validate_create_options(blank_name)), "name is required");
  auto blank_key = options();
  // This blank is outside ASCII, so a check for spaces and tabs alone would accept it.
  blank_key.index_key = "\u3000";  // ideographic space
  blank_key.storage_profile = "";
  EXPECT_EQ(message_of(validate_create_options(blank_key)), "index_key is required");
  auto padded = options();
  padded.name = "  spaced  ";
  EXPECT_EQ(message_of(validate_create_options(padded)), "ok");
  auto bad_ann = options();
  // Both option groups are invalid; the ann message wins over the rescore one.
  bad_ann.ann = CoreAnnOptions{"cluster", 0, std::nullopt};
  bad_ann.rescore = CoreRescoreOptions{"other", std::nullopt, std::nullopt};
  EXPECT_EQ(message_of(validate_create_options(bad_ann)), "ann.clusters must be positive");
}

TEST(EngineCreateIndexValidation, KeysThatWouldLeaveTheStoreDirectory) {
  const char* kUnsafe[] = {"..", ".", "../x", "a/b", "/abs", "a\\b"};
  for (const char* key : kUnsafe) {
    auto o = options();
    o.index_key = key;
    EXPECT_EQ(message_of(validate_create_options(o)),
              "index_key must not contain path separators or NUL, nor be \".\" or \"..\"")
        << key;
    // Starts from fresh options so that index_id is the only bad field.
    o = options();
    o.index_id = key;
    EXPECT_EQ(message_of(validate_create_options(o)),
              "index_id must not contain path separators or NUL, nor be \".\" or \"..\"")
        << key;
  }
  auto nul = options();
  // The explicit length keeps the NUL; built from the bare literal, the string would stop at "a"
  // and be a valid key.
  nul.index_key = std::string("a\0b", 3);
  EXPECT_NE(message_of(validate_create_options(nul)), "ok");
  // Dots are refused only when they make up the whole name as "." or "..", not inside a longer
  // one.
  const char* kSafe[] = {"a..b", "...", ".hidden", "docs v2", "día"};
  for (const char* key : kSafe) {
    auto o = options();
    o.index_key = key;
    EXPECT_EQ(message_of(validate_create_options(o)), "ok") << key;
  }
}

}  // namespace
}  // namespace mirldb::engine
