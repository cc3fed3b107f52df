/*
 * Tests redaction, snapshot identities and the stage-and-publish transfer between directory
 * stores. Bodies come from a builder that can also write the matching artifact files, so a test
 * decides whether a pinned artifact really exists at the source. Most transfers go through the
 * fixture's push, which writes the files, reads the current destination head and exports against
 * it. Tests that need a stale head, an absent file or a false size call the transfer functions
 * directly. The failure cases look at the destination directory as well as at the error, because a
 * refused transfer must leave the pointer as it was.
 */
#include "mirldb-cloud-core/src/manifest_transfer.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <span>

#include "mirldb-cloud-core/src/generation_inventory.h"
#include "mirldb-cloud-core/src/local_artifact_store.h"
#include "mirldb-cloud-core/src/snapshot_identity.h"
#include "mirldb-cloud-core/tests/cloud_test_support.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/state_journal.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/envelope.h"

namespace mirldb::cloud {
namespace {

using json::Value;
using testing::BodyBuilder;
using testing::obj;
using testing::read_file;
using testing::ScratchDir;
using testing::tree;
using testing::u;
namespace fs = std::filesystem;
namespace manifest = storage::commit_manifest;

// Works on its own copy, so the caller's body is unchanged. The member is appended without looking
// for an existing one, so the key must not be present yet.
Value with_member(Value body, std::string key, Value value) {
  body.as_object().push_back({std::move(key), std::move(value)});
  return body;
}

TEST(RedactionTest, RedactBodyAndIdentities) {
  // The first number is the generation and the second the base epoch, which shows in artifact
  // names such as g1.json.
  const Value shipped = BodyBuilder("k", 1, 1)
                            .store("json", "s")
                            .store("sptext", "t")
                            .store("splex", "l")
                            .body();
  const Value redacted = redact_body(TransferPolicy{}, shipped);
  // Redaction keeps the key and sets its value to null; the json store is not touched.
  EXPECT_TRUE(redacted.find("sptext")->is_null());
  EXPECT_TRUE(redacted.find("splex")->is_null());
  EXPECT_TRUE(redacted.find("json")->is_object());
  // Text and lexical data have separate switches, so opting in to the first still drops the
  // second.
  const Value text_only = redact_body(TransferPolicy{true, false}, shipped);
  EXPECT_TRUE(text_only.find("sptext")->is_object());
  EXPECT_TRUE(text_only.find("splex")->is_null());
  // A body that is not an object comes back as it was rather than failing.
  EXPECT_EQ(redact_body(TransferPolicy{}, Value("text")), Value("text"));

  // The logical id is the snapshot id of the fully redacted body, which makes it comparable
  // between a side that ships text and one that does not.
  EXPECT_EQ(*logical_id(shipped), *snapshot_id(redacted));
  EXPECT_NE(*snapshot_id(shipped), *logical_id(shipped));
  // Bodies differing only in the redacted stores share a logical id.
  const Value other_text = BodyBuilder("k", 1, 1)
                               .store("json", "s")
                               .store("sptext", "other")
                               .null_store("splex")
                               .body();
  EXPECT_EQ(*logical_id(other_text), *logical_id(shipped));

  // Without the keys: they stay absent, and the legacy id is that of the body
  // with both keys null.
  const Value bare = BodyBuilder("k", 1, 1).store("json", "s").body();
  // An absent key stays absent, and that matters for identity: a missing member and a null member
  // give different snapshot ids, hence the separate legacy id.
  EXPECT_EQ(redact_body(TransferPolicy{}, bare).find("sptext"), nullptr);
  EXPECT_EQ(*snapshot_id(bare), *logical_id(bare));
  EXPECT_NE(*legacy_redacted_id(bare), *snapshot_id(bare));
  const Value with_nulls =
      with_member(with_member(bare, "sptext", Value(nullptr)), "splex", Value(nullptr));
  EXPECT_EQ(*legacy_redacted_id(bare), *snapshot_id(with_nulls));
  EXPECT_TRUE(*redacted_body_matches_remote_head(bare, with_nulls));
  // The match bridges only the absent and null forms. A body that really holds text does not match
  // its redacted head.
  EXPECT_FALSE(*redacted_body_matches_remote_head(shipped, redacted));
}

TEST(PointerDocumentTest, RoundTripAndTamper) {
  const Value body = BodyBuilder("k", 7, 1).store("json", "s").body();
  auto document = pointer_document(body);
  ASSERT_TRUE(document);
  // The document is the commit manifest text itself, so a client can store it as the pointer file
  // without rendering it again.
  EXPECT_EQ(*document, *manifest::render_commit_manifest(body));
  EXPECT_EQ(*identity_from_document(*document), *snapshot_id(body));

  std::string tampered = *document;
  // The replaced text is 15 characters, as is the new one. The result is still valid JSON, so the
  // body checksum is the check that has to catch the change.
  tampered.replace(tampered.find("\"generation\": 7"), 15, "\"generation\": 8");
  auto refused = identity_from_document(tampered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ArtifactStoreErrorKind::Integrity);
  EXPECT_EQ(refused.error().to_string(),
            "pointer document failed validation: CorruptStore: commit manifest failed body "
            "checksum");
  // Searching backwards from position 0 and expecting 0 tests for a prefix; the rest of the
  // message is the JSON parser's own wording and is left open.
  EXPECT_EQ(identity_from_document("{").error().to_string().rfind(
                "pointer document failed validation: CorruptStore: commit manifest is not valid "
                "JSON: ",
                0),
            0u);
  EXPECT_EQ(snapshot_id(Value("x")).error().kind(), ArtifactStoreErrorKind::Core);
}

class TransferTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  LocalArtifactStore source_{dir_ / "src", false};
  LocalArtifactStore destination_{dir_ / "dst", false};

