#include "mirldb-cloud-core/src/store_target.h"

#include <gtest/gtest.h>

#include "mirldb-cloud-core/src/local_artifact_store.h"
#include "mirldb-cloud-core/src/object_artifact_store.h"

namespace mirldb::cloud {
namespace {

TEST(StoreTargetTest, Grammar) {
  const std::pair<std::string, StoreTarget> ok[] = {
      {"s3://bucket", ObjectTarget{"bucket", ""}},
      {"s3://bucket/", ObjectTarget{"bucket", ""}},
      {"s3://bucket///", ObjectTarget{"bucket", ""}},
      {"s3://bucket/a/b/", ObjectTarget{"bucket", "a/b"}},
      {"s3://b//x//y//", ObjectTarget{"b", "x//y"}},
      {"s3:/bucket", LocalTarget{"s3:/bucket"}},
      {"relative/dir", LocalTarget{"relative/dir"}},
      {" /data/x ", LocalTarget{" /data/x "}},
  };
  for (const auto& [target, expected] : ok) {
    auto parsed = parse_store_target(target);
    ASSERT_TRUE(parsed) << target << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << target;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"s3://", "s3 target \"s3://\" has no bucket; expected s3://bucket[/prefix]"},
      {"s3:///x", "s3 target \"s3:///x\" has no bucket; expected s3://bucket[/prefix]"},
      {"S3://bucket",
       "unsupported target scheme in \"S3://bucket\"; expected a local directory path or "
       "s3://bucket/prefix"},
      {"gs://bucket",
       "unsupported target scheme in \"gs://bucket\"; expected a local directory path or "
       "s3://bucket/prefix"},
      {"fennimar://x",
       "unsupported target scheme in \"fennimar://x\"; expected a local directory path or "
       "s3://bucket/prefix"},
      {"/data/a://b",
       "unsupported target scheme in \"/data/a://b\"; expected a local directory path or "
       "s3://bucket/prefix"},
      {"", "target is empty; expected a local directory path or s3://bucket/prefix"},
  };
  for (const auto& [target, text] : refused) {
    auto parsed = parse_store_target(target);
    ASSERT_FALSE(parsed) << target;
    EXPECT_EQ(parsed.error().kind(), ArtifactStoreErrorKind::Other);
    EXPECT_EQ(parsed.error().to_string(), text);
    auto opened = artifact_store_from_target(target);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), text);
  }
}

TEST(StoreTargetTest, LocalTargetOpensVerbatimAndS3OpensAnObjectStore) {
  auto local = artifact_store_from_target("relative/dir");
  ASSERT_TRUE(local);
  auto* store = dynamic_cast<LocalArtifactStore*>(local->get());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->root(), "relative/dir");
  EXPECT_TRUE(store->durable());

  // Opening sends nothing: the endpoint is a closed loopback port.
  ::setenv("AWS_ENDPOINT", "http://127.0.0.1:9", 1);
  for (const auto& [target, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"s3://bucket", ""}, {"s3://bucket///", ""}, {"s3://bucket/a/b/", "a/b"}}) {
    auto s3 = artifact_store_from_target(target);
    ASSERT_TRUE(s3) << s3.error();
    auto* object = dynamic_cast<ObjectArtifactStore*>(s3->get());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->prefix(), prefix);
  }
  ::unsetenv("AWS_ENDPOINT");
}

}  // namespace
}  // namespace mirldb::cloud
