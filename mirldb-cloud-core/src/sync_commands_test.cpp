// push, pull, sync, status, verify and the key listing over engine-written
// stores and local directory remotes.
#include "mirldb-cloud-core/src/sync_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/src/file_io.h"
#include "mirldb-cloud-core/src/local_artifact_store.h"
#include "mirldb-cloud-core/src/sync_state.h"
#include "mirldb-cloud-core/tests/cloud_test_support.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/persistent_lock.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::cloud {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::tree;
using testing::write_file;
namespace fs = std::filesystem;

// The tests below spell out "docs.fennimar", "docs.gen" and "docs.wal" by hand, so changing this
// key means changing those literals and the expected error texts with it.
constexpr const char* kKey = "docs";

// The tests pass "wal" when they need upserts that stay uncheckpointed; the default "generation"
// serves those that persist. The caller owns the returned engine and must let it go before a
// command works on the same directory.
engine::CoreEngine open_engine(const fs::path& dir, const std::string& mode = "generation") {
  auto engine = engine::CoreEngine::open(engine::testing::open_options(dir, mode));
  EXPECT_TRUE(engine) << engine.error().to_string();
  return std::move(engine).value();
}

// Documents first..first+count of the key "docs", with text so that the
// text and lexical stores exist; the index is created when missing.
void commit_docs(const fs::path& dir, int first, int count) {
  engine::CoreEngine engine = open_engine(dir);
  const std::vector<std::string> ids = engine.index_ids();
  // Creating only when absent lets a later call extend the same index: (0, 20) followed by (20, 2)
  // adds d20 and d21 in a new commit on top of the first.
  if (std::find(ids.begin(), ids.end(), kKey) == ids.end()) {
    ASSERT_TRUE(engine.create_index_with_options(engine::testing::create_options(kKey)));
  }
  std::vector<CoreVectorDocument> docs;
  for (int i = first; i < first + count; ++i) {
    docs.push_back(engine::testing::vector_doc("d" + std::to_string(i), engine::testing::axis(i),
                                               {}, "word" + std::to_string(i) + " shared"));
  }
  // A failed ASSERT returns from this helper only; the calling test records the failure and
  // carries on.
  ASSERT_TRUE(engine.upsert_vectors(kKey, docs));
  ASSERT_TRUE(engine.persist());
}

// Reports success instead of asserting, so that the race hook further down can give up quietly.
// Nothing is persisted here: the caller chooses between discard, which leaves the operation in the
// WAL, and persist.
bool upsert_one(engine::CoreEngine& engine, const std::string& id) {
  const std::vector<CoreVectorDocument> docs = {
      engine::testing::vector_doc(id, engine::testing::axis(1))};
  return engine.upsert_vectors(kKey, docs).has_value();
}

// The store answers with a result holding an optional. A failed read is recorded as a test failure
// and an absent pointer is not, yet both come back as nullopt.
std::optional<json::Value> pointer(const fs::path& dir) {
  LocalArtifactStore store(dir, false);
  auto body = store.read_pointer(kKey);
  EXPECT_TRUE(body);
  return body ? *body : std::nullopt;
}

// Each test works on up to three sibling directories under one scratch root. Tests that need an
// empty store create it themselves, because others check that a command did not create the remote.
class SyncCommandsTest : public ::testing::Test {
 protected:
  std::string local() const { return (dir_ / "local").string(); }
  std::string remote() const { return (dir_ / "remote").string(); }
  std::string other() const { return (dir_ / "other").string(); }
  ScratchDir dir_;
};

TEST_F(SyncCommandsTest, PushPullRoundTripOpensWithTheSourceCounts) {
  commit_docs(local(), 0, 5);
  auto pushed = push_generation(local(), remote(), kKey, {});
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_TRUE(pushed->pointer_published);
  EXPECT_GT(pushed->artifacts_written, 0u);
  // Redacted by default: the remote head carries no text or lexical store.
  const json::Value head = *pointer(remote());
  // Redaction keeps the key and sets its value to null, so find still returns something to
  // dereference.
  EXPECT_TRUE(head.find("sptext")->is_null());
  EXPECT_TRUE(head.find("splex")->is_null());

  auto pulled = pull_generation(remote(), other(), kKey);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->opened.document_count, 5u);
  // The remote was empty before the push and the other directory before the pull, so neither
  // transfer had anything to skip and the two counts must agree.
  EXPECT_EQ(pulled->report.artifacts_written, pushed->artifacts_written);
  EXPECT_TRUE(verify_target(other(), kKey));

  // A second push of the same body moves nothing.
  auto again = push_generation(local(), remote(), kKey, {});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->pointer_published);
  EXPECT_EQ(again->artifacts_written, 0u);
  EXPECT_EQ(again->bytes_written, 0u);
}

