/*
 * Checks the commit manifest end to end: body fields become a JSON body, the body is wrapped in an
 * envelope with its digest, and the envelope is written, read back and validated. The expected
 * body text and digest are fixed constants, and plain_body() must keep producing them, so a change
 * in rendering shows up as a byte difference. Later tests damage one part of a good envelope at a
 * time and pin down the error. The file tests work in a scratch directory and reuse one path, so
 * their steps depend on order.
 */
#include <gtest/gtest.h>

#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage::commit_manifest {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

Value u(std::uint64_t n) { return Value::from_u64(n); }

// Canonical form has sorted keys and a space after each comma and colon. The applied LSN reads 3
// although plain_body() sets 1, because building the body raises it to the generation.
constexpr std::string_view kCanonicalBody =
    R"({"applied_lsn": 3, "base_epoch": 2, "chunk_count": 7, "document_count": 5, )"
    R"("generation": 3, "index_key": "k", "json": null, "spann": null, "spim": null, )"
    R"("splex": null, "spmv": null, "sptext": null})";
// Lowercase hex SHA-256 of the exact bytes of kCanonicalBody. Changing even a space up there calls
// for a new digest here.
constexpr std::string_view kBodyDigest =
    "42796e4b626e5014142b607202e24f4307220f8a8bcaa1d987bbaceb7c58bef1";

// A body with no sidecars, whose applied LSN (1) is below its generation.
Value plain_body() {
  // The numbers all differ, so two fields swapped while building would change the rendered text.
  CommitBodyFields fields;
  fields.index_key = "k";
  fields.generation = 3;
  fields.applied_lsn = 1;
  fields.base_epoch = 2;
  fields.document_count = 5;
  fields.chunk_count = 7;
  return build_commit_body(std::move(fields));
}

// The envelope itself is compact, with no space after commas or colons, while the body inside
// keeps its spaced form. The file bytes are compared with this text, so both styles matter.
std::string envelope_text() {
  return "{\"body\":" + std::string(kCanonicalBody) + ",\"body_sha256\":\"" +
         std::string(kBodyDigest) + "\",\"schema_version\":1}";
}

TEST(CommitManifest, RendersExactEnvelope) {
  const Value body = plain_body();
  EXPECT_EQ(json::py_canonical_json(body), kCanonicalBody);
  auto rendered = render_commit_manifest(body);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(*rendered, envelope_text());
  // Rendering the same body again must give identical bytes.
  EXPECT_EQ(render_commit_manifest(body).value(), *rendered);
  EXPECT_EQ(commit_body_sha256(body).value(), kBodyDigest);

  // A body that is not an object yields an error instead of an envelope, and a bare string gets no
  // digest either.
  auto not_object = render_commit_manifest(Value(json::Array{}));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), storage::corrupt("commit manifest body must be a JSON object"));
  EXPECT_FALSE(commit_body_sha256(Value("x")));
}

