/*
 * Writes small model stores into scratch directories and checks what base commits, delta commits
 * and loads leave on disk and give back. Most tests follow one path: a base commit lays out a
 * generation, deltas add journal segments to it, and a load rebuilds the state from what the
 * commit manifest pins. The model state depends on the generation number alone, so a loaded store
 * can be compared with a freshly built model. Failure tests block a step or damage a file, then
 * check the error and that the earlier commit still loads. A base must be committed before a
 * delta, and before the helpers that edit the live manifest.
 */
#include <gtest/gtest.h>

#include <functional>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/generation_commit.h"
#include "mirldb-core/src/storage/generation_delta.h"
#include "mirldb-core/src/storage/generation_load.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/spim_delta.h"
#include "mirldb-core/src/storage/spvf_writer.h"
#include "mirldb-core/src/storage/state_journal.h"
#include "base/src/file_io.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/tests/storage_generation_test_support.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage {
namespace {

namespace fs = std::filesystem;
using commit_manifest::CommitManifest;
using json::Value;
using testing::model_base;
using testing::model_delta;
using testing::model_state;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Counts are compared as unsigned JSON integers, so a float or a string of the same number does
// not pass for them.
Value u(std::uint64_t n) { return Value::from_u64(n); }
Value obj(json::Object members) { return Value(std::move(members)); }
// Bad text is recorded as a test failure and gives a null value, so a typo in a literal shows up
// here and not as an odd result later on.
Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}
// Comparing canonical text gives one string per state, which a failed expectation can print and
// which can also be held against a file's bytes.
std::string canon(const Value& value) { return json::py_canonical_json(value); }

// Each test gets its own instance and so its own empty store directory. The helpers assume index
// key k; tests that need a second store or another key build their own paths. The flow is live()
// to read the manifest, load() to open what it pins, and with_body() to make a changed manifest.
class GenerationTest : public ::testing::Test {
 protected:
  // Resolves a name inside the generation directory of k. It only builds the path, so it serves
  // for files that should be absent as well.
  fs::path gen(std::string_view name) const { return dir_ / "k.gen" / std::string(name); }

  // Empty in two cases: no manifest is there, or reading it failed. The second also records a test
  // failure, so a damaged manifest is not mistaken for an empty store.
  std::optional<CommitManifest> live() const {
    auto read = commit_manifest::read_commit_manifest(dir_ / "k.commit.json");
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::nullopt;
  }

  // Reads the manifest from disk again at each call, so it sees whatever commit or hand-written
  // manifest came last.
  CoreResult<LoadedStore> load() const {
    auto manifest = live();
    if (!manifest) return base::fail(corrupt("no commit manifest"));
    return load_generation_store(dir_.path(), *manifest);
  }

  // Loads the live commit and checks it holds the model state of `g`.
  void expect_loads(std::uint64_t g) const {
    // A fatal assertion leaves only this helper, not the calling test, so the caller carries on
    // after a failed load. The two checks below it cover the state and the generation; sidecars
    // and warnings need checks of their own.
    auto store = load();
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(canon(store->state), canon(model_state(g)));
    EXPECT_EQ(store->generation, g);
  }

  // Replaces the commit body by one with the given members changed.
  CommitManifest with_body(std::initializer_list<std::pair<std::string, Value>> changes) const {
    // Needs a live commit, since the optional is dereferenced unchecked. The result is a copy: the
    // disk keeps the old body until a test writes the new one, and many tests just hand the copy
    // to the loader.
    CommitManifest manifest = *live();
    for (const auto& [key, value] : changes) {
      json::Object& members = manifest.body.as_object();
      // The old member goes before the new one is added, so the key stands in the body once, now
      // at the end. A null value stays as an explicit null member; a test that needs the member
      // absent has to erase it itself.
      std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
      members.push_back({key, value});
    }
    return manifest;
  }

  // One scratch directory per test, shared by all helpers above, so commits made in one test
  // cannot be seen by another.
  ScratchDir dir_;
};

TEST_F(GenerationTest, FirstBaseCommitLaysOutTheGeneration) {
  // The generation number 3, with no earlier ones, shows that a first commit need not be
  // generation 1: file names, base_epoch and generation all take the 3.
  auto body = write_generation_commit(dir_.path(), model_base("k", 3), true);
  ASSERT_TRUE(body) << body.error();

  const Value journal = parse(read_file(gen("g3.json.json-delta/manifest.json")));
  EXPECT_EQ(read_file(gen("g3.json")), canon(model_state(3)));
  // The journal exists from the base commit on, before any delta: an empty list, and 1 as the
  // number its first segment will get.
  EXPECT_EQ(*journal.find("next_seq"), u(1));
  EXPECT_EQ(*journal.find("deltas"), Value(json::Array{}));
  // Size and digest are taken from the file on disk, so the block must describe the bytes actually
  // written. The model of generation 3 has three documents and three chunks. The comparison covers
  // the whole object, so an extra member would fail too.
  EXPECT_EQ(*journal.find("base"),
            obj({{"chunk_count", u(3)},
                 {"document_count", u(3)},
                 {"file_bytes", u(fs::file_size(gen("g3.json")))},
                 {"file_name", "g3.json"},
                 {"sha256", Value(sha256_file_hex(gen("g3.json")).value())}}));
  const Value spim = parse(read_file(gen("g3.spim.spim-delta/manifest.json")));
  EXPECT_EQ(read_file(gen("g3.spim")), "spim image of generation 3");
  EXPECT_EQ(*spim.find("next_seq"), u(1));
  EXPECT_EQ(*spim.find("base")->find("rows"), u(3));
  EXPECT_EQ(*spim.find("base")->find("calibration_fingerprint"), u(77));
  EXPECT_EQ(*spim.find("base")->find("file_name"), Value("g3.spim"));

  // The body pins the manifests as written; the file is the rendered body.
  EXPECT_EQ(*body->find("json"), journal);
  EXPECT_EQ(canon(*body->find("spim")), canon(spim));
  EXPECT_EQ(*body->find("native_dim"), u(8));
  EXPECT_EQ(*body->find("document_count"), u(3));
  EXPECT_EQ(*body->find("chunk_count"), u(3));
  EXPECT_EQ(*body->find("generation"), u(3));
  EXPECT_EQ(*body->find("base_epoch"), u(3));
  // Parts the snapshot does not have are written as null members, while the full-precision entry
  // below is left out altogether. Code that reads the body has to tell these two forms of absence
  // apart.
  for (const char* none : {"sptext", "splex", "spmv", "spann"}) {
    EXPECT_TRUE(body->find(none)->is_null()) << none;
  }
  EXPECT_EQ(body->find("spvf"), nullptr);
  // The returned body and the file must agree byte for byte, so a caller can go on with the
  // returned value without reading the manifest back.
  EXPECT_EQ(read_file(dir_ / "k.commit.json"),
            commit_manifest::render_commit_manifest(*body).value());
  expect_loads(3);
}