TEST_F(SyncCommandsTest, IncrementalPushShipsOnlyTheDelta) {
  commit_docs(local(), 0, 20);
  // Both pushes use the same policy, so the drop in bytes comes from the two added documents and
  // not from a different selection of artifacts.
  auto first = push_generation(local(), remote(), kKey, {true, true});
  ASSERT_TRUE(first);
  commit_docs(local(), 20, 2);
  auto second = push_generation(local(), remote(), kKey, {true, true});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->pointer_published);
  EXPECT_LT(second->bytes_written, first->bytes_written);
  EXPECT_GT(second->artifacts_skipped, 0u);
}

TEST_F(SyncCommandsTest, PushWithoutACommitWritesNothingAtTheRemote) {
  // The directory exists but holds no commit, which makes the missing generation the cause of the
  // failure, not a missing path.
  fs::create_directories(local());
  auto pushed = push_generation(local(), remote(), kKey, {});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind(), ArtifactStoreErrorKind::NotFound);
  EXPECT_EQ(pushed.error().to_string(),
            "artifact \"no committed generation to export for index key \\\"docs\\\"\" not found");
  EXPECT_FALSE(fs::exists(remote()));
}

TEST_F(SyncCommandsTest, PullRefusesPendingWalAndChangesNothing) {
  commit_docs(remote(), 0, 3);
  commit_docs(local(), 10, 1);
  {
    engine::CoreEngine engine = open_engine(local(), "wal");
    ASSERT_TRUE(upsert_one(engine, "w1"));
    ASSERT_TRUE(upsert_one(engine, "w2"));
    // Discarding without a persist leaves w1 and w2 in the WAL, which gives the count of 2 in the
    // expected message. The enclosing block ends the engine's life before the pull needs the
    // directory.
    engine.discard();
  }
  const auto before = tree(local());
  auto pulled = pull_generation(remote(), local(), kKey);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind(), ArtifactStoreErrorKind::PendingWal);
  EXPECT_EQ(pulled.error().to_string(),
            "the destination database holds 2 uncheckpointed WAL operation(s); " +
                std::string(kPullWalHint));
  auto after = tree(local());
  // The lock file is dropped from both snapshots, since taking the writer lock may touch it even
  // when the pull is refused.
  after.erase(".mirldb.lock");
  auto expected = before;
  expected.erase(".mirldb.lock");
  EXPECT_EQ(after, expected);
}

TEST_F(SyncCommandsTest, PullWaitsForTheWriterLockThenFails) {
  commit_docs(remote(), 0, 2);
  fs::create_directories(local());
  ::setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "0.1", 1);
  // The lock has to stay held in this variable until the pull has returned; the short timeout set
  // above keeps that wait brief.
  auto held = engine::acquire_dir_writer_lock(local());
  ASSERT_TRUE(held);
  auto pulled = pull_generation(remote(), local(), kKey);
  ::unsetenv("MIRLDB_PERSIST_LOCK_TIMEOUT");
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind(), ArtifactStoreErrorKind::Core);
  EXPECT_NE(pulled.error().to_string().find("another writer holds the mirldb lock"),
            std::string::npos);
  EXPECT_FALSE(pointer(local()).has_value());
}

TEST_F(SyncCommandsTest, PullOfAUrlDirIsRefusedBeforeAnyStoreOpens) {
  // The remote path does not exist either, so getting the message about the local end shows that
  // this check comes first.
  auto pulled = pull_generation("/nowhere", "s3://bucket/x", kKey);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().to_string(),
            "pull's local end must be a directory path, got \"s3://bucket/x\"");
}

