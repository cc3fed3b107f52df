/*
 * Checks the inventory read from commit bodies, the diff of two inventories, and the journal
 * manifests that a restore writes. BodyBuilder supplies bodies where an ordinary generation will
 * do; literal JSON goes through parse() where the exact shape matters. Paths and error texts are
 * written out in full, so a changed file name or message fails here. The manifest tests each work
 * in a ScratchDir of their own and read the results back from disk.
 */
#include "mirldb-cloud-core/src/generation_inventory.h"

#include <gtest/gtest.h>

#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/tests/cloud_test_support.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/canonical.h"

namespace mirldb::cloud {
namespace {

using json::Value;
using testing::BodyBuilder;
using testing::read_file;
using testing::ScratchDir;
using testing::tree;
namespace fs = std::filesystem;

// A well-formed digest for cases that need only its shape. It also turns up in the expected gtopo
// paths, because those bases are named by their digest.
const std::string kD = sha256_hex(std::string_view("d"));

// Replaces every `$D`; the loop ends because the digest put in is hex and holds no `$`. On a parse
// error the test is marked as failed but continues with a default Value, so callers need no check
// of their own.
Value parse(std::string text) {
  // Lets the cases write D for a valid digest.
  for (std::size_t at; (at = text.find("$D")) != std::string::npos;) text.replace(at, 2, kD);
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// Keeps the inventory's order, so comparing the result checks the sequence of the files as well as
// their names.
std::vector<std::string> names(const GenerationInventory& inventory) {
  std::vector<std::string> out;
  for (const ArtifactRef& ref : inventory.artifacts) out.push_back(ref.name);
  return out;
}

TEST(InventoryTest, EmptyBodiesAndNoBody) {
  // No body is a success holding an empty optional, not an error. The loop below shows the other
  // case: a body without stores gives a real inventory with no artifacts.
  auto none = inventory_from_body("k", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  for (const char* text : {R"({"index_key": "k"})",
                           R"({"index_key": "k", "json": null, "spim": null, "gtopo": null})"}) {
    auto inventory = inventory_from_body("k", parse(text));
    ASSERT_TRUE(inventory && inventory->has_value()) << text;
    EXPECT_TRUE((*inventory)->artifacts.empty());
    // Against an end that holds nothing, ships_base is true although there is no artifact to send:
    // it follows from the missing inventory, not from the list.
    const InventoryDiff diff = diff_inventories((*inventory)->artifacts, std::nullopt);
    EXPECT_TRUE(diff.ships_base);
    EXPECT_TRUE(diff.missing.empty());
    EXPECT_EQ(diff.missing_bytes, 0u);
  }
}

TEST(InventoryTest, FullOrderNamesAndCounts) {
  // The builder takes the key, the generation and the base epoch, as the checks at the end
  // confirm. The base epoch 3 shows up in the g3 names, while spvf uses the 7 passed to its own
  // store call.
  BodyBuilder builder("k", 12, 3);
  // Added out of order: the inventory orders by kind, not by body position.
  builder.store("spvf", "vf", {"vf-d1"}, 7)
      .store("spann", "ann")
      .store("gtopo", "topology")
      .store("json", "state", {"j1", "j2"})
      .store("spmv", "mv")
      .store("splex", "lex", {"l1"})
      .store("sptext", "text")
      .store("spim", "im", {"i1"});
  auto inventory = inventory_from_body("k", builder.body());
  ASSERT_TRUE(inventory) << inventory.error();
  const std::string topo = sha256_hex(std::string_view("topology"));
  // Each base comes directly before its deltas, and the stores follow kStoreKinds. Stores without
  // deltas, such as sptext and spmv, add a single line.
  EXPECT_EQ(names(**inventory), (std::vector<std::string>{
                                    "k.gen/g3.json",
                                    "k.gen/g3.json.json-delta/delta-00000001.jsd",
                                    "k.gen/g3.json.json-delta/delta-00000002.jsd",
                                    "k.gen/g3.spim",
                                    "k.gen/g3.spim.spim-delta/delta-00000001.jsd",
                                    "k.gen/g3.sptext",
                                    "k.gen/g3.splex",
                                    "k.gen/g3.splex.splex-delta/delta-00000001.jsd",
                                    "k.gen/g3.spmv",
                                    "k.gen/g3.spann",
                                    "k.gen/vf7.spvf",
                                    "k.gen/vf7.spvf.spvf-delta/delta-00000001.jsd",
                                    "k.gen/" + topo + ".gtopo",
                                }));
  // Index 1 is the first json delta, since json leads the order and its base sits at 0. The size 2
  // is the length of its content, "j1".
  const ArtifactRef& first_delta = (*inventory)->artifacts[1];
  EXPECT_EQ(first_delta, (ArtifactRef{"k.gen/g3.json.json-delta/delta-00000001.jsd",
                                      sha256_hex(std::string_view("j1")), 2, "json", false}));
  EXPECT_TRUE((*inventory)->artifacts[0].is_base);
  EXPECT_EQ((*inventory)->generation, 12u);
  EXPECT_EQ((*inventory)->base_epoch, 3u);
  // The counts 3 and 5 are not set in this test; they are what the builder writes into the body.
  EXPECT_EQ((*inventory)->document_count, 3u);
  EXPECT_EQ((*inventory)->chunk_count, 5u);
  // The inventory carries the whole body unchanged, members that it does not interpret included.
  EXPECT_EQ((*inventory)->body, builder.body());

  // The text-bearing topology variant names its base after its kind.
  auto text_topology =
      inventory_from_body("k", BodyBuilder("k", 1, 0).store("gtopotext", "t").body());
  ASSERT_TRUE(text_topology);
  EXPECT_EQ(names(**text_topology),
            (std::vector<std::string>{"k.gen/" + sha256_hex(std::string_view("t")) +
                                      ".gtopotext"}));
}

// Shows where the reader is lenient. In the topology.sqlite3 row the recorded name is a plain file
// name and so passes, yet the path still comes from the digest. The last row has a null file_name
// and a null gtopotext, and both count as absent.
TEST(InventoryTest, AcceptedShapes) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      // No recorded file name: the engine-derived name.
      {R"({"index_key": "k", "base_epoch": 3, "json": {"base": {"sha256": "$D"}}})",
       {"k.gen/g3.json"}},
      {R"({"index_key": "k", "base_epoch": 3,
           "json": {"base": {"file_name": "", "sha256": "$D"}}})",
       {"k.gen/g3.json"}},
      // Missing or invalid base_epoch counts as 0.
      {R"({"index_key": "k", "base_epoch": -2, "spim": {"base": {"sha256": "$D"}}})",
       {"k.gen/g0.spim"}},
      {R"({"index_key": "k", "json": {"base": {"sha256": "$D"},
           "deltas": [{"file_name": "delta-00000001.jsd", "sha256": "$D"}]}})",
       {"k.gen/g0.json", "k.gen/g0.json.json-delta/delta-00000001.jsd"}},
      // Deltas that are not a list mean none; non-ASCII names are plain names.
      {R"({"index_key": "k", "json": {"base": {"sha256": "$D"}, "deltas": 5}})", {"k.gen/g0.json"}},
      {R"({"index_key": "k", "json": {"base": {"sha256": "$D"},
           "deltas": [{"file_name": "d\u00e9lta", "sha256": "$D"}]}})",
       {"k.gen/g0.json", "k.gen/g0.json.json-delta/d\xc3\xa9lta"}},
      // Unknown members without a base are ignored.
      {R"({"index_key": "k", "spfoo": {"present": true}, "note": "text"})", {}},
      {R"({"index_key": "k",
           "gtopo": {"base": {"file_name": "topology.sqlite3", "sha256": "$D"}}})",
       {"k.gen/" + kD + ".gtopo"}},
      {R"({"index_key": "k", "gtopo": {"base": {"file_name": null, "sha256": "$D"}},
           "gtopotext": null})",
       {"k.gen/" + kD + ".gtopo"}},
  };
  for (const auto& [text, expected] : cases) {
    auto inventory = inventory_from_body("k", parse(text));
    ASSERT_TRUE(inventory) << text << ": " << inventory.error();
    EXPECT_EQ(names(**inventory), expected) << text;
  }
}

