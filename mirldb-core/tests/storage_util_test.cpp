#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <random>
#include <thread>

#include "mirldb-core/src/storage/util.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage::util {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_bytes_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_bytes_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, FileDigestStreamsAcrossBufferBoundaries) {
  ScratchDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{65536 * 3 + 17}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    write_file(dir / "f", bytes);
    auto digest = sha256_file_hex(dir / "f");
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, sha256_bytes_hex(bytes)) << size;
  }
  auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, CoreErrorCode::CorruptStore);
  EXPECT_EQ(missing.error().message.rfind((dir / "missing").string() + " could not be read: ", 0),
            0u)
      << missing.error().message;
}

TEST(Sha256, VerifyFile) {
  ScratchDir dir;
  write_file(dir / "f", "abc");
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(verify_file_sha256(dir / "f", good, "thing"));
  // An empty expectation never opens the file.
  EXPECT_TRUE(verify_file_sha256(dir / "missing", "", "thing"));
  auto wrong = verify_file_sha256(dir / "f", upper, "thing");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "thing failed manifest checksum");
  auto missing = verify_file_sha256(dir / "missing", good, "thing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("could not be read"), std::string::npos);
}

TEST(Crc32, MatchesTheIeeeCheckValue) {
  EXPECT_EQ(crc32_ieee("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee(""), 0u);
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      // A truncated three-byte sequence is one replacement.
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      // Surrogates and overlong forms are invalid.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(WriteBytesAtomic, CreatesDirectoryChainAndReplaces) {
  ScratchDir dir;
  const fs::path target = dir / "a/b/c/file.bin";
  for (bool durable : {false, true}) {
    ASSERT_TRUE(write_bytes_atomic(target, "first", durable));
    EXPECT_EQ(read_file(target), "first");
    ASSERT_TRUE(write_bytes_atomic(target, "second, longer", durable));
    EXPECT_EQ(read_file(target), "second, longer");
    EXPECT_FALSE(fs::exists(dir / "a/b/c/file.bin.tmp"));
  }
}

TEST(WriteBytesAtomic, LeftoverTempFileIsTruncatedAndReused) {
  ScratchDir dir;
  write_file(dir / "f.tmp", std::string(1000, 'x'));
  ASSERT_TRUE(write_bytes_atomic(dir / "f", "new", false));
  EXPECT_EQ(read_file(dir / "f"), "new");
  EXPECT_FALSE(fs::exists(dir / "f.tmp"));
}

TEST(WriteBytesAtomic, FailedStepsKeepTheOldTarget) {
  ScratchDir dir;
  // The temporary file cannot be created: its name is taken by a directory.
  write_file(dir / "f", "old");
  fs::create_directory(dir / "f.tmp");
  auto no_temp = write_bytes_atomic(dir / "f", "new", true);
  ASSERT_FALSE(no_temp);
  EXPECT_EQ(no_temp.error().code, CoreErrorCode::CorruptStore);
  EXPECT_EQ(no_temp.error().message.rfind("could not create temp file: ", 0), 0u);
  EXPECT_EQ(read_file(dir / "f"), "old");

  // The rename fails: the target is a non-empty directory. The temporary
  // file stays behind.
  fs::create_directories(dir / "d/child");
  auto no_rename = write_bytes_atomic(dir / "d", "new", false);
  ASSERT_FALSE(no_rename);
  EXPECT_EQ(no_rename.error().message.rfind("could not replace " + (dir / "d").string() + ": ", 0),
            0u)
      << no_rename.error().message;
  EXPECT_EQ(read_file(dir / "d.tmp"), "new");
  EXPECT_TRUE(fs::is_directory(dir / "d/child"));

  // The parent cannot be created: a file stands in its place.
  write_file(dir / "plain", "x");
  auto no_parent = write_bytes_atomic(dir / "plain/f", "new", false);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message.rfind("could not create directory ", 0), 0u);
}

// The write fails midway (the file size limit is hit in a child process):
// the old target is intact and the partial temporary file remains.
TEST(WriteBytesAtomic, FailedWriteKeepsTheOldTarget) {
  ScratchDir dir;
  write_file(dir / "f", "old content");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result = write_bytes_atomic(dir / "f", std::string(100000, 'n'), true);
    const bool ok = !result && result.error().message.rfind("could not write temp file: ", 0) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir / "f"), "old content");
  EXPECT_EQ(fs::file_size(dir / "f.tmp"), 4096u);
}

// A writer killed at an arbitrary moment while it replaces a file over and
// over leaves one whole version, never a mix or a truncated file.
TEST(WriteBytesAtomic, KilledWriterLeavesOldOrNewContent) {
  ScratchDir dir;
  const fs::path target = dir / "f";
  const std::string version_a(300000, 'a');
  const std::string version_b(700000, 'b');
  ASSERT_TRUE(write_bytes_atomic(target, version_a, false));
  std::mt19937 rng(1234);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        // Only fsync every few rounds to keep the loop fast.
        if (!write_bytes_atomic(target, (i % 2) ? version_a : version_b, i % 8 == 0)) ::_exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed before the kill";
    const std::string seen = read_file(target);
    EXPECT_TRUE(seen == version_a || seen == version_b) << "round " << round << " size "
                                                        << seen.size();
  }
}

TEST(FsyncDir, ExistingDirectorySucceedsMissingOneFails) {
  ScratchDir dir;
  EXPECT_TRUE(fsync_dir(dir.path()));
  // Asked to make an entry durable, a directory that cannot be opened is a
  // failure, never a silent success.
  auto missing = fsync_dir(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, CoreErrorCode::CorruptStore);
  EXPECT_EQ(missing.error().message.rfind("could not open directory ", 0), 0u);
  EXPECT_EQ(parent_dir_or_dot("file"), fs::path("."));
  EXPECT_EQ(parent_dir_or_dot("a/file"), fs::path("a"));
}

TEST(Zstd, DetectsAndDecompressesStreams) {
  const std::string plain = R"({"k": "value value value value value"})";
  std::string frame(ZSTD_compressBound(plain.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 19));
  ASSERT_TRUE(starts_with_zstd_frame(frame));
  EXPECT_FALSE(starts_with_zstd_frame(std::string_view("\x28\xB5\x2F", 3)));
  EXPECT_TRUE(starts_with_zstd_frame(std::string_view("\x28\xB5\x2F\xFD", 4)));

  std::string out, error;
  ASSERT_TRUE(zstd_decompress(frame, out, error)) << error;
  EXPECT_EQ(out, plain);
  // Two frames back to back decode to the two texts joined.
  ASSERT_TRUE(zstd_decompress(frame + frame, out, error)) << error;
  EXPECT_EQ(out, plain + plain);
  // A cut stream and the bare magic are errors.
  EXPECT_FALSE(zstd_decompress(frame.substr(0, frame.size() - 3), out, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(zstd_decompress(std::string_view("\x28\xB5\x2F\xFD", 4), out, error));
}

}  // namespace
}  // namespace mirldb::storage::util