  // Reads the head afresh on each call, so successive pushes build on one another and cannot
  // conflict. The head's error is passed on by hand, since ASSERT_ cannot be used in a function
  // that returns a value.
  StoreResult<TransferReport> push(const BodyBuilder& builder, TransferPolicy policy = {}) {
    builder.write_files(dir_ / "src");
    auto head = destination_.read_pointer("k");
    if (!head) return base::fail(head.error());
    return export_generation_pinned(source_, destination_, "k", policy, builder.body(), *head);
  }
};

TEST_F(TransferTest, RedactedPushShipsNeitherTextNorLexical) {
  BodyBuilder builder("k", 3, 1);
  // The list after a store's base holds its deltas, each of which is an artifact of its own. This
  // body pins five: two for json, two for sptext and one for splex.
  builder.store("json", "state", {"j1"}).store("sptext", "text", {"t1"}).store("splex", "lex");
  auto report = push(builder);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->pointer_published);
  EXPECT_EQ(report->generation, 3u);
  EXPECT_EQ(report->artifacts_written, 2u);
  EXPECT_EQ(report->artifacts_skipped, 0u);
  // Only the json store goes out: \"state\" is 5 bytes and \"j1\" is 2.
  EXPECT_EQ(report->bytes_written, 7u);
  auto head = destination_.read_pointer("k");
  ASSERT_TRUE(head && head->has_value());
  EXPECT_TRUE((*head)->find("sptext")->is_null());
  EXPECT_TRUE((*head)->find("splex")->is_null());
  EXPECT_TRUE(json_values_equal(**head, report->published_body));
  // The pointer alone would not prove the redaction, so the file names in the destination are
  // searched too.
  for (const auto& [name, bytes] : tree(dir_ / "dst")) {
    EXPECT_EQ(name.find("sptext"), std::string::npos) << name;
    EXPECT_EQ(name.find("splex"), std::string::npos) << name;
  }

  // With both opt-ins the same body ships everything and moves the pointer.
  auto full = push(builder, TransferPolicy{true, true});
  ASSERT_TRUE(full) << full.error();
  // The generation is still 3, yet the pointer moves: publishing depends on the bodies being
  // different, not on a higher generation.
  EXPECT_TRUE(full->pointer_published);
  // Of the five pinned artifacts the head already has the two json ones, which leaves two for
  // sptext and one for splex.
  EXPECT_EQ(full->artifacts_written, 3u);
  EXPECT_EQ(full->artifacts_skipped, 2u);
}