TEST_F(SyncCommandsTest, SyncFollowsTheClassification) {
  fs::create_directories(local());
  // Neither end has a commit: nothing to do, no sidecar.
  auto nothing = sync_generation(local(), remote(), kKey, {}, ForceMode::None);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(nothing->classification, "in_sync");
  EXPECT_EQ(nothing->action, "none");
  EXPECT_FALSE(fs::exists(fs::path(local()) / "docs.fennimar"));

  // Only the local end has a commit now, so the sync counts it as ahead and pushes without needing
  // a recorded base.
  commit_docs(local(), 0, 3);
  auto pushed = sync_generation(local(), remote(), kKey, {}, ForceMode::None);
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(pushed->classification, "local_ahead");
  EXPECT_EQ(pushed->action, "push");
  EXPECT_FALSE(pushed->forced);

  // The sidecar deleted: in sync all the same, and written again once.
  fs::remove(fs::path(local()) / "docs.fennimar");
  auto refreshed = sync_generation(local(), remote(), kKey, {}, ForceMode::None);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->classification, "in_sync");
  EXPECT_EQ(refreshed->action, "none");
  const std::string sidecar = read_file(fs::path(local()) / "docs.fennimar");
  ASSERT_FALSE(sidecar.empty());
  auto quiet = sync_generation(local(), remote(), kKey, {}, ForceMode::None);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(read_file(fs::path(local()) / "docs.fennimar"), sidecar);

  // Another directory without a commit pulls.
  auto pulled = sync_generation(other(), remote(), kKey, {}, ForceMode::None);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->classification, "remote_ahead");
  EXPECT_EQ(pulled->action, "pull");
  ASSERT_TRUE(pulled->opened.has_value());
  EXPECT_EQ(pulled->opened->document_count, 3u);
}

TEST_F(SyncCommandsTest, DivergedLineageIsRefusedUntilForced) {
  commit_docs(local(), 0, 3);
  ASSERT_TRUE(sync_generation(local(), remote(), kKey, {}, ForceMode::None));
  ASSERT_TRUE(pull_generation(remote(), other(), kKey));
  // From here the lineage splits. All three stores share the three-document generation; local adds
  // d10, while the other directory adds d20 and moves the remote with a plain fast-forward.
  // Local's recorded base then matches neither its own head nor the remote's.
  commit_docs(local(), 10, 1);
  commit_docs(other(), 20, 1);
  ASSERT_TRUE(sync_generation(other(), remote(), kKey, {}, ForceMode::None));

  const auto before = tree(local());
  auto refused = sync_generation(local(), remote(), kKey, {}, ForceMode::None);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ArtifactStoreErrorKind::SyncRefused);
  EXPECT_EQ(refused.error().to_string(),
            "sync refused: local and remote are diverged; " + std::string(kSyncRefusalHint));
  EXPECT_EQ(tree(local()), before);
  auto forced = sync_generation(local(), remote(), kKey, {}, ForceMode::Push);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(forced->classification, "diverged");
  EXPECT_TRUE(forced->forced);
  // The local head still refers to the text and lexical stores, so it has to be redacted under the
  // same default policy before it can equal what the push published.
  EXPECT_TRUE(json_values_equal(*pointer(remote()), redact_body({}, *pointer(local()))));
}

TEST_F(SyncCommandsTest, UntrustedBaseIsRefusedUntilForced) {
  commit_docs(local(), 0, 3);
  ASSERT_TRUE(push_generation(local(), remote(), kKey, {}));
  // The extra commit makes the two heads differ. With equal heads the sync would report in_sync
  // even without a usable sidecar, and the refusal would not be reached.
  commit_docs(local(), 3, 1);
  write_file(fs::path(local()) / "docs.fennimar", "{}");  // corrupt: no base to trust
  auto refused = sync_generation(local(), remote(), kKey, {}, ForceMode::None);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "sync refused: local and remote are unknown; " + std::string(kSyncRefusalHint) +
                std::string(kCorruptSidecarNote));

  auto forced = sync_generation(local(), remote(), kKey, {}, ForceMode::Push);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(forced->classification, "unknown");
  EXPECT_EQ(forced->action, "push");
  EXPECT_TRUE(forced->forced);
  EXPECT_TRUE(forced->sidecar_corrupt);
  EXPECT_TRUE(forced->report->pointer_published);
}