TEST(CommitManifest, BodyMembers) {
  const Value body = plain_body();
  // Validation takes an already parsed document here, so this path runs without any envelope text.
  auto manifest = validate_commit_manifest_document(
      Value(json::Object{{"body", body}, {"body_sha256", Value(std::string(kBodyDigest))},
                         {"schema_version", u(1)}}));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->applied_lsn(), 3u);  // raised to the generation
  EXPECT_EQ(manifest->generation(), 3u);
  // Two styles of absence: an unset native_dim or spvf is left out of the body, while the six
  // stores below are written as explicit nulls.
  EXPECT_EQ(body.find("native_dim"), nullptr);
  EXPECT_EQ(body.find("spvf"), nullptr);
  for (const char* name : {"json", "spim", "sptext", "splex", "spmv", "spann"}) {
    // find() returns a pointer to the null value, not a null pointer, whereas store_manifest()
    // turns that JSON null into nullptr. The assertion is fatal because the next line dereferences
    // the result.
    ASSERT_NE(body.find(name), nullptr) << name;
    EXPECT_TRUE(body.find(name)->is_null()) << name;
    EXPECT_EQ(manifest->store_manifest(name), nullptr) << name;
  }

  // Here the applied LSN is above the generation, so it stays: the larger of 9 and 4 is 9.
  CommitBodyFields fields;
  fields.index_key = "k";
  fields.generation = 4;
  fields.applied_lsn = 9;
  fields.native_dim = 384;
  fields.json_manifest = Value(json::Object{{"next_seq", u(1)}});
  fields.spvf_manifest = Value(json::Object{{"vf_epoch", u(2)}});
  const Value full = build_commit_body(std::move(fields));
  EXPECT_EQ(*full.find("applied_lsn"), u(9));
  EXPECT_EQ(*full.find("native_dim"), u(384));
  EXPECT_EQ(*full.find("spvf"), Value(json::Object{{"vf_epoch", u(2)}}));
  // Filled in directly, without validation, so that the accessors are tested on their own.
  CommitManifest with_json{"", full};
  ASSERT_NE(with_json.store_manifest("json"), nullptr);
  EXPECT_EQ(*with_json.store_manifest("json"), Value(json::Object{{"next_seq", u(1)}}));

  // Accessors on stored bodies: a missing or unusable applied LSN falls back
  // to the generation; a double generation does not count.
  CommitManifest legacy{"", Value(json::Object{{"generation", u(6)}})};
  EXPECT_EQ(legacy.applied_lsn(), 6u);
  CommitManifest odd{"", Value(json::Object{{"generation", Value::from_double(6.0)},
                                            {"applied_lsn", Value::from_i64(-1)}})};
  EXPECT_EQ(odd.generation(), std::nullopt);
  // The applied LSN of -1 is unusable and the generation 6.0 is no integer, so there is nothing
  // left to fall back to.
  EXPECT_EQ(odd.applied_lsn(), std::nullopt);
}

TEST(CommitManifest, ParsesAnyLayout) {
  // Same members in reverse order with extra whitespace. The body text is unchanged, so the digest
  // still applies.
  const std::string relaid = "{\n  \"schema_version\" : 1,\n  \"body_sha256\": \"" +
                             std::string(kBodyDigest) + "\",\n  \"body\": " +
                             std::string(kCanonicalBody) + "\n}\n";
  for (const std::string& text : {envelope_text(), relaid}) {
    auto parsed = parse_commit_manifest(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->body_sha256, kBodyDigest);
    EXPECT_EQ(json::py_canonical_json(parsed->body), kCanonicalBody);
  }
}

TEST(CommitManifest, RefusesBadEnvelopes) {
  const std::string body(kCanonicalBody);
  const std::string digest(kBodyDigest);
  std::string upper = digest;
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Arguments are pasted in as raw JSON, so a case can pass a number where a string belongs. A
  // digest therefore has to bring its own quotes.
  auto envelope = [&](std::string_view schema, std::string_view sha, std::string_view b) {
    return "{\"body\":" + std::string(b) + ",\"body_sha256\":" + std::string(sha) +
           ",\"schema_version\":" + std::string(schema) + "}";
  };
  const std::string quoted = "\"" + digest + "\"";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Each entry spoils one part and leaves the rest valid, which ties the message to that part. The
  // digest comparison is case-sensitive, and schema 1.0 is refused because a double does not pass
  // for the integer 1. A digest or body of the wrong type counts as missing, not as a checksum
  // failure.
  const Case cases[] = {
      {"uppercase digest", envelope("1", "\"" + upper + "\"", body),
       "commit manifest failed body checksum"},
      {"schema 2", envelope("2", quoted, body), "unsupported commit manifest schema version"},
      {"schema text", envelope("\"1\"", quoted, body),
       "unsupported commit manifest schema version"},
      {"schema 1.0", envelope("1.0", quoted, body), "unsupported commit manifest schema version"},
      {"no schema", "{\"body\":" + body + ",\"body_sha256\":" + quoted + "}",
       "unsupported commit manifest schema version"},
      {"empty digest", envelope("1", "\"\"", body),
       "commit manifest is missing its body or checksum"},
      {"digest number", envelope("1", "5", body),
       "commit manifest is missing its body or checksum"},
      {"array body", envelope("1", quoted, "[]"),
       "commit manifest is missing its body or checksum"},
      {"not an object", "[1]", "commit manifest is not a JSON object"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_commit_manifest(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), storage::corrupt(c.message)) << c.name;
  }
  // rfind with position 0 is a prefix test. The parser's own detail follows the prefix and is left
  // unchecked.
  auto not_json = parse_commit_manifest("{\"body\":");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().message.rfind("commit manifest is not valid JSON: ", 0), 0u);
}