// Each row breaks one rule and expects the full message, so the table also fixes which check
// speaks first. An index_key of 5 is reported as empty text because it is not a string, and a
// vf_epoch of 1.0 is reported like a missing one because only unsigned integers count.
TEST(InventoryTest, RefusedBodies) {
  // 64 characters with one capital at the end: the length is right and only the case is wrong. The
  // row after the one that uses it has 63 lower-case characters, so length and alphabet are tested
  // apart.
  const std::string up = std::string(63, 'a') + "A";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"index_key": "a"})",
       "commit manifest body index_key \"a\" does not match requested key \"k\""},
      {R"({"index_key": 5})",
       "commit manifest body index_key \"\" does not match requested key \"k\""},
      {R"({"index_key": "k", "spfoo": {"base": {}}})",
       "commit body carries an unknown store sub-manifest \"spfoo\"; this Fennimar build does not "
       "know how to inventory it \u2014 upgrade Fennimar before transferring this generation"},
      {R"({"index_key": "k", "gtopo": {"base": {"sha256": "$D"}},
           "gtopotext": {"base": {"sha256": "$D"}}})",
       "commit body pins both MirlGraph sidecars (gtopo, gtopotext); they are mutually exclusive "
       "\u2014 a topology either embeds user text or it does not"},
      {R"({"index_key": "k", "spim": [1]})", "spim sub-manifest is non-null but not a JSON object"},
      {R"({"index_key": "k", "json": {"present": true}})",
       "json sub-manifest uses the legacy pre-journal layout, which the generation inventory does "
       "not support; rewrite the generation first"},
      {R"({"index_key": "k", "json": {"base": 1}})",
       "json sub-manifest is a non-null object without a base; expected a journaled {base, "
       "deltas} manifest"},
      {R"({"index_key": "k", "spvf": {"base": {"sha256": "$D"}}})",
       "spvf sub-manifest carries no vf_epoch; cannot derive its base path"},
      {R"({"index_key": "k", "spvf": {"base": {"sha256": "$D"}, "vf_epoch": 1.0}})",
       "spvf sub-manifest carries no vf_epoch; cannot derive its base path"},
      {R"({"index_key": "k", "base_epoch": 3,
           "json": {"base": {"file_name": "g4.json", "sha256": "$D"}}})",
       "json base file_name \"g4.json\" does not match the engine-derived name \"g3.json\""},
      {R"({"index_key": "k", "json": {"base": {"sha256": "$D"}, "deltas": [3]}})",
       "json sub-manifest has a non-object delta entry"},
      {R"({"index_key": "k", "gtopo": {"base": {"file_name": 5, "sha256": "$D"}}})",
       "gtopo sub-manifest has an unsafe artifact file name Number(5); expected a plain file name"},
      {R"({"index_key": "k", "gtopo": {"base": {"file_name": "../t", "sha256": "$D"}}})",
       "gtopo sub-manifest has an unsafe artifact file name \"../t\"; expected a plain file name"},
      {R"({"index_key": "k", "json": {"base": {"sha256": ")" + up + R"("}}})",
       "json sub-manifest records a malformed artifact sha256 \"" + up +
           "\"; expected 64 lowercase hex characters"},
      {R"({"index_key": "k", "json": {"base": {"sha256": ")" + std::string(63, 'a') + R"("}}})",
       "json sub-manifest records a malformed artifact sha256 \"" + std::string(63, 'a') +
           "\"; expected 64 lowercase hex characters"},
      {R"({"index_key": "k", "json": {"base": {}}})",
       "json sub-manifest records a malformed artifact sha256 \"\"; expected 64 lowercase hex "
       "characters"},
  };
  for (const auto& [text, message] : cases) {
    auto inventory = inventory_from_body("k", parse(text));
    ASSERT_FALSE(inventory) << text;
    // The kind is checked apart from the text, since an Other error with the same message would
    // display identically.
    EXPECT_EQ(inventory.error().kind(), ArtifactStoreErrorKind::Integrity) << text;
    EXPECT_EQ(inventory.error().to_string(), message);
  }
}