TEST_F(SyncCommandsTest, ForcedPullDiscardsTheWal) {
  commit_docs(remote(), 0, 3);
  ASSERT_TRUE(pull_generation(remote(), local(), kKey));
  // The remote goes from three documents to five, while the local committed head stays where the
  // pull left it. The pending upsert does not move that head, so the ends classify as remote_ahead
  // and it is the WAL alone that blocks the unforced sync.
  commit_docs(remote(), 3, 2);
  {
    engine::CoreEngine engine = open_engine(local(), "wal");
    ASSERT_TRUE(upsert_one(engine, "w1"));
    engine.discard();
  }
  auto unforced = sync_generation(local(), remote(), kKey, {}, ForceMode::None);
  ASSERT_FALSE(unforced);
  EXPECT_EQ(unforced.error().kind(), ArtifactStoreErrorKind::PendingWal);
  EXPECT_EQ(unforced.error().to_string(),
            "the destination database holds 1 uncheckpointed WAL operation(s); " +
                std::string(kSyncWalHint));

  auto forced = sync_generation(local(), remote(), kKey, {}, ForceMode::Pull);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(forced->classification, "remote_ahead");
  EXPECT_EQ(forced->action, "pull");
  // The flag is set although the classification would have allowed a fast-forward; force was
  // needed here to drop the WAL.
  EXPECT_TRUE(forced->forced);
  EXPECT_FALSE(fs::exists(fs::path(local()) / "docs.wal"));
  EXPECT_EQ(forced->opened->document_count, 5u);
}

// A forced pull reads the local head before it takes the writer lock. A
// local commit in between (here: compacted bases that collect the head's
// files) fails the pull's swap with a pointer conflict, before the restore
// looks for files the old head named; it read as a bare I/O error.
TEST_F(SyncCommandsTest, ForcedPullRefusesALocalCommitLandingBeforeItsLock) {
  ::setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "0", 1);
  int conflicts = 0;
  // Each round rebuilds the stores and lets the local commit land just before a later file open of
  // the sync: before open 0, then open 1, and so on. The loop ends once nth is past the last open
  // and the hook no longer fires.
  for (std::uint64_t nth = 0;; ++nth) {
    SCOPED_TRACE(nth);
    fs::remove_all(dir_.path());
    commit_docs(remote(), 0, 3);
    ASSERT_TRUE(pull_generation(remote(), local(), kKey));
    commit_docs(remote(), 3, 2);
    bool raced = false;
    const auto plan = base::file::FaultPlan::run_before_open(nth, [&] {
      // Set before the engine is opened, so a hook turned away by the lock still counts as fired
      // and the loop goes on to later opens.
      raced = true;
      auto opened = engine::CoreEngine::open(engine::testing::open_options(local(), "generation"));
      if (!opened) return;  // the pull holds the lock already
      for (int round = 0; round < 4; ++round) {
        if (!upsert_one(*opened, "local" + std::to_string(round))) return;
        if (!opened->compact(kKey) || !opened->persist()) return;
      }
    });
    // Starts as an error because the result must outlive the block that limits the injector to the
    // sync; the opens made by the setup and the checks are not counted.
    StoreResult<SyncOutcome> synced = base::fail(ArtifactStoreError::other("not run"));
    {
      base::file::FaultInjector racing(plan);
      synced = sync_generation(local(), remote(), kKey, {}, ForceMode::Pull);
    }
    if (!raced) break;
    // Success is a valid outcome too, for instance when the hook could not get the lock. A failure
    // must be a pointer conflict and nothing else.
    if (!synced) {
      EXPECT_EQ(synced.error().kind(), ArtifactStoreErrorKind::PointerConflict) << synced.error();
      ++conflicts;
    }
  }
  ::unsetenv("MIRLDB_PERSIST_LOCK_TIMEOUT");
  // Without this check the test would pass even if no round ever hit the window between reading
  // the head and taking the lock.
  EXPECT_GT(conflicts, 0);
}

