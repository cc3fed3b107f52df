/*
 * Exercises the sidecar through its public functions on scratch directories, comparing the file's
 * exact bytes, the values read back and the errors returned. One shared sample state is the
 * starting point, and most tests alter a copy of it or edit the text written from it. Damaged
 * content, unusable paths and failed file operations are kept in separate tests because they must
 * end differently: as corrupt, as an error, or with a whole record still in place.
 */
#include "mirldb-cloud-core/src/sync_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/src/file_io.h"
#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/tests/cloud_test_support.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::cloud {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

// The text and lexical ids stay absent, so the written form shows both as null.
SyncState docs_state() {
  SyncState state;
  state.index_key = "docs";
  state.remote = "/srv/r";
  state.base.snapshot_id = "snap";
  state.base.logical_id = "logic";
  state.base.generation = 3;
  state.updated_unix = 1700000000;
  return state;
}

// The expected text is spelled out by hand, so a change in indentation, member order or the final
// newline fails here.
TEST(SyncStateTest, WritesTheExactPrettyFormWithChecksumOverCompactPayload) {
  ScratchDir dir;
  ASSERT_TRUE(write_sync_state(dir.path(), docs_state()));
  const std::string compact = json::write_compact(payload_json(docs_state()));
  // "base" comes first and "lexical_id" follows "generation" although the payload is built in
  // another order, which shows that names are sorted.
  EXPECT_TRUE(compact.starts_with(R"({"base":{"generation":3,"lexical_id":null)")) << compact;
  const std::string expected =
      "{\n"
      "  \"base\": {\n"
      "    \"generation\": 3,\n"
      "    \"lexical_id\": null,\n"
      "    \"logical_id\": \"logic\",\n"
      "    \"snapshot_id\": \"snap\",\n"
      "    \"text_id\": null\n"
      "  },\n"
      "  \"index_key\": \"docs\",\n"
      "  \"remote\": \"/srv/r\",\n"
      "  \"schema_version\": 1,\n"
      "  \"sha256\": \"" + sha256_hex(compact) + "\",\n"
      "  \"updated_unix\": 1700000000\n"
      "}";
  EXPECT_EQ(read_file(dir / "docs.fennimar"), expected);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "docs.fennimar").c_str(), &st), 0);
  // The mask covers the permission bits of group and others. The mode of the temporary file
  // survives the rename, so none of them may be set.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // Only the sidecar remains: the temporary file went by rename.
  EXPECT_EQ(testing::tree(dir.path()).size(), 1u);

  auto read = read_sync_state(dir.path(), "docs");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->corrupt);
  EXPECT_EQ(read->state, docs_state());
}

TEST(SyncStateTest, RoundTripsIdsAndEscapes) {
  ScratchDir dir;
  SyncState state = docs_state();
  // A quote, a backslash, a newline, a control character and a two-byte UTF-8 letter must survive
  // both the file and the checksum.
  state.remote = "s3://b/p\"q\\\n\x01\xC3\xA9";
  state.base.text_id = "t";
  state.base.lexical_id = "l";
  // The largest 64-bit value would lose digits if it passed through a double on the way.
  state.base.generation = UINT64_MAX;
  ASSERT_TRUE(write_sync_state(dir.path(), state));
  EXPECT_TRUE(fs::is_regular_file(dir / "docs.fennimar"));
  auto read = read_sync_state(dir.path(), "docs");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, state);
  // Rewriting replaces the file whole.
  state.base.generation = 4;
  // The new generation has one digit instead of twenty, so an overwrite in place without
  // truncation would leave old bytes behind the new text.
  ASSERT_TRUE(write_sync_state(dir.path(), state));
  EXPECT_EQ(read_sync_state(dir.path(), "docs")->state, state);
  // A key is one file name: "team/docs" makes no subdirectory.
  state.index_key = "team/docs";
  EXPECT_FALSE(write_sync_state(dir.path(), state));
  // Reading refuses the key as well, so it is not reported as a record that merely does not exist.
  EXPECT_FALSE(read_sync_state(dir.path(), "team/docs"));
  EXPECT_FALSE(fs::exists(dir / "team"));
}