// A journal manifest left at N by an earlier attempt only contributes its
// next_seq; without an integer one the new manifest starts at 1.
TEST_F(GenerationTest, FreshManifestsStartAboveLeftovers) {
  // With 7 left over the new manifest starts at 8, so a segment file of the earlier attempt keeps
  // its number to itself. The string and the float are not integers and count as none. The last
  // case goes one step up, to 9223372036854775807, the highest signed 64-bit value. The old delta
  // list is dropped in each case.
  const struct {
    const char* leftover;
    std::uint64_t next_seq;
  } cases[] = {{R"({"schema_version": 1, "next_seq": 7, "deltas": [1]})", 8},
               {R"({"schema_version": 1, "next_seq": "7"})", 1},
               {R"({"schema_version": 1, "next_seq": 7.0})", 1},
               {R"({"schema_version": 1})", 1},
               {R"({"schema_version": 1, "next_seq": 9223372036854775806})", 9223372036854775807u}};
  for (const auto& c : cases) {
    // A new directory per case: in a shared one the second case would rewrite the live base 2,
    // which a commit refuses.
    ScratchDir dir;
    fs::create_directories(dir / "k.gen/g2.json.json-delta");
    fs::create_directories(dir / "k.gen/g2.spim.spim-delta");
    write_file(dir / "k.gen/g2.json.json-delta/manifest.json", c.leftover);
    write_file(dir / "k.gen/g2.spim.spim-delta/manifest.json", c.leftover);
    auto body = write_generation_commit(dir.path(), model_base("k", 2), false);
    ASSERT_TRUE(body) << body.error();
    // Both manifests were seeded with the same leftover, so the state journal and the quantized
    // index are held to the same numbering rule.
    for (const char* member : {"json", "spim"}) {
      EXPECT_EQ(*body->find(member)->find("next_seq"), u(c.next_seq)) << c.leftover;
      EXPECT_EQ(*body->find(member)->find("deltas"), Value(json::Array{}));
    }
  }
}

TEST_F(GenerationTest, BodyFollowsTheSnapshot) {
  // The first row gives 3 hashes and 5 chunks, so the two counts cannot be swapped unnoticed. In
  // the others a member of the wrong type counts as zero and does not fail the commit: an array of
  // hashes, an object of chunks, or a snapshot that is itself an array. Only a non-negative
  // integer is taken as native_dim.
  const struct {
    const char* snapshot;
    std::uint64_t documents, chunks;
    std::optional<std::uint64_t> native_dim;
  } cases[] = {
      {R"({"document_hashes": {"a": "1", "b": "2", "c": "3"}, "chunks": [1, 2, 3, 4, 5],
           "native_dim": 384})", 3, 5, 384},
      {R"({"native_dim": -1})", 0, 0, std::nullopt},
      {R"({"native_dim": "384", "document_hashes": [1], "chunks": {}})", 0, 0, std::nullopt},
      {R"({"native_dim": 384.0})", 0, 0, std::nullopt},
      {R"([1, 2])", 0, 0, std::nullopt},
  };
  std::uint64_t g = 1;
  for (const auto& c : cases) {
    GenerationCommitWrite write;
    write.index_key = "k";
    // Each case commits a new base, 1 for the first and 5 for the last, because the live base
    // cannot be written again.
    write.generation = write.base_epoch = g++;
    write.state_snapshot = parse(c.snapshot);
    auto body = write_generation_commit(dir_.path(), write, false);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body->find("document_count"), u(c.documents)) << c.snapshot;
    EXPECT_EQ(*body->find("chunk_count"), u(c.chunks)) << c.snapshot;
    // The counts stand in two places, the body and the journal's base block, and both must come
    // from the same snapshot.
    EXPECT_EQ(*body->find("json")->find("base")->find("document_count"), u(c.documents));
    EXPECT_EQ(*body->find("json")->find("base")->find("chunk_count"), u(c.chunks));
    const Value* dim = body->find("native_dim");
    // An unusable native_dim leaves the member out instead of storing null or 0, which lets the
    // metadata reader fall back to the snapshot.
    EXPECT_EQ(dim ? std::optional(dim->as_u64()) : std::nullopt, c.native_dim) << c.snapshot;
    // Without a quantized index nothing of it is written.
    EXPECT_TRUE(body->find("spim")->is_null());
    EXPECT_FALSE(fs::exists(gen("g" + std::to_string(write.base_epoch) + ".spim")));
  }
}