// The first column is pasted into JSON source, so it is written with JSON escapes. `a\\\\b` in C++
// is `a\\b` in the JSON and parses to a name with one backslash, which the message then shows
// escaped again.
TEST(InventoryTest, UnsafeDeltaNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"../x", "\"../x\""}, {"a/b", "\"a/b\""}, {"a\\\\b", "\"a\\\\b\""},
      {".", "\".\""},       {"..", "\"..\""},   {"", "\"\""},
      // A NUL would cut the local path short of the name checked here.
      {"a\\u0000b", "\"a\\u{0}b\""},
  };
  for (const auto& [name, shown] : cases) {
    // The raw string is closed and reopened around `name`, which places it between the JSON
    // quotes.
    const std::string text = R"({"index_key": "k", "json": {"base": {"sha256": "$D"},
        "deltas": [{"file_name": ")" + name + R"(", "sha256": "$D"}]}})";
    auto inventory = inventory_from_body("k", parse(text));
    ASSERT_FALSE(inventory) << name;
    EXPECT_EQ(inventory.error().to_string(),
              "json sub-manifest has an unsafe artifact file name " + shown +
                  "; expected a plain file name");
  }
  // A delta without a file_name gives the same message as one with an empty name, because both
  // read as empty text.
  auto missing = inventory_from_body(
      "k", parse(R"({"index_key": "k",
                     "json": {"base": {"sha256": "$D"}, "deltas": [{"sha256": "$D"}]}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "json sub-manifest has an unsafe artifact file name \"\"; expected a plain file name");
}

