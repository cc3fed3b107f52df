/*
 * Checks the checksum helpers in layers: the digest of a file, a JSON body stored beside its own
 * digest, and a sidecar manifest that pins the digest of a separate base file. Expected digests
 * mostly come from hashing the same bytes in memory, so the file path is compared with the
 * in-memory path. Each test writes small files to a scratch directory, accepts the good form, then
 * changes the file or manifest and compares the error text. The label passed by the caller becomes
 * the start of those messages.
 */
#include <gtest/gtest.h>

#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage {
namespace {

namespace fs = std::filesystem;
using base::sha256_bytes_hex;
using json::py_canonical_json;
using testing::ScratchDir;
using testing::write_file;

TEST(Sha256, FileDigestStreamsAcrossBufferBoundaries) {
  ScratchDir dir;
  // Covers an empty file, exactly 65536 bytes, and 196625 bytes, which is three such blocks and a
  // rest of 17.
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{65536 * 3 + 17}}) {
    std::string bytes(size, '\0');
    // The pattern steps by 131 modulo 256 and starts 7, 138, 13, so neighbouring bytes differ and
    // a shifted read changes the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    write_file(dir / "f", bytes);
    auto digest = sha256_file_hex(dir / "f");
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, sha256_bytes_hex(bytes)) << size;
  }
  // A file that cannot be read is reported as a corrupt store, with its full path leading the
  // message.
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
  // The published SHA-256 of "abc", written out so that this test does not rest on the project's
  // own hash function.
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(verify_file_sha256(dir / "f", good, "thing"));
  // An empty expectation never opens the file.
  EXPECT_TRUE(verify_file_sha256(dir / "missing", "", "thing"));
  // The right digest in uppercase is refused: hex digits are compared as text, without folding
  // case.
  auto wrong = verify_file_sha256(dir / "f", upper, "thing");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "thing failed manifest checksum");
  // With a digest to check, a missing file fails as unreadable, not as a checksum mismatch.
  auto missing = verify_file_sha256(dir / "missing", good, "thing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("could not be read"), std::string::npos);
}

using json::Value;

// Naming json::Object as the parameter type lets nested brace lists at the call sites convert to
// it.
Value object(json::Object members) { return Value(std::move(members)); }
Value u(std::uint64_t n) { return Value::from_u64(n); }

TEST(ChecksummedBody, RoundTripAndRefusals) {
  ScratchDir dir;
  const Value body = object({{"docs", object({{"d1", "text"}})}});
  const Value envelope = checksummed_body_payload(1, body);
  // The digest covers the canonical text of the body alone, not the envelope around it.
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
  // The version cases carry the correct digest, so the version alone causes the refusal; 1.0 is a
  // double and does not count as 1. An absent digest gives the same message as a wrong one, while
  // an absent body has its own.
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
  // The block holds the file name without its directory, the digest and the size ("base bytes" is
  // 10 bytes), followed by the extra members the caller passes.
  auto block = sidecar_base_block(dir / "g3.splex", "lexical index", {{"documents", u(4)}});
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(*block, object({{"file_name", "g3.splex"},
                            {"sha256", Value(sha256_bytes_hex(std::string_view("base bytes")))},
                            {"file_bytes", u(10)},
                            {"documents", u(4)}}));
  auto missing = sidecar_base_block(dir / "missing", "lexical index", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("lexical index base metadata failed: ", 0), 0u);

  // The third argument of the validation calls below is the schema version the caller accepts,
  // matched against this member.
  const Value pinned = object({{"schema_version", u(1)}, {"base", *block}});
  EXPECT_TRUE(validate_sidecar_manifest(dir / "g3.splex", pinned, 1, "lexical index"));
  // Without a pinned digest the base file is not even read.
  EXPECT_TRUE(validate_sidecar_manifest(dir / "missing", object({{"schema_version", u(1)}}), 1,
                                        "lexical index"));
  // An empty base object pins nothing either, so the missing file again goes unnoticed.
  EXPECT_TRUE(validate_sidecar_manifest(
      dir / "missing", object({{"schema_version", u(1)}, {"base", object({})}}), 1,
      "lexical index"));

  // The manifest still pins the digest of the old content, so replacing the file under the same
  // name must be detected.
  write_file(dir / "g3.splex", "changed");
  auto changed = validate_sidecar_manifest(dir / "g3.splex", pinned, 1, "lexical index");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "lexical index base failed manifest checksum");
  // The file is still the changed one, yet the version error is reported: the schema version is
  // checked before the base digest.
  auto version = validate_sidecar_manifest(dir / "g3.splex", pinned, 2, "lexical index");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message, "unsupported lexical index manifest schema version");
  auto not_object = validate_sidecar_manifest(dir / "g3.splex", Value("x"), 1, "lexical index");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "lexical index manifest must be a JSON object");
}

}  // namespace
}  // namespace mirldb::storage
