// Managed mode over engine-written stores: plan, requirements, materialize
// from a staging directory of <sha256> blobs, and the pin.
#include "mirldb-cloud-core/src/managed.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/local_artifact_store.h"
#include "mirldb-cloud-core/src/snapshot_identity.h"
#include "mirldb-cloud-core/src/sync_state.h"
#include "mirldb-cloud-core/tests/cloud_test_support.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::cloud {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::tree;
using testing::write_file;
namespace fs = std::filesystem;

constexpr const char* kKey = "docs";
constexpr const char* kRemoteId = "fennimar://svc/team/docs";

// Adds documents d<first> to d<first+count-1> and persists them, so a call with (10, 1) and then
// one with (11, 1) on the same directory commits d10 first and d11 on top. ASSERT_ needs a void
// function, and a failure here ends this helper, not the test that called it.
void commit_docs(const fs::path& dir, int first, int count) {
  auto opened = engine::CoreEngine::open(engine::testing::open_options(dir, "generation"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  engine::CoreEngine engine = std::move(opened).value();
  // The index is created on the first call for a directory; a later call finds the key in the list
  // and just adds to it.
  const std::vector<std::string> ids = engine.index_ids();
  if (std::find(ids.begin(), ids.end(), kKey) == ids.end()) {
    ASSERT_TRUE(engine.create_index_with_options(engine::testing::create_options(kKey)));
  }
  std::vector<CoreVectorDocument> docs;
  for (int i = first; i < first + count; ++i) {
    docs.push_back(engine::testing::vector_doc("d" + std::to_string(i), engine::testing::axis(i),
                                               {}, "text " + std::to_string(i)));
  }
  ASSERT_TRUE(engine.upsert_vectors(kKey, docs));
  ASSERT_TRUE(engine.persist());
}

// The directory must already hold a commit for kKey. EXPECT_ is used because ASSERT_ does not
// compile in a function that returns a value.
json::Value head(const fs::path& dir) {
  LocalArtifactStore store(dir, false);
  auto body = store.read_pointer(kKey);
  EXPECT_TRUE(body && body->has_value());
  return **body;
}

// `src` plays the managed remote's content, `dst` is the local end under test and `staging` is the
// client's download area. The fixture creates none of the three, which the tests that check for an
// untouched `dst` depend on.
class ManagedTest : public ::testing::Test {
 protected:
  fs::path src() const { return dir_ / "src"; }
  fs::path dst() const { return dir_ / "dst"; }
  fs::path staging() const { return dir_ / "staging"; }

  // Downloads what the requirements list from the source directory into
  // staging, as a service client would.
  void stage(const json::Value& body) {
    // The list depends on what `dst` pins at this moment, so it has to be taken before the
    // materialize call. Blobs are written under their digest rather than their artifact name,
    // since that is how the staging store finds them.
    auto needed = managed_pull_requirements(dst().string(), kKey, body);
    ASSERT_TRUE(needed) << needed.error();
    for (const ArtifactRef& ref : *needed) {
      write_file(staging() / ref.sha256, read_file(src() / ref.name));
    }
    // Covers an empty requirements list, where the loop above has written nothing.
    fs::create_directories(staging());
  }

  ScratchDir dir_;
};

// With neither a local commit nor a remote head there is nothing to move, which counts as in sync.
// The last check shows that planning leaves the absent directory absent.
TEST_F(ManagedTest, PlanOfAnEmptyDirectory) {
  auto plan = managed_plan(dst().string(), kKey, kRemoteId, std::nullopt, {});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_FALSE(plan->local.has_value());
  EXPECT_FALSE(plan->remote.has_value());
  EXPECT_FALSE(plan->base.has_value());
  EXPECT_EQ(plan->status.classification, "in_sync");
  EXPECT_TRUE(plan->status.in_sync);
  EXPECT_FALSE(plan->local_raw_snapshot_id.has_value());
  EXPECT_FALSE(fs::exists(dst()));
}

TEST_F(ManagedTest, PlanOfALocalCommitIsRedactedAndCarriesItsPointerDocument) {
  commit_docs(src(), 0, 3);
  auto plan = managed_plan(src().string(), kKey, kRemoteId, std::nullopt, {});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->status.classification, "local_ahead");
  EXPECT_TRUE(plan->status.ships_base);
  ASSERT_TRUE(plan->local.has_value());
  EXPECT_FALSE(plan->local->side.has_text);
  // Redaction alters the body, so the side that would be pushed and the commit on disk have
  // different ids. The raw id belongs to the pointer as it stands on disk, while the pointer
  // document is rendered from the redacted body.
  EXPECT_NE(*plan->local_raw_snapshot_id, plan->local->side.snapshot_id);
  EXPECT_EQ(*plan->local_raw_snapshot_id, *snapshot_id(head(src())));
  EXPECT_EQ(*identity_from_document(plan->local->pointer_document),
            plan->local->side.snapshot_id);

  // With both opt-ins nothing is redacted, so the two ids fall together.
  auto with_text = managed_plan(src().string(), kKey, kRemoteId, std::nullopt, {true, true});
  ASSERT_TRUE(with_text);
  EXPECT_TRUE(with_text->local->side.has_text);
  EXPECT_EQ(*with_text->local_raw_snapshot_id, with_text->local->side.snapshot_id);
}

TEST_F(ManagedTest, MaterializeRestoresRecordsTheBaseAndThenPlansInSync) {
  commit_docs(src(), 0, 4);
  const json::Value body = head(src());
  auto plan = managed_plan(dst().string(), kKey, kRemoteId, body, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->status.classification, "remote_ahead");
  stage(body);
  // The empty string pins the state \"no local commit\", which matches the absent `dst`. It is not
  // the same as passing no pin, which would accept whatever commit is there.
  auto pulled = managed_materialize(dst().string(), kKey, kRemoteId, body, staging().string(),
                                    false, std::string_view(""));
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->opened.document_count, 4u);
  EXPECT_TRUE(pulled->report.pointer_published);

  auto sidecar = read_sync_state(dst(), kKey);
  ASSERT_TRUE(sidecar && sidecar->state.has_value());
  EXPECT_EQ(sidecar->state->remote, kRemoteId);
  // The pulled body still holds its text, so the local side is planned with both opt-ins to be
  // compared in the same unredacted form.
  auto after = managed_plan(dst().string(), kKey, kRemoteId, body, {true, true});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status.classification, "in_sync");
  EXPECT_TRUE(after->base_is_current);
  // Another spelling of the remote is another remote.
  auto other = managed_plan(dst().string(), kKey, std::string(kRemoteId) + "/", body, {});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->base.has_value());
  EXPECT_FALSE(other->status.sidecar_present);
  // Nothing more to download for the same body.
  auto needed = managed_pull_requirements(dst().string(), kKey, body);
  ASSERT_TRUE(needed);
  EXPECT_TRUE(needed->empty());
}