TEST_F(TransferTest, HeadsThatNeedNoPublish) {
  BodyBuilder builder("k", 3, 1);
  builder.store("json", "state", {"j1"});
  ASSERT_TRUE(push(builder));

  // The same body again: nothing copied, no compare-and-swap.
  auto again = push(builder);
  // The head now equals the body, so the transfer is decided without touching the store; the json
  // base and its delta count as skipped.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->pointer_published);
  EXPECT_EQ(again->artifacts_written, 0u);
  EXPECT_EQ(again->artifacts_skipped, 2u);
  EXPECT_EQ(again->bytes_written, 0u);

  // A head carrying the redacted stores as null where the body lacks them
  // is the same snapshot in its legacy form.
  ScratchDir other;
  LocalArtifactStore legacy_destination(other / "dst", false);
  const Value legacy_head = with_member(with_member(builder.body(), "sptext", Value(nullptr)),
                                        "splex", Value(nullptr));
  // Only the pointer is written here, none of the artifacts. The export below still copies
  // nothing, because the head's own inventory says they are there.
  ASSERT_TRUE(legacy_destination.compare_and_swap_pointer("k", std::nullopt, legacy_head));
  const std::string before = read_file(other / "dst/k.commit.json");
  auto legacy = export_generation_pinned(source_, legacy_destination, "k", TransferPolicy{},
                                         builder.body(), legacy_head);
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_FALSE(legacy->pointer_published);
  // The file's bytes are compared because reading the pointer back could not tell a rewrite of the
  // same body from no write at all.
  EXPECT_EQ(read_file(other / "dst/k.commit.json"), before);
}

TEST_F(TransferTest, HeadShippingTextIsReplacedByTheRedactedBody) {
  BodyBuilder builder("k", 3, 1);
  builder.store("json", "state").store("sptext", "text");
  ASSERT_TRUE(push(builder, TransferPolicy{true, false}));
  auto redacted = push(builder);
  ASSERT_TRUE(redacted) << redacted.error();
  EXPECT_TRUE(redacted->pointer_published);
  // The redacted body pins a subset of what the head pins, so there is nothing to copy, but the
  // pointer must still move to stop naming the text store.
  EXPECT_EQ(redacted->artifacts_written, 0u);
  EXPECT_TRUE((**destination_.read_pointer("k")).find("sptext")->is_null());
}

TEST_F(TransferTest, TwoPushesAgainstOneHeadOneConflict) {
  BodyBuilder head("k", 4, 1);
  head.store("json", "base");
  ASSERT_TRUE(push(head));
  // Both contenders are staged against this one copy of the head at generation 4.
  const std::optional<Value> seen = *destination_.read_pointer("k");

  BodyBuilder first("k", 5, 1);
  first.store("json", "base", {"a"});
  // Base epoch 2 gives this body its own file, g2.json, so it does not collide with the content of
  // the first one's g1.json.
  BodyBuilder second("k", 6, 2);
  second.store("json", "other base");
  first.write_files(dir_ / "src");
  second.write_files(dir_ / "src");
  // Both are staged before either is published. Staging does not move the pointer, so neither
  // notices the other until the swap.
  auto staged_first = stage_generation_pinned(source_, destination_, "k", {}, first.body(), seen);
  auto staged_second = stage_generation_pinned(source_, destination_, "k", {}, second.body(), seen);
  ASSERT_TRUE(staged_first && staged_second);
  ASSERT_TRUE(publish_staged(destination_, "k", *staged_first));
  // The swap expects generation 4, but the first publish has already moved the pointer to 5.
  auto lost = publish_staged(destination_, "k", *staged_second);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), ArtifactStoreErrorKind::PointerConflict);
  EXPECT_EQ(lost.error().to_string(),
            "pointer \"k\" compare-and-swap failed: expected generation Some(4), found Some(5)");
  // The loser's artifacts stay, unpinned; the pointer is the winner's.
  EXPECT_TRUE(*destination_.contains("k.gen/g2.json"));
  EXPECT_TRUE(json_values_equal(**destination_.read_pointer("k"), first.body()));
}

TEST_F(TransferTest, GraphTextGuard) {
  BodyBuilder builder("k", 1, 0);
  builder.store("gtopotext", "topology with text");
  // Nothing is read: the source does not even hold the artifact yet.
  auto refused = export_generation_pinned(source_, destination_, "k", TransferPolicy{},
                                          builder.body(), std::nullopt);
  // If the guard ran after the copy had begun, this would be a not-found error for the unwritten
  // artifact instead of the refusal.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ArtifactStoreErrorKind::Other);
  EXPECT_EQ(refused.error().to_string(),
            "this generation's MirlGraph topology embeds user text (gtopotext), which cannot be "
            "redacted out of its single SQLite artifact; re-run with the text opt-in "
            "(include_text / --include-text) to transfer it verbatim");
  EXPECT_FALSE(fs::exists(dir_ / "dst"));
  // The text opt-in alone is enough; the lexical switch has no say in this guard.
  auto allowed = push(builder, TransferPolicy{true, false});
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->artifacts_written, 1u);
}