TEST(CommitManifest, WriteAndReadTheFile) {
  ScratchDir dir;
  const fs::path path = commit_manifest_path(dir.path(), "k");
  EXPECT_EQ(path, dir / "k.commit.json");
  // The result has two levels: the outer one says whether the lookup worked, the inner one whether
  // a commit exists. A missing file is a success with an empty inner value.
  auto absent = read_commit_manifest(path);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  ASSERT_TRUE(write_commit_manifest(path, plain_body(), true));
  EXPECT_EQ(read_file(path), envelope_text());
  auto read = read_commit_manifest(path);
  ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().message);
  EXPECT_EQ((*read)->body_sha256, kBodyDigest);
  EXPECT_EQ((*read)->body, plain_body());

  // A directory of that name is no commit; damaged files fail with the label.
  fs::create_directory(dir / "d.commit.json");
  auto directory = read_commit_manifest(dir / "d.commit.json");
  ASSERT_TRUE(directory);
  EXPECT_FALSE(*directory);
  // One that cannot be looked at is no proof that there is no commit.
  fs::create_symlink("loop-b", dir / "loop-a.commit.json");
  fs::create_symlink("loop-a.commit.json", dir / "loop-b");
  auto unreadable = read_commit_manifest(dir / "loop-a.commit.json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message.rfind("commit manifest could not be read: ", 0), 0u)
      << unreadable.error().message;
  // The same truncated text gets a different label here than from parse_commit_manifest(): "is
  // corrupt" instead of "is not valid JSON".
  write_file(path, "{\"body\":");
  auto damaged = read_commit_manifest(path);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message.rfind("commit manifest is corrupt: ", 0), 0u);
  write_file(path, "[]");
  auto array = read_commit_manifest(path);
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message, "commit manifest is not a JSON object");
  // Offset 10 is the first letter of the key applied_lsn: {"body": takes offsets 0 to 7, then come
  // the brace and the quote. The key becomes 9pplied_lsn, which is still valid JSON, so the
  // checksum is what catches it.
  write_file(path, envelope_text().replace(10, 1, "9"));
  auto tampered = read_commit_manifest(path);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message, "commit manifest failed body checksum");
}

// Base files live in a directory named after the key, as g plus the generation in plain decimal
// without padding: 10 gives g10 and 0 gives g0. The suffix names the store.
TEST(CommitManifest, BasePaths) {
  const fs::path dir = "/store";
  EXPECT_EQ(base_json_path(dir, "k", 7), fs::path("/store/k.gen/g7.json"));
  EXPECT_EQ(base_spim_path(dir, "k", 10), fs::path("/store/k.gen/g10.spim"));
  EXPECT_EQ(base_sptext_path(dir, "k", 0), fs::path("/store/k.gen/g0.sptext"));
  EXPECT_EQ(base_splex_path(dir, "k", 1), fs::path("/store/k.gen/g1.splex"));
  EXPECT_EQ(base_spmv_path(dir, "k", 2), fs::path("/store/k.gen/g2.spmv"));
  EXPECT_EQ(base_spann_path(dir, "k", 3), fs::path("/store/k.gen/g3.spann"));
}

}  // namespace
}  // namespace mirldb::storage::commit_manifest