TEST_F(GenerationTest, BaseCommitFailuresLeaveThePreviousCommit) {
  ASSERT_TRUE(write_generation_commit(dir_.path(), model_base("k", 1), false));
  const std::string committed = read_file(dir_ / "k.commit.json");

  // An unparsable leftover quantized-index manifest fails the commit after
  // g2.spim was written.
  fs::create_directories(gen("g2.spim.spim-delta"));
  write_file(gen("g2.spim.spim-delta/manifest.json"), "{nope");
  auto bad = write_generation_commit(dir_.path(), model_base("k", 2), false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Spindrel delta manifest is corrupt: "));
  // The half-made generation 2 stays on disk. It does no harm to the load below, because the live
  // manifest still names generation 1 and files are found through the manifest, not by listing the
  // directory.
  EXPECT_TRUE(fs::exists(gen("g2.spim")));
  EXPECT_EQ(read_file(dir_ / "k.commit.json"), committed);
  expect_loads(1);

  // Rewriting the live base in place is refused before any file changes.
  const std::string snapshot = read_file(gen("g1.json"));
  // Overwriting g1.json would break the digest the live manifest pins, and a failure halfway would
  // leave no good commit to fall back on.
  auto same = write_generation_commit(dir_.path(), model_base("k", 1), false);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().code, CoreErrorCode::InvalidArgument);
  EXPECT_EQ(read_file(gen("g1.json")), snapshot);

  // The key becomes part of file names, so anything that is empty, climbs, is absolute or has a
  // separator is refused. The last key is built with its length of 5; without it the string would
  // end at the zero byte and be the harmless name nul.
  for (const std::string& key : {std::string(""), std::string("."), std::string(".."),
                                 std::string("../x"), std::string("/abs"), std::string("a/b"),
                                 std::string("nul\0x", 5)}) {
    auto refused = write_generation_commit(dir_.path(), model_base(key, 9), false);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().code, CoreErrorCode::InvalidArgument) << key;
  }
  // The key ../x would have put its generation directory beside the scratch directory, so that is
  // where a late check would show.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x.gen"));

  // A commit manifest that cannot be replaced fails the commit; the previous
  // one stays live.
  fs::create_directory(dir_ / "k.commit.json.tmp");
  ASSERT_FALSE(write_generation_commit(dir_.path(), model_base("k", 3), false));
  EXPECT_EQ(read_file(dir_ / "k.commit.json"), committed);
  fs::remove(dir_ / "k.commit.json.tmp");
  expect_loads(1);
}

// Base commits collect old generations after the commit point.
TEST_F(GenerationTest, BaseCommitsCollectOldGenerations) {
  for (std::uint64_t g = 1; g <= 7; ++g) {
    ASSERT_TRUE(write_generation_commit(dir_.path(), model_base("k", g), false));
  }
  for (std::uint64_t g = 1; g <= 7; ++g) {
    // Four generations stay, so after the seventh commit 4 to 7 are left and 1 to 3 are gone. The
    // delta directory must go with the snapshot, or each collected generation would leave one
    // behind.
    EXPECT_EQ(fs::exists(gen("g" + std::to_string(g) + ".json")), g >= 4) << g;
    EXPECT_EQ(fs::exists(gen("g" + std::to_string(g) + ".spim.spim-delta")), g >= 4) << g;
  }
  expect_loads(7);
}

TEST_F(GenerationTest, BaseThenDeltasLoadBackTheState) {
  ASSERT_TRUE(write_generation_commit(dir_.path(), model_base("k", 2), false));
  const std::string snapshot = read_file(gen("g2.json"));
  for (std::uint64_t g = 3; g <= 6; ++g) {
    // Even generations are flushed and odd ones are not, so both ways of writing mix in one
    // journal and must load alike.
    auto body = write_generation_delta(dir_.path(), model_delta("k", 2, g), g % 2 == 0);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body->find("generation"), u(g));
    EXPECT_EQ(*body->find("base_epoch"), u(2));
    EXPECT_EQ(*body->find("document_count"), u(testing::model_documents(g)));
    // Loading after each step, not just at the end, finds the first delta whose replay goes wrong.
    expect_loads(g);
  }
  // Bases stay byte for byte; the journal lists seqs 1 to 4.
  EXPECT_EQ(read_file(gen("g2.json")), snapshot);
  EXPECT_EQ(read_file(gen("g2.spim")), "spim image of generation 2");
  auto store = load();
  ASSERT_TRUE(store);
  // Generations 3 to 6 made four segments, numbered 1 to 4, so the next is 5. Segment numbers
  // count from the base and are not generation numbers.
  EXPECT_EQ(*store->journal_manifest->find("next_seq"), u(5));
  EXPECT_EQ(store->spim_path, gen("g2.spim"));
  EXPECT_EQ(store->base_epoch, 2u);
}

// An open takes the chunks from the documents' lists: it may have the chunk
// list only counted, unless journal segments need it for their replay.
TEST_F(GenerationTest, ChunkListIsCountedOnlyWithoutSegments) {
  // Reads the live manifest anew at each call, so the same lambda serves before and after the
  // delta.
  const auto load_counted = [&] {
    return load_generation_store(dir_.path(), *live(), ChunkList::kCountedWithoutSegments);
  };
  ASSERT_TRUE(write_generation_commit(dir_.path(), model_base("k", 2), false));
  auto counted = load_counted();
  ASSERT_TRUE(counted) << counted.error();
  Value expected = model_state(2);
  const std::size_t chunks = expected.find("chunks")->as_array().size();
  ASSERT_GT(chunks, 0u);
  // The count is kept apart from the list, which is left empty. chunk_count() must give the same
  // number in both modes, so callers should ask it and not measure the list.
  EXPECT_EQ(counted->counted_chunks, chunks);
  EXPECT_EQ(counted->chunk_count(), chunks);
  // The expected state is the model with its chunk list emptied: the member itself stays, and
  // everything else is loaded in full.
  for (json::Member& member : expected.as_object()) {
    if (member.key == "chunks") member.value = Value(json::Array{});
  }
  EXPECT_EQ(canon(counted->state), canon(expected));

  // One segment is enough to switch modes. Replay needs the real chunk list, so the separate count
  // is now absent and chunk_count() comes from the list.
  ASSERT_TRUE(write_generation_delta(dir_.path(), model_delta("k", 2, 3), false));
  auto replayed = load_counted();
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(replayed->counted_chunks, std::nullopt);
  EXPECT_EQ(canon(replayed->state), canon(model_state(3)));
  EXPECT_EQ(replayed->chunk_count(), model_state(3).find("chunks")->as_array().size());
}