// A source whose every artifact runs on far past any recorded size (64 MiB,
// so that a missing bound fails the test rather than filling the disk); it
// counts the bytes it gives.
class EndlessSource final : public ArtifactStore {
 public:
  // Each reader holds a reference to this counter, so it goes on counting after the reader is gone
  // and the 64 MiB end is shared between readers.
  std::uint64_t bytes_read = 0;

  StoreResult<std::unique_ptr<ByteReader>> open_read(std::string_view) override {
    return std::unique_ptr<ByteReader>(std::make_unique<Reader>(bytes_read));
  }
  StoreResult<std::string> read_bytes(std::string_view) override { return unused(); }
  StoreResult<void> write_stream_if_absent(std::string_view, ByteReader&, std::string_view,
                                           std::uint64_t) override {
    return unused();
  }
  StoreResult<void> write_bytes_if_absent(std::string_view, std::string_view,
                                          std::string_view) override {
    return unused();
  }
  StoreResult<bool> contains(std::string_view) override { return unused(); }
  StoreResult<std::optional<Value>> read_pointer(std::string_view) override { return unused(); }
  StoreResult<void> compare_and_swap_pointer(std::string_view, const std::optional<Value>&,
                                             const Value&) override {
    return unused();
  }

 private:
  class Reader final : public ByteReader {
   public:
    explicit Reader(std::uint64_t& count) : count_(count) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
      // The remainder up to 64 MiB caps each read. Once it is used up n is 0, which ends the
      // stream.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), (64u << 20) - count_));
      std::fill_n(buffer.begin(), n, std::uint8_t{'x'});
      count_ += n;
      return n;
    }

   private:
    std::uint64_t& count_;
  };
  // A bare failure value converts to whatever result type the caller returns, so one helper serves
  // all these overrides. Staging should need nothing but open_read from its source, and any other
  // call would show up as this error.
  static base::Unexpected<ArtifactStoreError> unused() {
    return base::fail(ArtifactStoreError::other("not used"));
  }
};

TEST_F(TransferTest, FailuresLeaveThePointerAlone) {
  BodyBuilder head("k", 1, 1);
  head.store("json", "base");
  ASSERT_TRUE(push(head));
  // The pointer file's bytes are kept for the comparison at the end, after every failure below has
  // run.
  const std::string pointer = read_file(dir_ / "dst/k.commit.json");
  const std::optional<Value> seen = *destination_.read_pointer("k");

  // A source artifact that is missing.
  BodyBuilder missing("k", 2, 1);
  // The json base is the one the head already pins, so the delta is the only artifact to copy and
  // the one the error names.
  missing.store("json", "base", {"never written"});
  auto not_found =
      export_generation_pinned(source_, destination_, "k", {}, missing.body(), seen);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().to_string(),
            "artifact \"k.gen/g1.json.json-delta/delta-00000001.jsd\" not found");

  // A destination file of that name with other content.
  testing::write_file(dir_ / "dst/k.gen/g1.json.json-delta/delta-00000001.jsd", "squatter");
  // Now the source has the delta, so the failure comes from the destination, where a create-only
  // write may not replace the other content.
  missing.write_files(dir_ / "src");
  auto collision = export_generation_pinned(source_, destination_, "k", {}, missing.body(), seen);
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error().kind(), ArtifactStoreErrorKind::Integrity);
  EXPECT_NE(collision.error().to_string().find("already exists with different content"),
            std::string::npos);

  // Invalid bodies are refused before any byte moves.
  const Value both = BodyBuilder("k", 3, 1).store("gtopo", "a").store("gtopotext", "b").body();
  // Both opt-ins are on so that the graph text guard lets the body through and the inventory is
  // what refuses a body holding both gtopo and gtopotext.
  auto pinned_both = export_generation_pinned(source_, destination_, "k",
                                              TransferPolicy{true, true}, both, seen);
  ASSERT_FALSE(pinned_both);
  EXPECT_EQ(pinned_both.error().kind(), ArtifactStoreErrorKind::Integrity);
  // The body is good and already published; the head is at fault, as it names another index than
  // the one requested.
  auto bad_head = export_generation_pinned(source_, destination_, "k", {}, head.body(),
                                           Value(json::Object{{"index_key", Value("other")}}));
  ASSERT_FALSE(bad_head);
  EXPECT_EQ(bad_head.error().to_string(),
            "commit manifest body index_key \"other\" does not match requested key \"k\"");

  // A source artifact longer than the size its manifest records is cut off
  // one byte past that size, whatever the source: nothing of it lands.
  BodyBuilder longer("k", 2, 2);
  // The text is 12 bytes long, which becomes the size recorded in the body. Epoch 2 puts it in a
  // new file the head does not pin, so it has to be copied.
  longer.store("json", "twelve bytes");
  EndlessSource endless;
  auto cut = export_generation_pinned(endless, destination_, "k", {}, longer.body(), seen);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ArtifactStoreErrorKind::Integrity);
  EXPECT_EQ(cut.error().to_string(),
            "artifact \"k.gen/g2.json\" is longer than the 12 bytes its manifest records");
  // 12 recorded bytes plus the one that reveals the overrun.
  EXPECT_EQ(endless.bytes_read, 13u);
  longer.write_files(dir_ / "src");
  // The first 12 bytes are exactly the recorded content, so the extra tail alone causes the
  // refusal. A real file source must give the same message as the endless one.
  testing::write_file(dir_ / "src/k.gen/g2.json", "twelve bytes and more");
  auto grown = export_generation_pinned(source_, destination_, "k", {}, longer.body(), seen);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().to_string(), cut.error().to_string());
  // Searching for \"g2\" anywhere in a name also finds partial or temporary files that carry the
  // artifact's name.
  for (const auto& [name, bytes] : tree(dir_ / "dst")) {
    EXPECT_EQ(name.find("g2"), std::string::npos) << name;
  }

  EXPECT_EQ(read_file(dir_ / "dst/k.commit.json"), pointer);
  // The file that was in the way must be neither replaced nor removed by the refused transfer.
  EXPECT_EQ(read_file(dir_ / "dst/k.gen/g1.json.json-delta/delta-00000001.jsd"), "squatter");
}