TEST_F(ManagedTest, PinRefusesALocalCommitThatLandedAfterThePlan) {
  commit_docs(src(), 0, 3);
  commit_docs(dst(), 10, 1);
  const json::Value body = head(src());
  auto plan = managed_plan(dst().string(), kKey, kRemoteId, body, {});
  ASSERT_TRUE(plan);
  stage(body);
  commit_docs(dst(), 11, 1);  // lands after classification
  const json::Value local_before = head(dst());
  // The pin is the raw id from the plan. The redacted side's id would name a body that the local
  // pointer does not hold, as the plan ran under the default policy.
  auto refused = managed_materialize(dst().string(), kKey, kRemoteId, body, staging().string(),
                                     false, std::string_view(*plan->local_raw_snapshot_id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ArtifactStoreErrorKind::SyncRefused);
  EXPECT_EQ(refused.error().to_string(),
            "sync refused: local and remote are stale; " + std::string(kStaleHint));
  // The refusal has to leave the commit with d11 in place, not just report an error.
  EXPECT_TRUE(json_values_equal(head(dst()), local_before));
}

TEST_F(ManagedTest, MissingOrCorruptBlobMovesNothing) {
  commit_docs(src(), 0, 3);
  const json::Value body = head(src());
  stage(body);
  auto needed = managed_pull_requirements(dst().string(), kKey, body);
  ASSERT_TRUE(needed && !needed->empty());
  // The last entry in inventory order is taken, so the blobs listed before it are good and the
  // failure can come after some of them have been read.
  const ArtifactRef victim = needed->back();
  const fs::path blob = staging() / victim.sha256;
  const std::string bytes = read_file(blob);

  fs::remove(blob);
  auto missing = managed_materialize(dst().string(), kKey, kRemoteId, body, staging().string(),
                                     false, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ArtifactStoreErrorKind::NotFound);
  EXPECT_NE(missing.error().to_string().find("was not downloaded into the staging directory"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dst() / "docs.commit.json"));

  std::string corrupt = bytes;
  // One bit is flipped and the length kept, so a size check cannot notice the damage; the digest
  // has to. The blob also keeps its file name, which still states the digest of the good bytes.
  corrupt[corrupt.size() / 2] ^= 0x20;
  write_file(blob, corrupt);
  auto damaged = managed_materialize(dst().string(), kKey, kRemoteId, body, staging().string(),
                                     false, std::nullopt);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), ArtifactStoreErrorKind::Integrity);
  EXPECT_FALSE(fs::exists(dst() / "docs.commit.json"));
  EXPECT_FALSE(fs::exists(dst() / "docs.fennimar"));
}

TEST_F(ManagedTest, StagingStoreRefusals) {
  ArtifactRef bad{"docs.gen/x", "ABC", 0, "json", true};
  ArtifactRef good{"docs.gen/y", std::string(64, 'a'), 0, "json", true};
  // Three refusals in the order they are met: a name the pull body does not list, a listed name
  // whose digest is malformed, and a valid digest with no file. No file exists for \"ABC\" either,
  // yet the digest is what gets reported, so its form is checked before the directory is
  // consulted.
  StagingBlobStore store(staging(), {bad, good});
  auto unknown = store.open_read("docs.gen/z");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            "artifact \"artifact \\\"docs.gen/z\\\" is not referenced by the pull body\" not "
            "found");
  auto malformed = store.open_read("docs.gen/x");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().to_string(), "\"ABC\" is not a lowercase-hex sha256 digest");
  auto absent = store.open_read("docs.gen/y");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), ArtifactStoreErrorKind::NotFound);
}

TEST_F(ManagedTest, UrlLocalEndIsRefusedEverywhere) {
  const std::string url = "s3://bucket/x";
  // An empty object is no usable commit body, yet each call reports the directory, so the local
  // end is checked ahead of the body.
  const json::Value body = testing::obj({});
  const std::string expected =
      "a managed transfer's local end must be a directory path, got \"s3://bucket/x\"";
  EXPECT_EQ(managed_plan(url, kKey, kRemoteId, std::nullopt, {}).error().to_string(), expected);
  EXPECT_EQ(managed_pull_requirements(url, kKey, body).error().to_string(), expected);
  EXPECT_EQ(managed_record_base(url, kKey, kRemoteId, body).error().to_string(), expected);
  EXPECT_EQ(managed_materialize(url, kKey, kRemoteId, body, staging().string(), false,
                                std::nullopt)
                .error()
                .to_string(),
            expected);
}

}  // namespace
}  // namespace mirldb::cloud