TEST_F(GenerationTest, DeltaCarriesWhatItDoesNotTouch) {
  GenerationCommitWrite base = model_base("k", 1);
  // Only a document to pin: no full-precision file is written here. The commit takes it as given,
  // which is enough to see whether a delta carries it.
  base.spvf = obj({{"schema_version", u(1)}, {"index_key", "k"}, {"vf_epoch", u(1)}});
  ASSERT_TRUE(write_generation_commit(dir_.path(), base, false));
  // Pretend an ANN block is pinned, as a base with postings would.
  CommitManifest manifest = with_body({{"spann", obj({{"file_name", "g1.spann"}})}});
  // The changed body has to reach the disk, because the delta starts from the manifest it reads
  // there and not from anything held in memory.
  ASSERT_TRUE(commit_manifest::write_commit_manifest(dir_ / "k.commit.json", manifest.body, false));
  const Value old = manifest.body;

  auto body = write_generation_delta(dir_.path(), model_delta("k", 1, 2), false);
  ASSERT_TRUE(body) << body.error();
  // Each part the delta has no data for must be passed on unchanged. A part that was dropped would
  // vanish from the store with the next load.
  for (const char* member : {"spim", "sptext", "splex", "spmv", "spann", "spvf", "native_dim"}) {
    EXPECT_EQ(*body->find(member), *old.find(member)) << member;
  }
  EXPECT_NE(*body->find("json"), *old.find("json"));
  EXPECT_EQ(body->find("json")->find("deltas")->as_array().size(), 1u);
  // The quantized index's own manifest file must still match the block the body pins, although the
  // delta wrote nothing to that index.
  EXPECT_EQ(read_file(gen("g1.spim.spim-delta/manifest.json")),
            json::write_pretty_json(*old.find("spim")));

  // drop_ann nulls the ANN block; drop_spvf wins over a new spvf document.
  GenerationDeltaWrite drop = model_delta("k", 1, 3);
  drop.drop_ann = true;
  drop.drop_spvf = true;
  drop.spvf = obj({{"vf_epoch", u(3)}});
  // The 1 given here is below generation 3, and the body records 3. A value above the generation
  // is kept, as the 9 at generation 4 in the metadata test shows.
  drop.applied_lsn = 1;
  body = write_generation_delta(dir_.path(), drop, false);
  ASSERT_TRUE(body) << body.error();
  // The two drops end differently: the ANN entry becomes null, and the full-precision entry is
  // gone from the body.
  EXPECT_TRUE(body->find("spann")->is_null());
  EXPECT_EQ(body->find("spvf"), nullptr);
  EXPECT_EQ(*body->find("applied_lsn"), u(3));

  // A drop is not lasting: the next delta may pin a new document, and it goes into the body
  // exactly as given.
  GenerationDeltaWrite fresh = model_delta("k", 1, 4);
  fresh.spvf = obj({{"vf_epoch", u(4)}});
  body = write_generation_delta(dir_.path(), fresh, false);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body->find("spvf"), *fresh.spvf);
  expect_loads(4);
}

TEST_F(GenerationTest, DeltaRefusals) {
  // No commit manifest: nothing is written.
  auto none = write_generation_delta(dir_.path(), model_delta("k", 1, 2), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), corrupt("generation delta requires an existing commit manifest"));
  // The refusal comes before any directory is made, so a delta sent to the wrong place leaves no
  // trace.
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  ASSERT_TRUE(write_generation_commit(dir_.path(), model_base("k", 1), false));
  const std::string committed = read_file(dir_ / "k.commit.json");
  // A delta for another base than the live one.
  auto other = write_generation_delta(dir_.path(), model_delta("k", 0, 2), false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, CoreErrorCode::InvalidArgument);
  // A missing journal manifest.
  fs::rename(gen("g1.json.json-delta"), gen("moved"));
  CommitManifest no_json = with_body({{"json", Value()}});
  ASSERT_TRUE(commit_manifest::write_commit_manifest(dir_ / "k.commit.json", no_json.body, false));
  auto missing = write_generation_delta(dir_.path(), model_delta("k", 1, 2), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), corrupt("state journal manifest is missing"));
}

// A delta reported as failed never becomes part of a later commit: the next
// delta starts from the manifests the live commit pins, above the failed
// segment numbers.
TEST_F(GenerationTest, FailedDeltaIsNeverReplayed) {
  ASSERT_TRUE(write_generation_commit(dir_.path(), model_base("k", 1), false));
  ASSERT_TRUE(write_generation_delta(dir_.path(), model_delta("k", 1, 2), false));

  GenerationDeltaWrite failed = model_delta("k", 1, 3);
  // The upsert is swapped for a document the model does not have, so if this segment were ever
  // replayed the state comparison would fail at once.
  failed.journal.upserted_documents[0] =
      obj({{"document_id", "poison"}, {"document_hash", "p"}, {"chunk_ids", Value(json::Array{})}});
  // The poison document has no chunks, so the counts are set to 3 documents and 2 chunks to fit
  // the changed journal.
  failed.journal.document_count_after = 3;
  failed.journal.chunk_count_after = 2;
  // Blocks the manifest write, which is the last step that counts: the segment file is already
  // written when the delta fails.
  fs::create_directory(dir_ / "k.commit.json.tmp");
  ASSERT_FALSE(write_generation_delta(dir_.path(), failed, false));
  fs::remove(dir_ / "k.commit.json.tmp");
  expect_loads(2);
  // The failed segment is on disk and listed by the journal's manifest.json.
  EXPECT_TRUE(fs::exists(gen("g1.json.json-delta/delta-00000002.jsd")));

  // The retry uses the same generation number 3, since the failed attempt never became live.
  auto body = write_generation_delta(dir_.path(), model_delta("k", 1, 3), false);
  ASSERT_TRUE(body) << body.error();
  const json::Array& deltas = body->find("json")->find("deltas")->as_array();
  ASSERT_EQ(deltas.size(), 2u);
  // Segment 1 belongs to generation 2. Number 2 was used up by the failed attempt, so the retry
  // gets 3. A gap in the numbers is therefore normal, and a load follows the list in the manifest,
  // not a count from 1.
  EXPECT_EQ(*deltas[0].find("seq"), u(1));
  EXPECT_EQ(*deltas[1].find("seq"), u(3));
  expect_loads(3);
}

