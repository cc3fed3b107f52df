/*
 * Checks that paths are resolved through links and kept inside a store root, using real
 * directories and links in a scratch directory. The tests build up in layers: lexical
 * normalization without the disk, resolution of the longest existing prefix, containment in a
 * root, and file names made from index keys. Expected paths start from fs::canonical of the
 * scratch directory, because its own path may run through links. The kind of error matters as much
 * as the refusal: Integrity for an escape, Other for a key that is not a plain name.
 */
#include "mirldb-cloud-core/src/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "mirldb-core/src/engine/store_path.h"
#include "mirldb-cloud-core/tests/cloud_test_support.h"

namespace mirldb::cloud {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// A ".." with nothing left to remove is dropped, so "a/../.." ends empty and "/a/b/../../.." stops
// at the root.
TEST(LexicalNormalizeTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/./b/../c", "a/c"}, {"/../x", "/x"},   {"../x", "x"},     {"a/b/", "a/b"},
      {"/", "/"},           {".", ""},         {"a/../..", ""},   {"/a/b/../../..", "/"},
      {"./a//b", "a/b"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(lexical_normalize(input), fs::path(expected)) << input;
  }
}

TEST(CanonicalResolveTest, ResolvesLongestExistingPrefix) {
  ScratchDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(dir / "a/b");
  fs::create_directory_symlink(real / "a/b", dir / "link");
  // The ".." after the missing "x" stops the first walk. The path is then normalized to
  // link/new/y, whose existing prefix is the link, and "new/y" is appended to the link's target.
  auto existing = canonical_resolve(dir / "link/new/./x/../y");
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, real / "a/b/new/y");
  auto relative = canonical_resolve("no-such-dir-here/x/../y");
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, fs::path("no-such-dir-here/y"));
}

TEST(ResolveWithinTest, InsideAndEscapes) {
  ScratchDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "rootx");
  fs::create_directory_symlink(dir / "outside", root / "out");
  const fs::path real_root = fs::canonical(root);

  // The empty name leaves a trailing separator on the root, which has to resolve to the root
  // itself.
  for (const char* name : {"k.gen/g1.json", "", "a/../b", "new/dir/file"}) {
    auto resolved = resolve_within(root, root / name);
    ASSERT_TRUE(resolved) << name << ": " << resolved.error();
    EXPECT_EQ(*resolved, lexical_normalize(real_root / name));
  }
  // "rootx" begins with the same letters as "root", so a comparison of strings would let it in;
  // comparing component by component does not.
  for (const fs::path& path : {root / "../outside", fs::path("/etc/x"), root / "out/x",
                              root / "../rootx/f", root / "a/../../outside/y"}) {
    auto resolved = resolve_within(root, path);
    ASSERT_FALSE(resolved) << path;
    EXPECT_EQ(resolved.error().kind(), ArtifactStoreErrorKind::Integrity);
    // The message quotes the path as the caller gave it, but the root in its resolved form.
    EXPECT_EQ(resolved.error().to_string(), "path " + quote_text(path.native()) +
                                                " escapes store root " +
                                                quote_text(real_root.native()));
  }
}

TEST(ResolveWithinTest, RootThatDoesNotExistYet) {
  ScratchDir dir;
  const fs::path root = dir / "not/yet";
  auto inside = resolve_within(root, root / "k.gen/g1.json");
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, fs::canonical(dir.path()) / "not/yet/k.gen/g1.json");
  EXPECT_FALSE(resolve_within(root, root / "../../x"));
}

// A relative root that does not exist resolves relative; a path that climbs
// out of it to something that exists resolves absolute, and must still be
// compared in one frame.
TEST(ResolveWithinTest, RelativeRootComparedAbsolutely) {
  ScratchDir dir;
  // The working directory belongs to the whole process. Results are collected first and asserted
  // after it is restored, so a failing ASSERT cannot leave later tests in the wrong place.
  const fs::path previous = fs::current_path();
  fs::create_directories(dir / "work");
  testing::write_file(dir / "secret", "s");
  fs::current_path(dir / "work");
  auto escaped = resolve_within("missing", "missing/../../secret");
  auto empty_root = resolve_within("", "../secret");
  auto inside = resolve_within("missing", "missing/k.commit.json");
  auto cwd = resolve_within("", "new/k.commit.json");
  fs::current_path(previous);
  ASSERT_FALSE(escaped);
  ASSERT_FALSE(empty_root);
  ASSERT_TRUE(inside);
  // The absolute form serves the comparison alone; the returned path stays relative, like its
  // root.
  EXPECT_EQ(*inside, fs::path("missing/k.commit.json"));
  ASSERT_TRUE(cwd);
}

// A ".." after a component that does not exist must not hide a link out.
TEST(ResolveWithinTest, DotDotAfterMissingComponentStillSeesLinks) {
  ScratchDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "out");
  // Dropping "missing/.." leaves out/x, which looks inside the root until the link "out" is
  // resolved.
  auto resolved = resolve_within(root, root / "out/missing/../x");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), ArtifactStoreErrorKind::Integrity);
}

TEST(IndexKeyPathTest, KeysThatEscapeAreRefused) {
  ScratchDir dir;
  // Containment is checked before the key's form, so these report Integrity. "/etc/k" escapes
  // because joining an absolute path replaces the root.
  for (const char* key : {"../k", "/etc/k", "a/../../k"}) {
    auto path = index_key_path(dir.path(), key, ".commit.json");
    ASSERT_FALSE(path) << key;
    EXPECT_EQ(path.error().kind(), ArtifactStoreErrorKind::Integrity);
    EXPECT_NE(path.error().to_string().find("escapes store root"), std::string::npos);
  }
  // A key that stays inside is still one file name, not a path.
  EXPECT_FALSE(index_key_path(dir.path(), std::string("k\0x", 3), ".wal"));
  // With the suffix added, ".", ".." and "" become "..wal", "...wal" and ".wal", ordinary names
  // inside the root. They pass containment, and the check on the bare key refuses them.
  const std::string keys[] = {"a/k", "a\\k", ".", "..", "", "k\ty", "k\x7f",
                              std::string(engine::kMaxIndexKeyBytes + 1, 'k')};
  for (const std::string& key : keys) {
    auto path = index_key_path(dir.path(), key, ".wal");
    ASSERT_FALSE(path) << key;
    EXPECT_EQ(path.error().kind(), ArtifactStoreErrorKind::Other);
    EXPECT_NE(path.error().to_string().find("is not a plain name"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  // The length limit counts the key without its suffix, and a key of exactly that length is
  // accepted.
  EXPECT_TRUE(index_key_path(dir.path(), std::string(engine::kMaxIndexKeyBytes, 'k'), ".wal"));
  auto plain = index_key_path(dir.path(), "k", ".wal");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, fs::canonical(dir.path()) / "k.wal");
}

TEST(CanonicalResolveTest, EmbeddedNulIsRefused) {
  // The explicit length keeps the NUL and the "b" in the string; a plain literal would end at "a".
  auto resolved = canonical_resolve(fs::path(std::string("a\0b", 3)));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().code, std::errc::invalid_argument);
}

}  // namespace
}  // namespace mirldb::cloud
