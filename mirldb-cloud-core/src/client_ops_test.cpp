/*
 * Exercises the client-side sync helpers: naming a remote, reducing a body to a snapshot
 * reference, recording and trusting a base, and guarding a write-ahead log. Two scope guards
 * change process-wide state, the environment and the working directory, and put it back on exit,
 * even when a failed ASSERT returns early. The base test is a round trip: record_base writes the
 * sidecar, read_sidecar_if_dir loads it, and trusted_base compares its remote with a candidate.
 */
#include "mirldb-cloud-core/src/client_ops.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/tests/cloud_test_support.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/wal_writer.h"

namespace mirldb::cloud {
namespace {

using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

// Sets or clears one environment variable for the scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The value is copied before setenv or unsetenv runs, because either call may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class CwdGuard {
 public:
  // The initializer reads the old directory before the body changes it. Declare the guard after
  // the ScratchDir it enters, so that the process leaves the directory before the ScratchDir is
  // destroyed.
  explicit CwdGuard(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(RemoteIdentityTest, UrlRemotesAndTheEndpoint) {
  struct Case {
    const char* remote;
    const char* endpoint;  // nullptr: unset
    std::string expected;
  };
  // Only the lower-case s3 scheme takes the endpoint tag, and ".." inside a URL stays as written.
  // An empty endpoint, or one that is not valid UTF-8, counts as unset, while "///" is set and
  // trims to nothing, leaving a bare "#endpoint=" tag.
  const std::vector<Case> cases = {
      {"s3://bucket/prefix//", "http://127.0.0.1:9000/", "s3://bucket/prefix#endpoint=http://127.0.0.1:9000"},
      {"s3://bucket/prefix//", nullptr, "s3://bucket/prefix"},
      {"s3://bucket/prefix/", "", "s3://bucket/prefix"},
      {"s3://bucket", "///", "s3://bucket#endpoint="},
      {"S3://bucket/", "http://127.0.0.1:9000", "S3://bucket"},
      {"file://x/../y/", "http://127.0.0.1:9000", "file://x/../y"},
      {"s3://bucket", "\xff", "s3://bucket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " " + (c.endpoint ? c.endpoint : "(unset)"));
    EnvVar env("AWS_ENDPOINT", c.endpoint);
    EXPECT_EQ(remote_identity(c.remote), c.expected);
  }
}

TEST(RemoteIdentityTest, LocalPathsResolveAgainstTheCurrentDirectory) {
  ScratchDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const fs::path canon = fs::canonical(dir.path());
  CwdGuard cwd(dir.path());
  EXPECT_EQ(remote_identity("real"), (canon / "real").string());
  // link resolves to real, and "not/yet/../there" folds to "not/there" although none of those
  // directories exist.
  EXPECT_EQ(remote_identity("./link/not/yet/../there"), (canon / "real/not/there").string());
  EXPECT_EQ(remote_identity((dir / "link").string()), (canon / "real").string());
}

TEST(SnapRefTest, IdsAndGeneration) {
  auto body = json::parse(
      R"({"index_key":"k","generation":7,"sptext":{"b":1,"a":2},"splex":null})");
  ASSERT_TRUE(body);
  auto ref = snap_ref(*body);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->generation, 7u);
  // The text id hashes the object as compact JSON with sorted keys, so the input order b, a does
  // not matter.
  EXPECT_EQ(ref->text_id, sha256_hex(std::string_view(R"({"a":2,"b":1})")));
  EXPECT_EQ(ref->lexical_id, std::nullopt);
  EXPECT_NE(ref->snapshot_id, ref->logical_id);
  // A generation that is missing, negative, fractional or a string reads as 0, and then the
  // snapshot id equals the logical id.
  for (const char* text : {R"({"index_key":"k"})", R"({"generation":-1})",
                           R"({"generation":2.5})", R"({"generation":"3"})"}) {
    SCOPED_TRACE(text);
    auto odd = snap_ref(*json::parse(text));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->generation, 0u);
    EXPECT_EQ(odd->snapshot_id, odd->logical_id);
  }
  auto bad = snap_ref(json::Value("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ArtifactStoreErrorKind::Core);
  EXPECT_NE(bad.error().to_string().find("commit manifest body must be a JSON object"),
            std::string::npos);
}

TEST(RecordBaseTest, RecordsAndTrustsOnlyTheSameRemote) {
  ScratchDir dir;
  // An endpoint inherited from the environment would be appended to the recorded remote and break
  // the comparisons below.
  EnvVar env("AWS_ENDPOINT", nullptr);
  auto body = json::parse(R"({"index_key":"docs","generation":3})");
  ASSERT_TRUE(body);
  ASSERT_TRUE(record_base(dir.path().string(), "s3://b/p/", "docs", *body));
  auto read = read_sidecar_if_dir(dir.path().string(), "docs");
  ASSERT_TRUE(read && read->state);
  EXPECT_EQ(read->state->remote, "s3://b/p");
  EXPECT_EQ(read->state->base, *snap_ref(*body));
  EXPECT_GT(read->state->updated_unix, 1600000000u);
  EXPECT_EQ(trusted_base(read->state, "s3://b/p"), read->state->base);
  EXPECT_EQ(trusted_base(read->state, "s3://b/other"), std::nullopt);
  EXPECT_EQ(trusted_base(std::nullopt, "s3://b/p"), std::nullopt);
  {
    // The same URL under another endpoint has a different identity, so the base is no longer
    // trusted.
    EnvVar endpoint("AWS_ENDPOINT", "http://127.0.0.1:1");
    EXPECT_EQ(trusted_base(read->state, "s3://b/p"), std::nullopt);
  }

  // A URL in place of the local directory writes nothing.
  CwdGuard cwd(dir.path());
  ASSERT_TRUE(record_base("s3://b/q", "/srv/r", "other", *body));
  EXPECT_FALSE(fs::exists(dir / "other.fennimar"));
  // Taken as a relative path, the URL would create "s3:" under the current directory, which is the
  // scratch directory here.
  EXPECT_FALSE(fs::exists(dir / "s3:"));
  auto url = read_sidecar_if_dir("s3://b/q", "docs");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->state.has_value());
  EXPECT_FALSE(url->corrupt);
}

TEST(WalGuardTest, CountsPendingOperations) {
  ScratchDir dir;
  auto count = pending_wal_ops(dir.path(), "docs");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  write_file(dir / "docs.wal", "short");
  ASSERT_TRUE(ensure_no_pending_wal(dir.path(), "docs", kPullWalHint));

  fs::remove(dir / "docs.wal");
  const json::Value payload(json::Object{{"id", json::Value("a")}});
  for (std::uint64_t lsn = 1; lsn <= 2; ++lsn) {
    ASSERT_TRUE(storage::wal::append_record(dir / "docs.wal", lsn, "op", payload, false));
  }
  count = pending_wal_ops(dir.path(), "docs");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  auto refused = ensure_no_pending_wal(dir.path(), "docs", kSyncWalHint);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ArtifactStoreErrorKind::PendingWal);
  EXPECT_EQ(refused.error().to_string(),
            "the destination database holds 2 uncheckpointed WAL operation(s); " +
                std::string(kSyncWalHint));

  // From dir/inner this key points at dir/docs.wal, which exists and holds two records, so the
  // error shows that an escaping key is refused rather than counted.
  auto escaping = pending_wal_ops(dir / "inner", "../docs");
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().kind(), ArtifactStoreErrorKind::Integrity);
  EXPECT_FALSE(contained_wal_path(dir / "inner", "../docs"));
}

TEST(ForkCollisionTest, ExplainsOnlyImmutableRefusals) {
  const ArtifactStoreError refusal =
      ArtifactStoreError::integrity("refusing to overwrite an immutable artifact \"a\"");
  const ArtifactStoreError explained = explain_fork_collision(refusal);
  EXPECT_EQ(explained.kind(), ArtifactStoreErrorKind::Integrity);
  const std::string text = explained.to_string();
  EXPECT_TRUE(text.starts_with(refusal.to_string() + ". The two ends hold divergent lineages"));
  EXPECT_NE(text.find("file name \xE2\x80\x94 a fork"), std::string::npos);
  EXPECT_TRUE(text.ends_with("pushing it to a fresh remote prefix."));
  // Both the kind and the wording must match: the first error has the right kind but other text,
  // the last has the right text under the wrong kind.
  for (const ArtifactStoreError& other :
       {ArtifactStoreError::integrity("digest mismatch"), ArtifactStoreError::not_found("x"),
        ArtifactStoreError::other("refusing to overwrite an immutable artifact")}) {
    EXPECT_EQ(explain_fork_collision(other), other);
  }
}

}  // namespace
}  // namespace mirldb::cloud