TEST_F(GenerationTest, SidecarsRoundTrip) {
  auto base = write_generation_commit(dir_.path(), model_base("k", 2, true), false);
  ASSERT_TRUE(base) << base.error();
  for (const char* member : {"sptext", "splex", "spmv"}) {
    EXPECT_EQ(*base->find(member)->find("next_seq"), u(1)) << member;
  }
  // The ANN entry is checked for its base block only. Text, lexical and multi-vector parts have
  // journals; the postings get no delta manifest in the list of files below.
  EXPECT_TRUE(base->find("spann")->find("base")->is_object());
  for (const char* file : {"g2.sptext", "g2.splex", "g2.spmv", "g2.spann",
                           "g2.sptext.sptext-delta/manifest.json",
                           "g2.splex.splex-delta/manifest.json",
                           "g2.spmv.spmv-delta/manifest.json"}) {
    EXPECT_TRUE(fs::is_regular_file(gen(file))) << file;
  }
  for (std::uint64_t g = 3; g <= 6; ++g) {
    ASSERT_TRUE(write_generation_delta(dir_.path(), model_delta("k", 2, g, true), g % 2 == 0));
    auto store = load();
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(canon(store->state), canon(model_state(g)));
    // The state alone would not show a lost sidecar segment, so the texts, tokens and vectors are
    // compared with the model of the same generation.
    EXPECT_TRUE(testing::holds_model_sidecars(*store, g)) << g;
    ASSERT_TRUE(store->ann);
    // The expected postings are the same for each generation from 3 to 6: deltas carry the base's
    // postings and do not rebuild them.
    EXPECT_EQ(*store->ann, (LoadedAnn{"ivf", {{"c2"}}, 8, 77}));
  }
  // One segment per delta, four for generations 3 to 6, so none was merged or skipped.
  EXPECT_EQ(live()->body.find("spmv")->find("deltas")->as_array().size(), 4u);

  // Postings are only read for a state that has ANN settings, and postings
  // failing their digest are left out without a word.
  auto no_ann = load_generation_store(
      dir_.path(), with_body({{"json", Value()}, {"spim", Value()}}));
  ASSERT_TRUE(no_ann) << no_ann.error();
  // One added space is enough to break the digest while the text stays valid JSON, so it is the
  // checksum that must notice and not the parser.
  write_file(gen("g2.spann"), read_file(gen("g2.spann")) + " ");
  ::testing::internal::CaptureStderr();
  auto damaged = load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(damaged) << damaged.error();
  EXPECT_FALSE(damaged->ann);

  // A damaged pinned sidecar fails the load.
  write_file(gen("g2.splex"), read_file(gen("g2.splex")) + " ");
  // The postings file is still damaged from the step before, and that alone did not fail a load,
  // so the error here comes from the lexical file. Postings are optional; texts and tokens are
  // not.
  auto corrupt_lexical = load();
  ASSERT_FALSE(corrupt_lexical);
  EXPECT_EQ(corrupt_lexical.error().code, CoreErrorCode::CorruptStore);
}

// Quantized-index segments carry their arrays' shapes; without rows to
// write or remove there is no segment and the old manifest is carried.
TEST_F(GenerationTest, QuantizedIndexDeltaShapes) {
  ASSERT_TRUE(write_generation_commit(dir_.path(), model_base("k", 1), false));
  // Shapes are listed in the order upserted ids, codes, scales, removed ids. Three rows of 32 code
  // bytes make {3, 32}, that is 96 bytes. Without upserts the codes are {0, 0} and not {0, 32},
  // because no row is there to give a width.
  const struct {
    std::vector<std::uint64_t> upserts, removed;
    std::vector<std::vector<std::uint64_t>> shapes;
  } cases[] = {
      {{7, 8, 9}, {}, {{3}, {3, 32}, {3}, {0}}},
      {{}, {7, 8}, {{0}, {0, 0}, {0}, {2}}},
      {{}, {}, {}},
  };
  std::uint64_t g = 1;
  for (const auto& c : cases) {
    GenerationDeltaWrite write = model_delta("k", 1, ++g);
    // Puts an empty part in place of whatever the model delta had, so the rows come from the case
    // alone.
    write.spim.emplace();
    write.spim->upsert_stable_ids = c.upserts;
    // The array lengths must fit the number of ids: 32 code bytes and one scale for each. The
    // values themselves do not matter to this test.
    write.spim->upsert_codes.assign(32 * c.upserts.size(), 0x5a);
    write.spim->upsert_scales.assign(c.upserts.size(), 0.5f);
    write.spim->removed_stable_ids = c.removed;
    // Read before the write, since afterwards the live manifest is already the new one.
    const Value before = *live()->body.find("spim");
    auto body = write_generation_delta(dir_.path(), write, false);
    ASSERT_TRUE(body) << body.error();
    const json::Array& deltas = body->find("spim")->find("deltas")->as_array();
    // The delta still commits and advances the generation; only the quantized index has nothing
    // new, so its block must equal the one read before.
    if (c.shapes.empty()) {
      EXPECT_EQ(*body->find("spim"), before);
      continue;
    }
    // New segments are added at the end of the list, so the last entry is the one this case wrote.
    const std::string name = *get_str(deltas.back(), "file_name");
    auto segment = spim_delta::read_delta_segment_payload(gen("g1.spim.spim-delta") / name);
    ASSERT_TRUE(segment) << segment.error();
    const json::Array& arrays = segment->header.find("arrays")->as_array();
    ASSERT_EQ(arrays.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      std::vector<std::uint64_t> shape;
      for (const Value& extent : arrays[i].find("shape")->as_array()) shape.push_back(extent.as_u64());
      EXPECT_EQ(shape, c.shapes[i]) << i;
    }
  }
  auto store = load();
  ASSERT_TRUE(store) << store.error();
  // Segments do not replace the base image, so the path given to the caller is still that of
  // generation 1.
  EXPECT_EQ(store->spim_path, gen("g1.spim"));
}