TEST_F(SyncCommandsTest, StatusWritesNothingAndCountsTheUpload) {
  commit_docs(local(), 0, 4);
  // The snapshot covers the whole scratch root, so a write at either end would show.
  const auto before = tree(dir_.path());
  auto status = sync_status(local(), remote(), kKey, {});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(tree(dir_.path()), before);
  EXPECT_FALSE(fs::exists(remote()));
  EXPECT_FALSE(status->in_sync);
  EXPECT_TRUE(status->ships_base);
  EXPECT_GT(status->artifacts_to_upload, 0u);
  EXPECT_EQ(status->classification, "local_ahead");
  EXPECT_FALSE(status->sidecar_present);

  ASSERT_TRUE(push_generation(local(), remote(), kKey, {}));
  status = sync_status(local(), remote(), kKey, {});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->in_sync);
  EXPECT_EQ(status->artifacts_to_upload, 0u);
  EXPECT_TRUE(status->sidecar_present);
  EXPECT_EQ(status->classification, "in_sync");
  EXPECT_EQ(status->base_generation, status->local_generation);
}

TEST_F(SyncCommandsTest, VerifyFindsChangedAndMissingArtifacts) {
  commit_docs(local(), 0, 4);
  auto intact = verify_target(local(), kKey);
  ASSERT_TRUE(intact) << intact.error();
  std::uint64_t total = 0;
  for (const auto& [name, bytes] : tree(fs::path(local()) / "docs.gen")) {
    // Manifests are left out because verification counts artifact bytes only. After this single
    // commit_docs call the remaining files are the ones the generation pins, so the sums match.
    if (!name.ends_with("manifest.json")) total += bytes.size();
  }
  EXPECT_EQ(intact->bytes_verified, total);
  EXPECT_GT(intact->artifacts_verified, 0u);

  // One byte of the first artifact changed.
  fs::path victim;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(local()) / "docs.gen")) {
    if (entry.is_regular_file() && entry.path().filename() != "manifest.json") {
      victim = entry.path();
      break;
    }
  }
  std::string bytes = read_file(victim);
  // Flipping the lowest bit keeps the file length unchanged, so only the hash can reveal the
  // difference.
  bytes[0] ^= 1;
  write_file(victim, bytes);
  auto changed = verify_target(local(), kKey);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), ArtifactStoreErrorKind::Integrity);
  EXPECT_NE(changed.error().to_string().find("failed checksum: manifest records"),
            std::string::npos);
  // Removing the same artifact moves the failure from Integrity to NotFound, which keeps damage
  // and absence apart.
  fs::remove(victim);
  auto missing = verify_target(local(), kKey);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ArtifactStoreErrorKind::NotFound);

  auto none = verify_target(local(), "absent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ArtifactStoreErrorKind::NotFound);
}

TEST_F(SyncCommandsTest, KeysListsCommitManifestsInByteOrder) {
  const fs::path d = dir_ / "keys";
  // Keys come from file names alone, as these files are empty. The suffix ".commit.json" is cut
  // off, so "C.commit.json" gives "C" and ".commit.json" gives an empty key, while the ".tmp" name
  // and "x.json" do not match.
  for (const char* name : {"b.commit.json", "a.commit.json", "a.commit.json.tmp", "x.json",
                           "C.commit.json", ".commit.json"}) {
    write_file(d / name, "");
  }
  // A directory with the suffix is listed as well, as the key "dir".
  fs::create_directories(d / "dir.commit.json");
  auto keys = list_index_keys(d.string());
  ASSERT_TRUE(keys);
  // Byte order puts "C" (0x43) before "a" (0x61), and the empty key before both.
  EXPECT_EQ(*keys, (std::vector<std::string>{"", "C", "a", "b", "dir"}));
  // A regular file, a missing path and a URL all give a successful empty list, so callers cannot
  // tell them from a store without commits.
  for (const std::string& not_dir : {(d / "x.json").string(), (dir_ / "absent").string(),
                                     std::string("s3://bucket/p"), std::string()}) {
    auto empty = list_index_keys(not_dir);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty()) << not_dir;
  }
}

}  // namespace
}  // namespace mirldb::cloud