TEST(SyncStateTest, ContentProblemsReadAsCorruptNeverAsErrors) {
  ScratchDir written;
  ASSERT_TRUE(write_sync_state(written.path(), docs_state()));
  const std::string good = read_file(written / "docs.fennimar");
  // Replaces the first match only. If the text is not found, the expectation fails and the replace
  // then throws, so an outdated pattern cannot pass unnoticed.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  auto upper_sha = [&] {
    std::string text = good;
    // The searched text is 11 characters long, so the index lands on the first of the 64 hex
    // digits.
    const auto at = text.find("\"sha256\": \"") + 11;
    for (std::size_t i = at; i < at + 64; ++i) text[i] = static_cast<char>(std::toupper(text[i]));
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    bool corrupt;
  };
  // The rows marked false change only layout or add unknown members, which the rebuilt payload
  // does not contain. Rows such as "remote edited" and "generation edited" stay well formed with
  // valid types, so only the checksum can catch them. In "base not object" the old object moves
  // under "b", which keeps the text valid JSON.
  const std::vector<Case> cases = {
      {"as written", good, false},
      {"re-indented", edit("\n    \"generation\"", "\"generation\""), false},
      {"one line", [&] {
         std::string t = good;
         std::erase(t, '\n');
         return t;
       }(), false},
      {"extra top-level member", edit("\"index_key\"", "\"extra\": [1], \"index_key\""), false},
      {"extra base member", edit("\"generation\"", "\"x\": 1, \"generation\""), false},
      {"trailing white space", good + " \n\t", false},
      {"empty file", "", true},
      {"array", "[]", true},
      {"empty object", "{}", true},
      {"not json", "{\"base\":", true},
      {"trailing garbage", good + "x", true},
      {"schema 2", edit("\"schema_version\": 1", "\"schema_version\": 2"), true},
      {"schema 1.0", edit("\"schema_version\": 1", "\"schema_version\": 1.0"), true},
      {"schema \"1\"", edit("\"schema_version\": 1", "\"schema_version\": \"1\""), true},
      {"schema missing", edit("\"schema_version\": 1,", ""), true},
      {"remote edited", edit("/srv/r", "/srv/x"), true},
      {"generation edited", edit("\"generation\": 3", "\"generation\": 4"), true},
      {"generation float", edit("\"generation\": 3", "\"generation\": 3.0"), true},
      {"generation negative", edit("\"generation\": 3", "\"generation\": -3"), true},
      {"generation too big", edit("\"generation\": 3", "\"generation\": 18446744073709551616"), true},
      {"updated exponent", edit("1700000000", "1.7e9"), true},
      {"empty text id", edit("\"text_id\": null", "\"text_id\": \"\""), true},
      {"numeric text id", edit("\"text_id\": null", "\"text_id\": 5"), true},
      {"missing text id", edit(",\n    \"text_id\": null", ""), true},
      {"missing lexical id", edit("\"lexical_id\": null,", ""), true},
      {"empty snapshot id", edit("\"snap\"", "\"\""), true},
      {"base not object", edit("\"base\": {", "\"base\": [], \"b\": {"), true},
      {"index key number", edit("\"index_key\": \"docs\"", "\"index_key\": 7"), true},
      {"upper-case sha256", upper_sha(), true},
      {"missing sha256", edit("\"sha256\"", "\"sha257\""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "docs.fennimar", c.text);
    auto read = read_sync_state(dir.path(), "docs");
    // Corrupt content must still be a successful read, so this holds for every row, and the flag
    // carries the verdict.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->corrupt, c.corrupt);
    EXPECT_EQ(read->state.has_value(), !c.corrupt);
  }

  // The same file under another key's name is not that key's sidecar.
  ScratchDir other;
  // The content is intact and its checksum matches, so the key stored inside is the only thing
  // that can reject it.
  write_file(other / "other.fennimar", good);
  auto read = read_sync_state(other.path(), "other");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->corrupt);
}

