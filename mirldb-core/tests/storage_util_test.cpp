/*
 * Checks the storage helpers bottom up: digests and text repair first, then atomic file
 * replacement, then zstd and JSON reading, and last the checksummed bodies and sidecar manifests
 * that combine them. Tests that touch files work in a ScratchDir of their own, so they share no
 * state and may run in any order. The fork-based tests do their writing in a child process and
 * judge it from its exit status and the files it left. Expected failures are checked by error code
 * or message text; where the end of a message is variable detail, only its prefix is compared.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <random>
#include <thread>

#include "mirldb-core/src/json/reader.h"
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
  // The sizes cover an empty file, one of exactly 64 KiB, and one of 196625 bytes, which is three
  // times 64 KiB plus a partial remainder of 17 bytes.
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
  // `rfind(prefix, 0)` may match only at position 0, so a result of 0 means "starts with". The
  // text after the colon is left open.
  EXPECT_EQ(missing.error().message.rfind((dir / "missing").string() + " could not be read: ", 0),
            0u)
      << missing.error().message;
}

TEST(Sha256, VerifyFile) {
  ScratchDir dir;
  write_file(dir / "f", "abc");
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = good;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(verify_file_sha256(dir / "f", good, "thing"));
  // An empty expectation never opens the file.
  EXPECT_TRUE(verify_file_sha256(dir / "missing", "", "thing"));
  // `upper` names the same digest in capital letters and is still refused: the comparison is
  // case-sensitive, so manifests must store lowercase hex.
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
  // The number of replacements depends on how far a sequence stays well formed. E2 82 is a valid
  // start of a longer character, so both bytes collapse into one U+FFFD. After ED, a second byte
  // of A0 is already out of range, so ED, A0 and 80 each get their own; C0 can never start a
  // character, so C0 AF gives two.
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
  // The second pass finds "second, longer" from the first one, so the durable write of "first"
  // also covers replacing a longer file with a shorter one.
  for (bool durable : {false, true}) {
    ASSERT_TRUE(write_bytes_atomic(target, "first", durable));
    EXPECT_EQ(read_file(target), "first");
    ASSERT_TRUE(write_bytes_atomic(target, "second, longer", durable));
    EXPECT_EQ(read_file(target), "second, longer");
    // The temporary file sits beside the target under the target's name plus ".tmp". A successful
    // call must have renamed it away.
    EXPECT_FALSE(fs::exists(dir / "a/b/c/file.bin.tmp"));
  }
}

TEST(WriteBytesAtomic, LeftoverTempFileIsTruncatedAndReused) {
  ScratchDir dir;
  // Without truncation the result would be "new" followed by 997 leftover x characters.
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
  // Failing to create the temporary file is reported as CorruptStore too, so callers can tell the
  // steps apart only by the message.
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
  // The size limit applies to a whole process, so it is set in a child and the parent can go on
  // writing files normally.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit returns an error instead of killing the
    // child. Of the 100000 bytes, the first 4096 fit and the rest are refused.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result = write_bytes_atomic(dir / "f", std::string(100000, 'n'), true);
    // An EXPECT failing in the child would not reach the parent's test result, so the outcome
    // travels as the exit code. `_exit` also skips destructors and exit handlers, which belong to
    // the parent.
    const bool ok = !result && result.error().message.rfind("could not write temp file: ", 0) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir / "f"), "old content");
  // Exactly the limit: the bytes accepted before the failure are still in the temporary file, and
  // the target was never touched.
  EXPECT_EQ(fs::file_size(dir / "f.tmp"), 4096u);
}

// A writer killed at an arbitrary moment while it replaces a file over and
// over leaves one whole version, never a mix or a truncated file.
TEST(WriteBytesAtomic, KilledWriterLeavesOldOrNewContent) {
  ScratchDir dir;
  const fs::path target = dir / "f";
  // The versions differ in both letter and length, so a mix, a shortened file or an old tail
  // equals neither of them.
  const std::string version_a(300000, 'a');
  const std::string version_b(700000, 'b');
  // Gives the first round a whole version to find even if the child is killed before it completes
  // a single replacement.
  ASSERT_TRUE(write_bytes_atomic(target, version_a, false));
  // A fixed seed repeats the same sequence of delays on every run, though the point where the kill
  // lands still depends on scheduling.
  std::mt19937 rng(1234);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Even turns write version_b and odd ones version_a, so the content changes on every
      // replacement. A kill may leave a temporary file behind, which the next round's writer has
      // to cope with.
      for (int i = 0;; ++i) {
        // Only fsync every few rounds to keep the loop fast.
        if (!write_bytes_atomic(target, (i % 2) ? version_a : version_b, i % 8 == 0)) ::_exit(1);
      }
    }
    // Waits between 0 and 19999 microseconds, so kills can land at different stages of a
    // replacement.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that left through `_exit(1)` stays a zombie until waitpid, so the kill has no effect
    // on it and the status shows a normal exit. That separates a failed write from the intended
    // kill.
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
  // A bare file name has an empty parent path, which cannot be opened as a directory; "." stands
  // in for it.
  EXPECT_EQ(parent_dir_or_dot("file"), fs::path("."));
  EXPECT_EQ(parent_dir_or_dot("a/file"), fs::path("a"));
}

TEST(Zstd, DetectsAndDecompressesStreams) {
  const std::string plain = R"({"k": "value value value value value"})";
  // The buffer starts at the worst-case compressed size, then shrinks to the length ZSTD_compress
  // returns. Without that, the frame would be followed by zero bytes.
  std::string frame(ZSTD_compressBound(plain.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 19));
  ASSERT_TRUE(starts_with_zstd_frame(frame));
  // Explicit lengths fix how many bytes are seen: all four bytes of the zstd magic must be
  // present, and three are not enough.
  EXPECT_FALSE(starts_with_zstd_frame(std::string_view("\x28\xB5\x2F", 3)));
  EXPECT_TRUE(starts_with_zstd_frame(std::string_view("\x28\xB5\x2F\xFD", 4)));

  std::string out, error;
  ASSERT_TRUE(zstd_decompress(frame, out, error)) << error;
  EXPECT_EQ(out, plain);
  // Two frames back to back decode to the two texts joined.
  ASSERT_TRUE(zstd_decompress(frame + frame, out, error)) << error;
  // `out` still held `plain` from the call before. Two copies rather than three show that the
  // output is replaced, not appended to.
  EXPECT_EQ(out, plain + plain);
  // A cut stream and the bare magic are errors.
  EXPECT_FALSE(zstd_decompress(frame.substr(0, frame.size() - 3), out, error));
  EXPECT_FALSE(error.empty());
  // The bare magic passes starts_with_zstd_frame but is no complete frame, so detection alone does
  // not promise that decompression will work.
  EXPECT_FALSE(zstd_decompress(std::string_view("\x28\xB5\x2F\xFD", 4), out, error));
}

using json::Value;

Value object(json::Object members) { return Value(std::move(members)); }
Value u(std::uint64_t n) { return Value::from_u64(n); }

TEST(CanonicalJson, WorkedExampleAndDigest) {
  const Value value = object({{"b", Value(json::Array{u(1), Value::from_double(2.5), "x\xC3\xA9"})},
                              {"a", nullptr},
                              {"c", true}});
  const std::string text = py_canonical_json(value);
  EXPECT_EQ(text, R"({"a": null, "b": [1, 2.5, "x\u00e9"], "c": true})");
  // Pins the exact bytes, since body checksums are taken over this text. A change in spacing,
  // order or escaping would make stored digests stop matching.
  EXPECT_EQ(sha256_bytes_hex(text),
            "8eb5816c2a36ab1ac7492da6de9803f67dc2d5c813ac7dd7e64c8e893ee03f3b");
  // Characters above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, whose upper
  // ten bits give D83D and lower ten DE00. The slash stays as it is, while DEL is escaped.
  EXPECT_EQ(encode_json_string_ascii("\xF0\x9F\x98\x80/\x7F"), R"("\ud83d\ude00/\u007f")");
}

TEST(PrettyJson, ManifestLayout) {
  // "c" is given twice and the later value, -2, is the one written. Unlike the canonical form,
  // this layout keeps é as raw UTF-8; both sort their keys.
  const Value value = object({{"b", Value(json::Array{u(1), object({})})},
                              {"a", object({{"y", Value(json::Array{})}, {"x", "\xC3\xA9"}})},
                              {"c", Value::from_double(1.5)},
                              {"c", Value::from_i64(-2)}});
  EXPECT_EQ(write_pretty_json(value),
            "{\n  \"a\": {\n    \"x\": \"\xC3\xA9\",\n    \"y\": []\n  },\n  \"b\": [\n    1,\n"
            "    {}\n  ],\n  \"c\": -2\n}");
  EXPECT_EQ(write_pretty_json(object({})), "{}");

  ScratchDir dir;
  ASSERT_TRUE(write_pretty_json_atomic(dir / "m/manifest.json", value, true));
  auto back = read_json(dir / "m/manifest.json", "manifest");
  ASSERT_TRUE(back) << back.error();
  // Canonical text makes the comparison independent of member order, which the sorted file does
  // not share with `value`.
  EXPECT_EQ(py_canonical_json(*back), py_canonical_json(value));
}

TEST(ReadJson, LabelledFailures) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string message_prefix;  // empty: success
  };
  // Bytes that are not UTF-8 count as a read failure, with the same prefix as a missing file. Only
  // text that decodes but does not parse is called corrupt.
  const Case cases[] = {
      {"trailing blanks", "{\"a\": 1} \n\t\r ", ""},
      {"second value", "{\"a\": 1} 2", "thing is corrupt: "},
      {"empty", "", "thing is corrupt: "},
      {"invalid utf-8", "\"\xFF\"", "thing could not be read: "},
  };
  for (const Case& c : cases) {
    write_file(dir / "f.json", c.content);
    auto value = read_json(dir / "f.json", "thing");
    if (c.message_prefix.empty()) {
      EXPECT_TRUE(value) << c.name;
    } else {
      ASSERT_FALSE(value) << c.name;
      EXPECT_EQ(value.error().code, CoreErrorCode::CorruptStore);
      EXPECT_EQ(value.error().message.rfind(c.message_prefix, 0), 0u)
          << c.name << ": " << value.error().message;
    }
  }
  auto missing = read_json(dir / "missing", "thing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("thing could not be read: ", 0), 0u);

  write_file(dir / "a.json", "[1]");
  auto not_object = read_json_object(dir / "a.json", "thing");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "thing is not a JSON object");
  // value_object checks a value already in memory and says "must be", while read_json_object reads
  // a file and says "is not"; the wordings are not interchangeable.
  auto bad_value = value_object(Value(json::Array{}), "thing");
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().message, "thing must be a JSON object");
}

TEST(ReadJson, PlainOrZstdCompressed) {
  ScratchDir dir;
  const std::string plain = R"({"k": [1, 2, 3]})";
  std::string frame(ZSTD_compressBound(plain.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 19));
  // Both contents go under the same file name, so the choice between plain and compressed can rest
  // only on the leading bytes.
  for (const std::string& content : {plain, frame}) {
    write_file(dir / "f", content);
    auto value = read_maybe_zstd_json(dir / "f", "text base");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(py_canonical_json(*value), R"({"k": [1, 2, 3]})");
  }
  // Three magic bytes are text (and not JSON); four go to the decompressor.
  write_file(dir / "f", std::string("\x28\xB5\x2F", 3));
  auto three = read_maybe_zstd_json(dir / "f", "text base");
  ASSERT_FALSE(three);
  // These bytes are not valid UTF-8 either, yet the message is "is corrupt", where read_json would
  // say "could not be read".
  EXPECT_EQ(three.error().message.rfind("text base is corrupt: ", 0), 0u);
  write_file(dir / "f", std::string("\x28\xB5\x2F\xFD", 4));
  auto four = read_maybe_zstd_json(dir / "f", "text base");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message.rfind("text base could not be decompressed: ", 0), 0u);
  // The magic survives the cut, so the file still goes to the decompressor and is not retried as
  // plain text.
  write_file(dir / "f", frame.substr(0, frame.size() - 2));
  EXPECT_FALSE(read_maybe_zstd_json(dir / "f", "text base"));
}

TEST(ChecksummedBody, RoundTripAndRefusals) {
  ScratchDir dir;
  const Value body = object({{"docs", object({{"d1", "text"}})}});
  const Value envelope = checksummed_body_payload(1, body);
  // The digest covers the canonical text of the body alone, not the envelope or the file's bytes.
  EXPECT_EQ(*envelope.find("body_sha256"), Value(sha256_bytes_hex(py_canonical_json(body))));
  write_file(dir / "ok", py_canonical_json(envelope));
  auto read = read_checksummed_body(dir / "ok", "lexical index");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, body);

  const std::string digest = sha256_bytes_hex(py_canonical_json(body));
  const std::string body_text = py_canonical_json(body);
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  // Each case has one defect and is otherwise valid, so the message shows which check refused it.
  // Version 1.0 fails because the schema version must be an integer, and a missing digest is
  // refused just like a wrong one.
  const Case cases[] = {
      {"array", "[]", "lexical index base must be a JSON object"},
      {"version 2",
       R"({"schema_version": 2, "body_sha256": ")" + digest + R"(", "body": )" + body_text + "}",
       "unsupported lexical index base schema version"},
      {"version 1.0",
       R"({"schema_version": 1.0, "body_sha256": ")" + digest + R"(", "body": )" + body_text + "}",
       "unsupported lexical index base schema version"},
      {"no body", R"({"schema_version": 1, "body_sha256": ")" + digest + R"("})",
       "lexical index base body is missing"},
      {"no digest", R"({"schema_version": 1, "body": )" + body_text + "}",
       "lexical index base failed checksum"},
      {"wrong digest",
       R"({"schema_version": 1, "body_sha256": ")" + std::string(64, '0') + R"(", "body": )" +
           body_text + "}",
       "lexical index base failed checksum"},
  };
  for (const Case& c : cases) {
    write_file(dir / "bad", c.content);
    auto refused = read_checksummed_body(dir / "bad", "lexical index");
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), corrupt(c.message)) << c.name;
  }
}

TEST(SidecarBase, BlockAndManifestCheck) {
  ScratchDir dir;
  write_file(dir / "g3.splex", "base bytes");
  auto block = sidecar_base_block(dir / "g3.splex", "lexical index", {{"documents", u(4)}});
  ASSERT_TRUE(block) << block.error();
  // The block stores only the last path component, then the digest and size ("base bytes" is 10
  // bytes), then the caller's extra members.
  EXPECT_EQ(*block, object({{"file_name", "g3.splex"},
                            {"sha256", Value(sha256_bytes_hex(std::string_view("base bytes")))},
                            {"file_bytes", u(10)},
                            {"documents", u(4)}}));
  auto missing = sidecar_base_block(dir / "missing", "lexical index", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("lexical index base metadata failed: ", 0), 0u);

  const Value pinned = object({{"schema_version", u(1)}, {"base", *block}});
  EXPECT_TRUE(validate_sidecar_manifest(dir / "g3.splex", pinned, 1, "lexical index"));
  // Without a pinned digest the base file is not even read.
  EXPECT_TRUE(validate_sidecar_manifest(dir / "missing", object({{"schema_version", u(1)}}), 1,
                                        "lexical index"));
  EXPECT_TRUE(validate_sidecar_manifest(
      dir / "missing", object({{"schema_version", u(1)}, {"base", object({})}}), 1,
      "lexical index"));

  write_file(dir / "g3.splex", "changed");
  auto changed = validate_sidecar_manifest(dir / "g3.splex", pinned, 1, "lexical index");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "lexical index base failed manifest checksum");
  // The file still holds "changed", so its checksum would fail as well. Getting the version
  // message shows that the schema version is checked before the base file's digest.
  auto version = validate_sidecar_manifest(dir / "g3.splex", pinned, 2, "lexical index");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message, "unsupported lexical index manifest schema version");
  auto not_object = validate_sidecar_manifest(dir / "g3.splex", Value("x"), 1, "lexical index");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "lexical index manifest must be a JSON object");
}

// get_i64 returns -1 for absent keys, non-integers and integers out of range, so a caller cannot
// tell a stored -1 from a missing field. Other negative numbers, such as -3, pass through.
TEST(FieldAccessors, OnlyIntegersOfTheRangeCount) {
  const Value value = object({{"five", u(5)},
                              {"negative", Value::from_i64(-3)},
                              {"double", Value::from_double(5.0)},
                              {"big", u(std::uint64_t{1} << 63)},
                              {"text", "5"},
                              {"twice", u(1)},
                              {"twice", u(2)}});
  EXPECT_EQ(get_i64(value, "five"), 5);
  EXPECT_EQ(get_i64(value, "negative"), -3);
  EXPECT_EQ(get_i64(value, "double"), -1);
  EXPECT_EQ(get_i64(value, "big"), -1);
  EXPECT_EQ(get_i64(value, "text"), -1);
  EXPECT_EQ(get_i64(value, "absent"), -1);
  // With a repeated key the last value wins, the same rule the pretty writer follows.
  EXPECT_EQ(get_i64(value, "twice"), 2);
  EXPECT_EQ(get_str(value, "text"), "5");
  EXPECT_EQ(get_str(value, "five"), std::nullopt);
  EXPECT_EQ(invalid("m"), CoreError::invalid_argument("m"));
  EXPECT_EQ(corrupt("m"), CoreError::corrupt_store("m"));
}

}  // namespace
}  // namespace mirldb::storage::util