TEST(InventoryTest, DiffByNameAndDigest) {
  // Both generations keep base epoch 1, so their base files have equal names and only the digests
  // can tell them apart.
  BodyBuilder head("k", 1, 1);
  head.store("json", "state", {"j1"}).store("spim", "im");
  BodyBuilder next("k", 2, 1);
  next.store("json", "state", {"j1", "j2"}).store("spim", "im-changed");
  auto old_inventory = inventory_from_body("k", head.body());
  auto new_inventory = inventory_from_body("k", next.body());
  ASSERT_TRUE(old_inventory && new_inventory);

  const InventoryDiff diff = diff_inventories((*new_inventory)->artifacts, *old_inventory);
  std::vector<std::string> missing;
  for (const ArtifactRef& ref : diff.missing) missing.push_back(ref.name);
  // The json base and its first delta are held already and drop out. The second delta is missing
  // by name, while g1.spim exists on the other end with a different digest.
  EXPECT_EQ(missing, (std::vector<std::string>{"k.gen/g1.json.json-delta/delta-00000002.jsd",
                                               "k.gen/g1.spim"}));
  // 2 bytes for "j2" and 10 for "im-changed".
  EXPECT_EQ(diff.missing_bytes, 2u + 10u);
  // The changed spim file is a base, and one missing base is enough.
  EXPECT_TRUE(diff.ships_base);

  // Here spim stays as it was and json only gains a delta, so a single file is missing and no base
  // has to be sent.
  BodyBuilder deltas_only("k", 2, 1);
  deltas_only.store("json", "state", {"j1", "j2"}).store("spim", "im");
  auto third = inventory_from_body("k", deltas_only.body());
  const InventoryDiff only_deltas = diff_inventories((*third)->artifacts, *old_inventory);
  EXPECT_EQ(only_deltas.missing.size(), 1u);
  EXPECT_FALSE(only_deltas.ships_base);
  EXPECT_TRUE(diff_inventories((*old_inventory)->artifacts, *old_inventory).missing.empty());

  // Recorded sizes are the manifests' own: a sum past 2^64 stays at the top.
  std::vector<ArtifactRef> huge{{"a", "x", UINT64_MAX - 1, "json", false},
                                {"b", "y", 5, "json", false}};
  // The first size leaves room for 1 more, so the 5 is cut to 1 and the sum ends at the maximum.
  // Plain addition would wrap round to 3.
  EXPECT_EQ(diff_inventories(huge, std::nullopt).missing_bytes, UINT64_MAX);
}