TEST(SyncStateTest, MissingUnreadableAndEscapingPaths) {
  ScratchDir dir;
  auto missing = read_sync_state(dir.path(), "docs");
  // A record that was never written is neither an error nor corrupt.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->corrupt);
  EXPECT_FALSE(missing->state.has_value());

  // The path exists but cannot be read as a file, which must be an error and not a corrupt record.
  fs::create_directory(dir / "docs.fennimar");
  auto directory = read_sync_state(dir.path(), "docs");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), ArtifactStoreErrorKind::Io);
  // A directory in the way fails the write as an I/O error and leaves no
  // temporary file behind.
  auto blocked = write_sync_state(dir.path(), docs_state());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ArtifactStoreErrorKind::Io);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }

  SyncState escaping = docs_state();
  escaping.index_key = "../outside";
  // The key would lead out of "inner" into the scratch directory, which is why the check below
  // looks for the file there.
  auto write = write_sync_state(dir / "inner", escaping);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind(), ArtifactStoreErrorKind::Integrity);
  EXPECT_FALSE(fs::exists(dir / "outside.fennimar"));
  auto read = read_sync_state(dir / "inner", "../outside");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ArtifactStoreErrorKind::Integrity);
}

TEST(SyncStateTest, AFailedStepOfAReplacementKeepsTheOldRecordOrTheNewWhole) {
  SyncState next = docs_state();
  next.base.generation = 4;
  std::uint64_t steps = 0;
  {
    ScratchDir dir;
    ASSERT_TRUE(write_sync_state(dir.path(), docs_state()));
    // Created after the first write, so that it counts only the steps of the replacement.
    base::file::FaultInjector counter;
    ASSERT_TRUE(write_sync_state(dir.path(), next));
    steps = counter.steps();
  }
  ASSERT_GE(steps, 3u);  // write, file flush, directory flush at least
  // Each round makes a different step fail, starting from a fresh directory that holds the old
  // record.
  for (std::uint64_t nth = 0; nth < steps; ++nth) {
    ScratchDir dir;
    ASSERT_TRUE(write_sync_state(dir.path(), docs_state()));
    base::file::FaultPlan plan(nth, EIO);
    plan.torn_write = true;
    {
      // The injector's scope ends before the read, so that the read itself meets no injected
      // failure.
      base::file::FaultInjector injector(plan);
      (void)write_sync_state(dir.path(), next);
    }
    auto read = read_sync_state(dir.path(), "docs");
    ASSERT_TRUE(read) << nth;
    EXPECT_FALSE(read->corrupt) << nth;
    ASSERT_TRUE(read->state.has_value()) << nth;
    // Both outcomes are allowed: a failure before the rename keeps the old record, while one in
    // the directory flush comes after the new record has taken the name.
    EXPECT_TRUE(read->state == docs_state() || read->state == next) << nth;
    // A single entry shows that the temporary file was removed on the failing paths too.
    EXPECT_EQ(testing::tree(dir.path()).size(), 1u) << nth;
  }
}

// A key that stays inside the store but is not spelled as plain names would
// write another key's sidecar ("sub/../docs" is "docs") or ".fennimar".
TEST(SyncStateTest, KeysSpelledOtherThanAsPlainNamesAreRefused) {
  ScratchDir dir;
  ASSERT_TRUE(write_sync_state(dir.path(), docs_state()));
  const std::string docs_sidecar = testing::read_file(dir / "docs.fennimar");
  // The test asks only that each key is refused, not which of the two key checks does it.
  // "sub/../docs" and "./docs" matter most, since they would resolve to the sidecar already
  // written.
  for (const char* key : {"", ".", "..", "sub/../docs", "./docs", "team//docs", "team/", "/docs"}) {
    SCOPED_TRACE(key);
    SyncState state = docs_state();
    state.index_key = key;
    auto write = write_sync_state(dir.path(), state);
    ASSERT_FALSE(write);
  }
  // The contents are compared as well as the names, because an overwritten "docs.fennimar" would
  // leave the directory listing unchanged.
  EXPECT_EQ(testing::read_file(dir / "docs.fennimar"), docs_sidecar);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"docs.fennimar"});
}

TEST(SyncStateTest, OptionalIdAndNonempty) {
  EXPECT_EQ(nonempty(""), std::nullopt);
  EXPECT_EQ(nonempty("a"), "a");
  EXPECT_TRUE(optional_id(json::Value(nullptr)).valid);
  EXPECT_EQ(optional_id(json::Value(nullptr)).id, std::nullopt);
  EXPECT_EQ(optional_id(json::Value("x")).id, "x");
  // An empty string has the right type but is still invalid, so a present id cannot be empty.
  for (const json::Value& bad : {json::Value(""), json::Value::from_u64(1), json::Value(false)}) {
    EXPECT_FALSE(optional_id(bad).valid);
  }
}

}  // namespace
}  // namespace mirldb::cloud