// Which text, lexical and multi-vector parts get a segment.
TEST_F(GenerationTest, SidecarDeltaDecisions) {
  ASSERT_TRUE(write_generation_commit(dir_.path(), model_base("k", 1, true), false));
  // An empty map with a deletion appends to an existing sidecar; the
  // deletion list holds the journal's ids, then the part's own, repeats kept.
  GenerationDeltaWrite write = model_delta("k", 1, 2);
  // The delta removes the only document, so both counts after it are 0. The header must be the
  // model's for generation 2.
  write.journal.upserted_documents.clear();
  write.journal.deleted_document_ids = {"d1"};
  write.journal.document_count_after = write.journal.chunk_count_after = 0;
  write.journal.state_header = testing::model_header(2);
  // An empty map and no map mean different things: an empty one lets the deletions through to the
  // sidecar, no map leaves it alone. Text and lexical get the first and multi-vector the second.
  write.text_documents.emplace();
  write.text_removed_ids = {"d1"};
  write.lexical_documents.emplace();
  auto body = write_generation_delta(dir_.path(), write, false);
  ASSERT_TRUE(body) << body.error();
  // d1 comes once from the journal and once from the text part's own list, which makes 2. The
  // lexical part has no list of its own and counts 1.
  EXPECT_EQ(*body->find("sptext")->find("deltas")->as_array()[0].find("deleted"), u(2));
  EXPECT_EQ(*body->find("splex")->find("deltas")->as_array()[0].find("deleted"), u(1));
  // No map: carried.
  EXPECT_EQ(body->find("spmv")->find("deltas")->as_array().size(), 0u);
  auto store = load();
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(store->texts.empty());
  EXPECT_TRUE(store->lexical_tokens.empty());
  // The vectors of d1 are still there although the document is gone, because that sidecar was
  // given no map. Whoever deletes a document has to pass one for each sidecar that should forget
  // it.
  EXPECT_EQ(store->multivectors.size(), 1u);

  // Without a sidecar of that kind a deletion writes nothing, and empty maps
  // in a base write no base file.
  ScratchDir other;
  GenerationCommitWrite plain = model_base("k", 1);
  plain.text_documents.emplace();
  plain.lexical_documents.emplace();
  plain.multivec_documents.emplace();
  auto plain_body = write_generation_commit(other.path(), plain, false);
  ASSERT_TRUE(plain_body);
  for (const char* member : {"sptext", "splex", "spmv", "spann"}) {
    EXPECT_TRUE(plain_body->find(member)->is_null()) << member;
  }
  write.lexical_documents.reset();
  body = write_generation_delta(other.path(), write, false);
  ASSERT_TRUE(body) << body.error();
  // With nothing to delete from, the entry stays null and no journal directory appears. A journal
  // without a base would be refused by the loader.
  EXPECT_TRUE(body->find("sptext")->is_null());
  EXPECT_FALSE(fs::exists(other / "k.gen/g1.sptext.sptext-delta"));
}

TEST_F(GenerationTest, LoadFollowsTheBody) {
  // Base 0 is used so that the fallback value is also the right one: the load can find its files
  // only if each bad epoch is read as 0.
  ASSERT_TRUE(write_generation_commit(dir_.path(), model_base("k", 0), false));
  ASSERT_TRUE(write_generation_delta(dir_.path(), model_delta("k", 0, 1), false));

  // base_epoch absent, -1 or 2.5 all mean g0.
  for (const Value& epoch : {Value(), Value::from_i64(-1), Value::from_double(2.5)}) {
    CommitManifest manifest = with_body({});
    json::Object& members = manifest.body.as_object();
    std::erase_if(members, [](const json::Member& m) { return m.key == "base_epoch"; });
    if (!epoch.is_null()) members.push_back({"base_epoch", epoch});
    auto store = load_generation_store(dir_.path(), manifest);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->base_epoch, 0u);
    EXPECT_EQ(canon(store->state), canon(model_state(1)));
  }

  // A null journal entry loads the snapshot as it lies, without replay.
  auto raw = load_generation_store(dir_.path(), with_body({{"json", Value()}}));
  // Gives the model of generation 0 although the live commit is generation 1, which shows that the
  // delta comes from the journal entry and not from segment files lying in the directory.
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(canon(raw->state), canon(model_state(0)));
  EXPECT_FALSE(raw->journal_manifest);

  // Texts: null means none; a pre-journal layout is refused for migration.
  auto no_text = load_generation_store(dir_.path(), with_body({{"sptext", Value()}}));
  ASSERT_TRUE(no_text);
  EXPECT_TRUE(no_text->texts.empty());
  // Both values lack a base block: one is not an object at all, the other is an object with only a
  // delta list. Refusing them keeps older texts from being taken for an empty set.
  for (const Value& old_text : {Value("raw"), obj({{"deltas", Value(json::Array{})}})}) {
    auto refused = load_generation_store(dir_.path(), with_body({{"sptext", old_text}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              invalid("unsupported pre-journal raw-text layout (no journaled base); the "
                            "Python reader must migrate this store"));
  }

  auto store = load_generation_store(
      dir_.path(), with_body({{"spvf", obj({{"vf_epoch", u(1)}})}, {"applied_lsn", Value("x")}}));
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->spvf_manifest, obj({{"vf_epoch", u(1)}}));
  // The string is not a usable number, so the generation, 1, stands in for it and the load goes
  // on.
  EXPECT_EQ(store->applied_lsn, 1u);
  EXPECT_TRUE(store->wal_records.empty());
  EXPECT_FALSE(store->legacy_layout);
}