// Bodies that fail inventory move no byte, even when every other artifact
// they pin is in place at the source.
TEST_F(TransferTest, InvalidBodiesMoveNothing) {
  BodyBuilder builder("k", 2, 1);
  builder.store("json", "state", {"j1"}).store("spim", "im");
  builder.write_files(dir_ / "src");
  // Returns a fresh copy of the body whose spim store has one added delta with the given name and
  // digest. The builder gave spim no deltas, so the appended member is the only one of that key.
  auto with_delta = [&](std::string name, std::string digest) {
    Value body = builder.body();
    for (json::Member& member : body.as_object()) {
      if (member.key != "spim") continue;
      member.value.as_object().push_back(
          {"deltas", Value(json::Array{obj({{"file_name", Value(name)},
                                            {"sha256", Value(digest)},
                                            {"file_bytes", u(1)}})})});
    }
    return body;
  };
  const std::string good = sha256_hex(std::string_view("x"));
  // One fault each: a file name that climbs out of the generation directory, a digest of the right
  // length in upper case, and a store key the inventory does not know.
  const Value bodies[] = {
      with_delta("../escape", good),
      with_delta("delta-1", std::string(64, 'A')),
      with_member(builder.body(), "spfoo", obj({{"base", obj({})}})),
  };
  for (const Value& body : bodies) {
    auto refused =
        export_generation_pinned(source_, destination_, "k", {}, body, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ArtifactStoreErrorKind::Integrity);
    // No head is given, so every valid artifact would count as missing. Had copying begun before
    // the whole body was checked, the directory would exist.
    EXPECT_FALSE(fs::exists(dir_ / "dst"));
  }
}