// The body holds four stores but only json and spvf are journaled. spvf gets its manifest even
// though it has no deltas, while spann and gtopo get none.
TEST(RestoredJournalManifestsTest, WritesJournaledKindsOnly) {
  ScratchDir dir;
  BodyBuilder builder("k", 4, 2);
  builder.store("json", "s", {"j1"}).store("spann", "a").store("spvf", "v", {}, 9).store(
      "gtopo", "t");
  // An older manifest is already in place, so the comparison below also proves that it is
  // replaced.
  testing::write_file(dir / "k.gen/g2.json.json-delta/manifest.json", "stale");
  ASSERT_TRUE(write_restored_journal_manifests(dir.path(), "k", builder.body()));
  const auto files = tree(dir.path());
  // An exact count of two also shows that no temporary file stays behind after the rename.
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("k.gen/g2.json.json-delta/manifest.json"),
            json::write_pretty_json(*builder.body().find("json")));
  EXPECT_EQ(files.at("k.gen/vf9.spvf.spvf-delta/manifest.json"),
            json::write_pretty_json(*builder.body().find("spvf")));
  // The manifest ends with its closing brace, with no newline after it.
  EXPECT_EQ(files.at("k.gen/g2.json.json-delta/manifest.json").back(), '}');
}

// A restore writes its journal manifests through a temporary file; one left
// in the delta directory, or a link planted there, is replaced rather than
// written through to a file outside the store.
TEST(RestoredJournalManifestsTest, NeverWritesThroughAPlantedTemporaryFile) {
  // The two links fail in different ways: a symlink leads an ordinary open to its target, while a
  // hard link is the target's own data under a second name, so truncating or writing it in place
  // would alter the outside file.
  for (const std::string_view kind : {"symlink", "hard link"}) {
    SCOPED_TRACE(kind);
    ScratchDir dir;
    // The store is a subdirectory, so the file to be protected lies outside the store root but
    // still inside the scratch directory.
    const fs::path root = dir / "store";
    const fs::path outside = dir / "victim.txt";
    testing::write_file(outside, "keep");
    const fs::path delta_dir = root / "k.gen/g2.json.json-delta";
    fs::create_directories(delta_dir);
    if (kind == "symlink") fs::create_symlink(outside, delta_dir / ".manifest.json.tmp");
    if (kind == "hard link") fs::create_hard_link(outside, delta_dir / ".manifest.json.tmp");
    BodyBuilder builder("k", 4, 2);
    builder.store("json", "s", {"j1"});
    ASSERT_TRUE(write_restored_journal_manifests(root, "k", builder.body()));
    EXPECT_EQ(testing::read_file(outside), "keep");
    // symlink_status does not follow links, so a manifest.json that is itself a symlink would fail
    // here even if it pointed to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(delta_dir / "manifest.json")));
    // A count of 1 shows that the manifest is a file of its own and not a second name for the
    // outside file.
    EXPECT_EQ(fs::hard_link_count(delta_dir / "manifest.json"), 1u);
    EXPECT_EQ(testing::read_file(delta_dir / "manifest.json"),
              json::write_pretty_json(*builder.body().find("json")));
  }
}

// Two refusals, each followed by a look at the whole scratch directory. The root lies one level
// below it, so anything written to `../k.gen` would be seen.
TEST(RestoredJournalManifestsTest, RefusesBeforeWritingAnything) {
  ScratchDir dir;
  const fs::path root = dir / "store";
  fs::create_directories(root);
  const Value body = BodyBuilder("../k", 1, 1).store("json", "s").body();
  auto escaped = write_restored_journal_manifests(root, "../k", body);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().kind(), ArtifactStoreErrorKind::Integrity);
  // The message quotes the offending path as it was joined, `..` included, but the root in
  // canonical form. The two can therefore differ in their prefix when the scratch directory is
  // reached through a link.
  EXPECT_EQ(escaped.error().to_string(),
            "path " + quote_text((root / "../k.gen").native()) + " escapes store root " +
                quote_text(fs::canonical(root).native()));
  EXPECT_TRUE(tree(dir.path()).empty());

  // The json entry is valid and is planned before spvf. If each store were written as soon as it
  // was resolved, a json manifest would be on disk by the time spvf fails, so the empty tree
  // proves that planning finishes first.
  const Value no_epoch = parse(R"({"index_key": "k", "json": {"base": {"sha256": "$D"}},
      "spvf": {"base": {"sha256": "$D"}}})");
  auto refused = write_restored_journal_manifests(root, "k", no_epoch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "spvf sub-manifest carries no vf_epoch; cannot place its journal manifest");
  EXPECT_TRUE(tree(dir.path()).empty());
}

}  // namespace
}  // namespace mirldb::cloud