// The full-precision store opens with the load; one that fails is reported
// on standard error and left out, and the load goes on.
TEST_F(GenerationTest, FullPrecisionReader) {
  // Four float32 values of 4 bytes each make a row of 16 bytes, which must fit the dimension of 4
  // passed below.
  std::vector<std::uint8_t> row(16, 0);
  const spvf_store::EncodedRow rows[] = {{11, row}, {12, row}};
  auto spvf = spvf_store::record_encoded_base_with_fsync(dir_.path(), "k", 1,
                                                         spvf_store::SpvfDtype::Float32, 4, rows,
                                                         false);
  ASSERT_TRUE(spvf) << spvf.error();
  GenerationCommitWrite write = model_base("k", 1);
  // The full-precision file is written first and its manifest is then pinned by the base commit,
  // so the commit never points at a file that is not there yet.
  write.spvf = *spvf;
  ASSERT_TRUE(write_generation_commit(dir_.path(), write, false));
  ::testing::internal::CaptureStderr();
  auto store = load();
  // A good file must load in silence, so that a line on standard error can be relied on to mean
  // trouble.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(store->spvf_reader);
  EXPECT_EQ(store->spvf_reader->dim(), 4u);
  EXPECT_EQ(*store->spvf_manifest, *spvf);

  const struct {
    std::function<void()> change;
    const char* line_start;
  } cases[] = {
      {[&] {
         CommitManifest other = with_body({{"spvf", *spvf}});
         std::erase_if(other.body.as_object(), [](const json::Member& m) { return m.key == "spvf"; });
         // The manifest is otherwise good but names the index key other, so only the check against
         // the store's own key can turn it down. That is reported as corrupt, while the missing
         // file in the next case is reported as unavailable.
         Value foreign = *spvf;
         std::erase_if(foreign.as_object(), [](const json::Member& m) { return m.key == "index_key"; });
         foreign.as_object().push_back({"index_key", "other"});
         other.body.as_object().push_back({"spvf", foreign});
         ASSERT_TRUE(commit_manifest::write_commit_manifest(dir_ / "k.commit.json", other.body, false));
       },
       "mirldb: corrupt spvf sidecar for index k; rescore disabled: corrupt spvf sidecar: "},
      {[&] {
         // The first case left its foreign manifest on disk. The good one is put back before the
         // file is removed, or the load would stop at the key and not reach the missing file.
         ASSERT_TRUE(commit_manifest::write_commit_manifest(dir_ / "k.commit.json",
                                                            with_body({{"spvf", *spvf}}).body, false));
         fs::remove(gen("vf1.spvf"));
       },
       "mirldb: unavailable spvf sidecar for index k; rescore disabled: spvf I/O error: "},
  };
  for (const auto& c : cases) {
    c.change();
    ::testing::internal::CaptureStderr();
    auto without = load();
    const std::string line = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(without) << without.error();
    EXPECT_FALSE(without->spvf_reader);
    // The manifest is kept even without a reader, so a caller can tell a store whose
    // full-precision part failed to open from one that has none.
    EXPECT_TRUE(without->spvf_manifest);
    EXPECT_TRUE(line.starts_with(c.line_start)) << line;
    EXPECT_TRUE(line.ends_with("\n")) << line;
  }
}

// A manifest write that fails before its rename leaves the live manifest as
// it was: the failure is returned, with no alarm about an undo.
TEST_F(GenerationTest, ManifestWriteFailingBeforeItsRenameHasNothingToUndo) {
  ASSERT_TRUE(write_generation_commit(dir_.path(), model_base("k", 1), false));
  const std::string before = testing::read_file(dir_ / "k.commit.json");
  fs::create_directories(dir_ / "k.commit.json.tmp" / "x");  // the temp file cannot be made
  ::testing::internal::CaptureStderr();
  // The body is the live one unchanged, so the only thing that can fail is the writing itself.
  auto replaced = replace_commit_manifest(dir_.path(), "k", with_body({}).body, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().message.starts_with("could not create temp file: "));
  EXPECT_EQ(testing::read_file(dir_ / "k.commit.json"), before);
}

// Keys from the body become paths: they must be plain names.
TEST_F(GenerationTest, LoadRefusesUnsafeKeys) {
  ASSERT_TRUE(write_generation_commit(dir_.path(), model_base("k", 1), false));
  const struct {
    Value key;
    const char* message;
  } cases[] = {
      {Value(""), "commit manifest body is missing index_key"},
      {Value::from_u64(5), "commit manifest body is missing index_key"},
      {Value("../k"), "commit manifest body index_key is not a plain name: ../k"},
      {Value("/tmp/k"), "commit manifest body index_key is not a plain name: /tmp/k"},
      {Value("a/k"), "commit manifest body index_key is not a plain name: a/k"},
      {Value(".."), "commit manifest body index_key is not a plain name: .."},
  };
  for (const auto& c : cases) {
    auto store = load_generation_store(dir_.path(), with_body({{"index_key", c.key}}));
    ASSERT_FALSE(store) << c.message;
    EXPECT_EQ(store.error(), corrupt(c.message));
  }
  CommitManifest array_body = *live();
  // The kind of the body is checked first, so an array is reported as such and not as a missing
  // index_key.
  array_body.body = Value(json::Array{});
  EXPECT_EQ(load_generation_store(dir_.path(), array_body).error(),
            corrupt("commit manifest body must be a JSON object"));
}