// A store committed by the storage core's own writers: base snapshot, two
// journal segments, a sidecar base with its manifest, the commit manifest.
// Exporting it to another directory reproduces the commit manifest and,
// with the journal manifests rebuilt as a restore does, the generation
// directory byte for byte.
TEST(ExportTest, CommittedStoreIsReproducedByteForByte) {
  ScratchDir dir;
  const fs::path src = dir / "store";
  const fs::path snapshot = manifest::base_json_path(src, "docs", 1);
  const Value payload = obj({{"chunks", Value(json::Array{})},
                             {"document_hashes", obj({})},
                             {"schema_version", u(1)}});
  // The exact text is kept, because the manifest below records its digest and length and both must
  // describe the bytes on disk.
  const std::string snapshot_text = json::py_canonical_json(payload);
  ASSERT_TRUE(storage::write_bytes_atomic(snapshot, snapshot_text, false));
  // An empty journal for the base: no deltas yet and the sequence at 1, ready for the appends that
  // follow.
  ASSERT_TRUE(storage::write_pretty_json_atomic(
      storage::state_journal::manifest_path(snapshot),
      obj({{"schema_version", u(1)},
           {"base", obj({{"file_name", Value("g1.json")},
                         {"sha256", Value(sha256_hex(snapshot_text))},
                         {"file_bytes", u(snapshot_text.size())},
                         {"document_count", u(0)},
                         {"chunk_count", u(0)}})},
           {"deltas", Value(json::Array{})},
           {"next_seq", u(1)}}),
      false));
  storage::state_journal::StateJournalDeltaInput delta;
  delta.upserted_documents.push_back(obj({{"document_id", Value("d1")}}));
  delta.state_header = obj({});
  // The count is the total after the segment, not the number added by it: 1 here and 2 for the
  // next, which is also the document count in the commit body.
  delta.document_count_after = 1;
  ASSERT_TRUE(storage::state_journal::append_delta(snapshot, delta, 2, false));
  delta.upserted_documents[0] = obj({{"document_id", Value("d2")}});
  delta.document_count_after = 2;
  // Only the second append's manifest is kept, as it covers both segments; the commit body needs
  // the journal's final state.
  auto json_manifest = storage::state_journal::append_delta(snapshot, delta, 3, false);
  ASSERT_TRUE(json_manifest);

  const fs::path spim = manifest::base_spim_path(src, "docs", 1);
  ASSERT_TRUE(storage::write_bytes_atomic(spim, std::string(70000, '\x5a'), false));
  auto spim_block = storage::sidecar_base_block(spim, "spim", {});
  ASSERT_TRUE(spim_block);
  // One value serves both as the file beside the sidecar and as the commit body's spim manifest,
  // so the two agree. The restored tree can match the source only if they do.
  const Value spim_manifest = obj({{"base", *spim_block},
                                   {"deltas", Value(json::Array{})},
                                   {"next_seq", u(1)},
                                   {"schema_version", u(1)}});
  ASSERT_TRUE(storage::write_pretty_json_atomic(spim.string() + ".spim-delta/manifest.json",
                                                      spim_manifest, false));

  manifest::CommitBodyFields fields;
  fields.index_key = "docs";
  // Matches the number passed with the last journal append.
  fields.generation = 3;
  fields.base_epoch = 1;
  fields.document_count = 2;
  fields.json_manifest = *json_manifest;
  fields.spim_manifest = spim_manifest;
  ASSERT_TRUE(manifest::write_commit_manifest(manifest::commit_manifest_path(src, "docs"),
                                              manifest::build_commit_body(fields), false));

  LocalArtifactStore source(src, false);
  LocalArtifactStore destination(dir / "copy", false);
  auto body = source.read_pointer("docs");
  ASSERT_TRUE(body && body->has_value());
  // This store has no text or lexical data, so the default policy changes nothing in the body and
  // the copied commit manifest can be identical to the source's.
  auto report = export_generation_pinned(source, destination, "docs", TransferPolicy{}, **body,
                                         *destination.read_pointer("docs"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->pointer_published);
  // The base snapshot, two journal segments and the spim base.
  EXPECT_EQ(report->artifacts_written, 4u);

  EXPECT_EQ(read_file(dir / "copy/docs.commit.json"), read_file(src / "docs.commit.json"));
  auto source_tree = tree(src / "docs.gen");
  auto copied = tree(dir / "copy/docs.gen");
  for (const auto& [name, bytes] : source_tree) {
    // Journal manifests are not artifacts of the body, so the export does not copy them; they are
    // left out until they are rebuilt below.
    if (name.ends_with("manifest.json")) continue;
    // Indexing adds an empty entry for a file that was not copied, so a missing file appears as
    // differing content.
    EXPECT_EQ(copied[name], bytes) << name;
  }
  // The rebuild works from the commit body alone. Only after it can the two trees be compared
  // whole, which also rules out extra files in the copy.
  ASSERT_TRUE(write_restored_journal_manifests(dir / "copy", "docs", **body));
  EXPECT_EQ(tree(dir / "copy/docs.gen"), source_tree);

  auto again = export_generation_pinned(source, destination, "docs", TransferPolicy{}, **body,
                                        *destination.read_pointer("docs"));
  ASSERT_TRUE(again);
  // The head read back from the copy equals the body, so all four artifacts are skipped and the
  // pointer stays.
  EXPECT_EQ(again->artifacts_written, 0u);
  EXPECT_EQ(again->artifacts_skipped, 4u);
  EXPECT_FALSE(again->pointer_published);
}

}  // namespace
}  // namespace mirldb::cloud