// Every file a load reads is checked against its pinned digest: damage,
// truncation or absence is CorruptStore, never a smaller state.
TEST_F(GenerationTest, LoadRefusesDamagedFiles) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* message_start;
  } cases[] = {
      {"snapshot changed",
       [](const fs::path& g) { write_file(g / "g1.json", read_file(g / "g1.json") + " "); },
       "state journal base snapshot failed manifest checksum"},
      {"snapshot missing", [](const fs::path& g) { fs::remove(g / "g1.json"); }, ""},
      {"segment truncated",
       [](const fs::path& g) {
         // Generation 3 is the second delta on base 1, hence segment 2. Cutting 3 bytes off the
         // end is a tear in the newest segment, and the load must not quietly fall back to
         // generation 2.
         const fs::path s = g / "g1.json.json-delta/delta-00000002.jsd";
         const std::string bytes = read_file(s);
         write_file(s, bytes.substr(0, bytes.size() - 3));
       },
       "state journal segment failed manifest checksum"},
      {"segment missing",
       [](const fs::path& g) { fs::remove(g / "g1.json.json-delta/delta-00000001.jsd"); },
       "state journal segment is missing: delta-00000001.jsd"},
  };
  for (const auto& c : cases) {
    // Damage is lasting, so each case builds its own store: a base and two deltas.
    ScratchDir dir;
    ASSERT_TRUE(write_generation_commit(dir.path(), model_base("k", 1), false));
    for (std::uint64_t g = 2; g <= 3; ++g) {
      ASSERT_TRUE(write_generation_delta(dir.path(), model_delta("k", 1, g), false));
    }
    c.damage(dir / "k.gen");
    auto manifest = commit_manifest::read_commit_manifest(dir / "k.commit.json").value();
    auto store = load_generation_store(dir.path(), *manifest);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().code, CoreErrorCode::CorruptStore) << c.name;
    EXPECT_TRUE(store.error().message.starts_with(c.message_start)) << store.error();
  }
}

TEST_F(GenerationTest, StoreMetadata) {
  auto none = load_store_metadata(dir_.path(), "k");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), invalid("no committed generation for index key k"));

  GenerationCommitWrite write = model_base("k", 4);
  write.applied_lsn = 9;
  // The snapshot is cut down to the one member that matters here. Its documents and chunks are
  // missing, which a base commit accepts.
  write.state_snapshot = obj({{"native_dim", u(384)}});
  ASSERT_TRUE(write_generation_commit(dir_.path(), write, false));
  // native_dim from the body: the snapshot is never opened.
  fs::remove(gen("g4.json"));
  auto meta = load_store_metadata(dir_.path(), "k");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->native_dim, 384u);
  EXPECT_EQ(meta->generation, 4u);
  EXPECT_EQ(meta->applied_lsn, 9u);

  // Without it in the body the snapshot's counts, digest-checked; without it
  // anywhere 0.
  write.base_epoch = write.generation = 5;
  write.state_snapshot = obj({{"other", u(1)}});
  ASSERT_TRUE(write_generation_commit(dir_.path(), write, false));
  meta = load_store_metadata(dir_.path(), "k");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->native_dim, 0u);
  write.base_epoch = write.generation = 6;
  write.state_snapshot = obj({{"native_dim", u(16)}});
  ASSERT_TRUE(write_generation_commit(dir_.path(), write, false));
  // The commit copied native_dim into the body, so it is taken out again by hand to force the
  // reader back to the snapshot and its 16.
  CommitManifest no_dim = with_body({});
  std::erase_if(no_dim.body.as_object(), [](const json::Member& m) { return m.key == "native_dim"; });
  ASSERT_TRUE(commit_manifest::write_commit_manifest(dir_ / "k.commit.json", no_dim.body, false));
  EXPECT_EQ(load_store_metadata(dir_.path(), "k")->native_dim, 16u);
  // Still valid JSON with a believable number: without the digest check the reader would answer 17
  // and nothing would look wrong.
  write_file(gen("g6.json"), R"({"native_dim": 17})");
  EXPECT_EQ(load_store_metadata(dir_.path(), "k").error(),
            corrupt("state journal base snapshot failed manifest checksum"));
}

TEST(PreGenerationLayout, LoadsReadOnly) {
  ScratchDir dir;
  // An array shows that the older loader hands back whatever JSON value the file holds and does
  // not ask for an object.
  write_file(dir / "k.json", "[1, 2]\n");
  auto loaded = legacy::load_top_level_json(dir.path(), "k");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->first, parse("[1, 2]"));
  EXPECT_TRUE(loaded->second.empty());
  // No file gives an empty result and not an error, so a store without a quantized index still
  // opens.
  EXPECT_FALSE(legacy_spim_path(dir.path(), "k"));
  write_file(dir / "k.spim", "x");
  EXPECT_EQ(legacy_spim_path(dir.path(), "k"), dir / "k.spim");

  // Texts beside it: schema version 1 only.
  const Value documents = obj({{"documents", obj({{"a", "alpha"}, {"b", "beta"}})}});
  write_file(dir / "t.json", "{}");
  write_file(dir / "t.sptext", canon(checksummed_body_payload(1, documents)));
  auto texts = legacy::load_top_level_json(dir.path(), "t");
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(texts->second, (TextDocuments{{"a", "alpha"}, {"b", "beta"}}));
  // The payload is built the same way as the good one, so its checksum fits and the version alone
  // is the reason for the refusal.
  write_file(dir / "t.sptext", canon(checksummed_body_payload(2, documents)));
  EXPECT_EQ(legacy::load_top_level_json(dir.path(), "t").error().code,
            CoreErrorCode::CorruptStore);
  // Both files are cleared away so that the count at the end covers a known set.
  fs::remove(dir / "t.json");
  fs::remove(dir / "t.sptext");

  write_file(dir / "bad.json", "{");
  auto bad = legacy::load_top_level_json(dir.path(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("legacy top-level state snapshot is corrupt: "));
  auto missing = legacy::load_top_level_json(dir.path(), "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().message.starts_with("legacy top-level state snapshot could not be read: "));
  // The key rule holds for the older layout too: k.json exists, yet it cannot be reached by way of
  // a parent directory.
  EXPECT_FALSE(legacy::load_top_level_json(dir.path(), "../k"));
  // Nothing was written.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // What is left is k.json, k.spim and bad.json, all written by the test. A lock, a temporary file
  // or a new generation directory would raise the count.
  EXPECT_EQ(entries, 3u);
}

}  // namespace
}  // namespace mirldb::storage
