/*
 * Checks a journal of JSON delta segments kept beside a snapshot: what an append writes, what a
 * replay makes of it, and how damaged or odd input is refused or mended. The fixture gives each
 * test a fresh snapshot of one document and a manifest whose next_seq is 1. An append writes a
 * segment and then the manifest that lists it; a load reads the snapshot, checks it against the
 * manifest and replays the listed segments in seq order. Tests of single rules write segments and
 * manifests by hand, and the last test compares two replay routes over random segments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/state_journal.h"
#include "base/src/coding.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage::state_journal {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

Value u(std::uint64_t n) { return Value::from_u64(n); }
Value obj(json::Object members) { return Value(std::move(members)); }
Value arr(json::Array items) { return Value(std::move(items)); }
// A parse failure is recorded with EXPECT and a default value is returned, because the ASSERT
// macros can be used only in functions that return void. The test therefore runs on after a bad
// literal and may fail again further down.
Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

Value chunk(std::string_view id, std::string_view text) {
  return obj({{"chunk_id", Value(id)}, {"text", Value(text)}});
}

// Derives chunk_ids from the chunks, in the same order, so the two cannot disagree. A chunk
// without a chunk_id may not be passed, since the lookup result is dereferenced unchecked.
// Metadata is the same for all documents built here, which the expected states rely on.
Value upsert(std::string_view id, std::string_view hash, json::Array chunks) {
  json::Array ids;
  for (const Value& c : chunks) ids.push_back(*c.find("chunk_id"));
  return obj({{"document_id", Value(id)},
              {"document_hash", Value(hash)},
              {"chunk_ids", arr(std::move(ids))},
              {"metadata", obj({{"lang", "en"}})},
              {"chunks", arr(std::move(chunks))}});
}

// A snapshot holding document d1 with chunk c1, and the manifest a base
// commit starts beside it.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snapshot_ = dir_ / "k.gen/g1.json";
    fs::create_directories(snapshot_.parent_path());
    // The values to remember are native_dim 8 and chunk c1 under document d1 with hash h1. Later
    // tests recognise untouched snapshot state by them.
    const Value payload = parse(
        R"({"chunks": [{"chunk_id": "c1", "text": "one"}], "document_chunk_ids": {"d1": ["c1"]},
            "document_hashes": {"d1": "h1"}, "document_metadata": {"d1": {}},
            "native_dim": 8, "ann": null})");
    // The snapshot has to be on disk before the manifest is built, because the digest and the size
    // are taken from the file itself.
    write_file(snapshot_, json::py_canonical_json(payload));
    Value manifest = obj({{"schema_version", u(1)},
                          {"base", obj({{"file_name", "g1.json"},
                                        {"sha256", Value(sha256_file_hex(snapshot_).value())},
                                        {"file_bytes", u(fs::file_size(snapshot_))},
                                        {"document_count", u(1)},
                                        {"chunk_count", u(1)}})},
                          {"deltas", arr({})},
                          {"next_seq", u(1)}});
    ASSERT_TRUE(storage::write_pretty_json_atomic(manifest_path(snapshot_), manifest, false));
  }

  // Loads as a reader would: the snapshot is checked against the digest in the manifest, if there
  // is one, and the listed segments are then replayed onto it. Failures are recorded with EXPECT
  // and the state is returned all the same, so a comparison after a failed load may add a second
  // failure.
  Value load(const Value& manifest) {
    auto payload = read_base_payload(snapshot_, &manifest);
    EXPECT_TRUE(payload) << payload.error();
    Value state = payload ? *payload : Value();
    auto replayed = replay_onto_payload(state, snapshot_, manifest);
    EXPECT_TRUE(replayed) << replayed.error();
    return state;
  }

  // Reads the snapshot without a manifest, so its digest is not checked, and gives back the
  // outcome of the replay alone. Used where a test is about the refusal; the changed state is
  // thrown away.
  CoreResult<void> replay(const Value& manifest) {
    Value state = read_base_payload(snapshot_, nullptr).value();
    return replay_onto_payload(state, snapshot_, manifest);
  }

  // Writes a segment file by hand with the given header and body texts.
  fs::path write_segment(std::string_view name, std::string_view header, std::string_view body,
                         std::optional<std::uint64_t> header_len = std::nullopt) {
    // The layout is the magic, the header length as eight little-endian bytes, the header and the
    // body. A header_len that is passed in goes into the length field in place of the true size,
    // which lets a test write a length that does not fit the file.
    std::string bytes(kSegmentMagic);
    base::put_u64_le(bytes, header_len.value_or(header.size()));
    bytes += header;
    bytes += body;
    const fs::path path = journal_dir(snapshot_) / name;
    write_file(path, bytes);
    return path;
  }

  // Makes a header whose length and digest fit the given body. The extra text is put just before
  // the closing brace, so it has to begin with a comma. Calling this with a different text from
  // the body written is how some tests get a mismatch.
  std::string header_for(std::string_view body, std::string_view extra = "") {
    return R"({"schema_version": 1, "body_bytes": )" + std::to_string(body.size()) +
           R"(, "body_sha256": ")" + base::sha256_bytes_hex(body) + "\"" + std::string(extra) +
           "}";
  }

  ScratchDir dir_;
  fs::path snapshot_;
};

TEST_F(JournalTest, AppendThenReplayReproducesTheState) {
  EXPECT_EQ(manifest_path(snapshot_), dir_ / "k.gen/g1.json.json-delta/manifest.json");
  // Adds d2 with two chunks to a snapshot of one document and one chunk, hence 2 documents and 3
  // chunks afterwards.
  StateJournalDeltaInput first;
  first.upserted_documents = {upsert("d2", "h2", {chunk("c2", "two"), chunk("c3", "three")})};
  first.state_header = obj({{"native_dim", u(16)}, {"query_latency_ms", u(5)}});
  first.document_count_after = 2;
  first.chunk_count_after = 3;
  auto m1 = append_delta(snapshot_, first, 2, true);
  ASSERT_TRUE(m1) << m1.error();

  // Rewrites d1 and deletes d2. The old chunk c1 goes with the old d1, c2 and c3 go with d2, and
  // c4 is new, so one document and one chunk remain. The replay rejects a segment whose stated
  // counts differ from what it finds.
  StateJournalDeltaInput second;
  second.upserted_documents = {upsert("d1", "h1b", {chunk("c4", "four")})};
  second.deleted_document_ids = {"d2"};
  second.state_header = obj({{"ann", "ivf"}});
  second.document_count_after = 1;
  second.chunk_count_after = 1;
  auto m2 = append_delta(snapshot_, second, 3, false);
  ASSERT_TRUE(m2) << m2.error();

  // The manifest lists both segments and moved next_seq; the file on disk is
  // the returned document.
  EXPECT_EQ(*m2->find("next_seq"), u(3));
  const Value& deltas = *m2->find("deltas");
  ASSERT_EQ(deltas.as_array().size(), 2u);
  const Value& entry = deltas.as_array()[1];
  // The fixture starts at next_seq 1, so the second append is seq 2, and the file name holds that
  // number padded to eight digits.
  const fs::path segment = journal_dir(snapshot_) / "delta-00000002.jsd";
  EXPECT_EQ(*entry.find("file_name"), Value("delta-00000002.jsd"));
  EXPECT_EQ(*entry.find("seq"), u(2));
  EXPECT_EQ(*entry.find("sha256"), Value(sha256_file_hex(segment).value()));
  EXPECT_EQ(*entry.find("file_bytes"), u(fs::file_size(segment)));
  EXPECT_EQ(*entry.find("upserted_documents"), u(1));
  EXPECT_EQ(*entry.find("deleted_documents"), u(1));
  EXPECT_EQ(read_file(manifest_path(snapshot_)), json::write_pretty_json(*m2));

  // Segment layout: magic, little-endian header length, canonical header.
  const std::string bytes = read_file(segment);
  EXPECT_EQ(bytes.substr(0, 8), "QZJSD001");
  // The length field takes up bytes 8 to 15, so the header starts at byte 16 and the body right
  // after the header's stated length.
  const std::uint64_t header_len = base::get_u64_le(bytes.data() + 8);
  auto segment_read = read_journal_segment(segment);
  ASSERT_TRUE(segment_read) << segment_read.error();
  // Comparing the raw bytes with the canonical form of what was read back shows that both parts
  // were stored in canonical form and not merely as equal JSON.
  EXPECT_EQ(bytes.substr(16, header_len), json::py_canonical_json(segment_read->header));
  EXPECT_EQ(bytes.substr(16 + header_len), json::py_canonical_json(segment_read->body));
  EXPECT_EQ(*segment_read->header.find("kind"), Value("delta"));
  // The generation is the number passed to the second append. It is separate from the seq, which
  // is 2 for this segment.
  EXPECT_EQ(*segment_read->header.find("generation_after"), u(3));

  // Only the last segment's state header is merged, so native_dim keeps the
  // snapshot's value.
  const Value state = load(*m2);
  EXPECT_EQ(json::py_canonical_json(state),
            json::py_canonical_json(parse(R"({
      "ann": "ivf", "native_dim": 8,
      "chunks": [{"chunk_id": "c4", "text": "four"}],
      "document_chunk_ids": {"d1": ["c4"]},
      "document_hashes": {"d1": "h1b"},
      "document_metadata": {"d1": {"lang": "en"}}})")));

  // A load obeys the manifest it is given: the first one stops after seq 1.
  const Value earlier = load(*m1);
  // The newer segment file is still in the directory, but the older manifest does not list it, so
  // d1 keeps h1 and d2 is still there. This is what lets an older manifest go on describing its
  // own state.
  EXPECT_EQ(*earlier.find("document_hashes"), obj({{"d1", "h1"}, {"d2", "h2"}}));
  EXPECT_EQ(*earlier.find("native_dim"), u(16));
  // The first segment was given query_latency_ms in its state header, yet the value does not reach
  // the loaded state, while native_dim from the same header does.
  EXPECT_EQ(earlier.find("query_latency_ms"), nullptr);
}

TEST_F(JournalTest, ManifestAndSnapshotChecks) {
  auto manifest = read_manifest_optional(snapshot_);
  ASSERT_TRUE(manifest && *manifest);
  // A snapshot with no manifest beside it gives success with an empty optional. Callers have to
  // tell this apart from the errors below, where a manifest is present but unusable.
  auto none = read_manifest_optional(dir_ / "k.gen/g9.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The number 1.0 is a double in this JSON model and is not accepted as the integer version 1.
  write_file(manifest_path(snapshot_), R"({"schema_version": 1.0})");
  auto version = read_manifest_optional(snapshot_);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message, "unsupported state journal manifest schema version");
  write_file(manifest_path(snapshot_), "[]");
  auto array = read_manifest_optional(snapshot_);
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message, "state journal manifest must be a JSON object");
  write_file(manifest_path(snapshot_), "{");
  auto broken = read_manifest_optional(snapshot_);
  ASSERT_FALSE(broken);
  // Only the start of the message is compared, as the rest comes from the JSON parser. The same is
  // done for damaged segment headers and bodies.
  EXPECT_EQ(broken.error().message.rfind("state journal manifest is corrupt: ", 0), 0u);

  // The snapshot is checked against the pinned digest; an empty or absent
  // digest skips the check.
  const Value pinned = obj({{"base", obj({{"sha256", Value(std::string(64, 'a'))}})}});
  auto mismatch = read_base_payload(snapshot_, &pinned);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "state journal base snapshot failed manifest checksum");
  const Value unpinned = obj({{"base", obj({{"sha256", ""}})}});
  EXPECT_TRUE(read_base_payload(snapshot_, &unpinned));
  const Value not_object = arr({});
  EXPECT_EQ(read_base_payload(snapshot_, &not_object).error().message,
            "state journal manifest must be a JSON object");

  // A snapshot that is an array loads alone but cannot be replayed onto.
  write_file(dir_ / "k.gen/g2.json", "[1, 2]");
  auto array_snapshot = read_base_payload(dir_ / "k.gen/g2.json", nullptr);
  ASSERT_TRUE(array_snapshot);
  Value payload = *array_snapshot;
  auto refused = replay_onto_payload(payload, dir_ / "k.gen/g2.json", obj({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "state journal base snapshot must be a JSON object");
}

TEST_F(JournalTest, ReplayWithoutSegmentsNormalisesTheState) {
  // One payload with many flaws. Chunks come out sorted by id, the later of the two entries for b
  // wins, and the elements without a string id are dropped. A hash that is not a string becomes
  // empty, a list loses its non-strings, and a list or metadata of the wrong type becomes an empty
  // one. Members the replay does not know stay as they are.
  Value payload = parse(R"({
      "chunks": [{"chunk_id": "b", "v": 1}, {"chunk_id": "a"}, {"chunk_id": "b", "v": 2},
                 {"no_id": true}, 7],
      "document_hashes": {"d1": 5, "d2": "h"},
      "document_chunk_ids": {"d1": ["a", 3, "b"], "d2": "x"},
      "document_metadata": {"d1": [], "d2": {"k": "v"}},
      "other": "kept"})");
  // Missing deltas, an empty list and a number in place of a list all mean no segments to a
  // replay. An append is stricter and refuses deltas that are not a list.
  for (const Value& manifest : {obj({}), obj({{"deltas", arr({})}}), obj({{"deltas", u(3)}})}) {
    // The replay changes the payload in place, so each manifest needs a fresh copy; otherwise the
    // later rounds would start from an already mended state.
    Value state = payload;
    ASSERT_TRUE(replay_onto_payload(state, snapshot_, manifest));
    EXPECT_EQ(json::py_canonical_json(state),
              json::py_canonical_json(parse(R"({
        "chunks": [{"chunk_id": "a"}, {"chunk_id": "b", "v": 2}],
        "document_hashes": {"d1": "", "d2": "h"},
        "document_chunk_ids": {"d1": ["a", "b"], "d2": []},
        "document_metadata": {"d1": {}, "d2": {"k": "v"}},
        "other": "kept"})")));
  }
  // Single odd values inside these maps are mended, but a map that is itself an array is refused.
  for (const char* member : {"document_hashes", "document_chunk_ids", "document_metadata"}) {
    Value bad = obj({{member, arr({})}});
    auto refused = replay_onto_payload(bad, snapshot_, obj({}));
    ASSERT_FALSE(refused) << member;
  }
}

// A payload a base commit wrote is already in replayed form and comes back
// as it was; one flaw of any kind anywhere still gets the whole round trip.
TEST_F(JournalTest, ReplayWithoutSegmentsKeepsTheReplayedFormAndMendsEachFlaw) {
  // Already in replayed form: chunks ascend by id without repeats, map members ascend too, and all
  // values have the expected types. The first case expects it back unchanged.
  const std::string normal = R"({"chunks": [{"chunk_id": "a"}, {"chunk_id": "b"}],
      "document_chunk_ids": {"d1": ["a"], "d2": ["b"]},
      "document_hashes": {"d1": "h1", "d2": "h2"},
      "document_metadata": {"d1": {}, "d2": {"k": "v"}}, "other": 1})";
  struct Case {
    std::string payload;
    std::string replayed;
  };
  // The flawed cases are, in order, chunks out of order, a repeated chunk id, elements that are
  // not chunks, map members out of order, values of the wrong type, and no chunks member at all,
  // which comes back as an empty list. Apart from the value case, each has a single kind of flaw,
  // so a check that misses one kind shows up by itself.
  const std::vector<Case> cases = {
      {normal, normal},
      {R"({"chunks": [{"chunk_id": "b"}, {"chunk_id": "a"}], "document_chunk_ids": {},
           "document_hashes": {}, "document_metadata": {}})",
       R"({"chunks": [{"chunk_id": "a"}, {"chunk_id": "b"}], "document_chunk_ids": {},
           "document_hashes": {}, "document_metadata": {}})"},
      {R"({"chunks": [{"chunk_id": "a", "v": 1}, {"chunk_id": "a", "v": 2}],
           "document_chunk_ids": {}, "document_hashes": {}, "document_metadata": {}})",
       R"({"chunks": [{"chunk_id": "a", "v": 2}], "document_chunk_ids": {},
           "document_hashes": {}, "document_metadata": {}})"},
      // Elements without a string chunk id, first or later, are dropped.
      {R"({"chunks": [5, {"chunk_id": "a"}, {"chunk_id": 7}], "document_chunk_ids": {},
           "document_hashes": {}, "document_metadata": {}})",
       R"({"chunks": [{"chunk_id": "a"}], "document_chunk_ids": {},
           "document_hashes": {}, "document_metadata": {}})"},
      {R"({"chunks": [], "document_chunk_ids": {}, "document_hashes": {"d2": "x", "d1": "y"},
           "document_metadata": {}})",
       R"({"chunks": [], "document_chunk_ids": {}, "document_hashes": {"d1": "y", "d2": "x"},
           "document_metadata": {}})"},
      {R"({"chunks": [], "document_chunk_ids": {"d": ["a", 1]}, "document_hashes": {},
           "document_metadata": {"d": 3}})",
       R"({"chunks": [], "document_chunk_ids": {"d": ["a"]}, "document_hashes": {},
           "document_metadata": {"d": {}}})"},
      {R"({"document_chunk_ids": {}, "document_hashes": {}, "document_metadata": {}})",
       R"({"chunks": [], "document_chunk_ids": {}, "document_hashes": {},
           "document_metadata": {}})"},
  };
  for (const Case& c : cases) {
    Value state = parse(c.payload);
    ASSERT_TRUE(replay_onto_payload(state, snapshot_, obj({{"deltas", arr({})}}))) << c.payload;
    EXPECT_EQ(json::py_canonical_json(state), json::py_canonical_json(parse(c.replayed)))
        << c.payload;
  }
  // A repeated top-level member: the last one is the state, as a lookup reads it.
  Value repeated = parse(normal);
  // An object is a plain list of members here, so pushing one more produces the repeated key
  // directly, without going through the parser.
  repeated.as_object().push_back({"document_hashes", parse(R"({"d9": "h9"})")});
  ASSERT_TRUE(replay_onto_payload(repeated, snapshot_, obj({})));
  // The members are counted by hand because a lookup returns one match and could not show that the
  // other was removed.
  std::size_t hashes = 0;
  for (const json::Member& m : repeated.as_object()) hashes += m.key == "document_hashes";
  EXPECT_EQ(hashes, 1u);
  EXPECT_EQ(json::py_canonical_json(*repeated.find("document_hashes")),
            json::py_canonical_json(parse(R"({"d9": "h9"})")));
}

TEST_F(JournalTest, SegmentOrderAndPresence) {
  const std::string body =
      R"({"upserted_documents": [], "deleted_document_ids": [], "state_header": {}})";
  // The segments are all valid and have the same empty change, so the refusals below stem from the
  // manifest entries and not from the files.
  for (const char* name : {"s0", "s3", "s5", "s9"}) write_segment(name, header_for(body), body);
  auto entry = [](Value seq, std::string_view name) {
    return obj({{"seq", std::move(seq)}, {"file_name", Value(name)}});
  };
  // The numbers have to rise but may leave gaps: 0, 5, 9 is accepted.
  EXPECT_TRUE(replay(obj({{"deltas", arr({entry(u(0), "s0"), entry(u(5), "s5"),
                                          entry(u(9), "s9")})}})));
  // In order: an equal number, a falling one, a negative one, a fraction, and 2^63, the first
  // value beyond the signed 64-bit range. All of them get the same message, whether the order or
  // the number itself is at fault.
  const json::Array out_of_order[] = {
      {entry(u(3), "s3"), entry(u(3), "s3")},
      {entry(u(4), "s3"), entry(u(2), "s0")},
      {entry(Value::from_i64(-2), "s0")},
      {entry(Value::from_double(1.5), "s0")},
      {entry(u(std::uint64_t{1} << 63), "s0")},
  };
  for (const json::Array& deltas : out_of_order) {
    auto refused = replay(obj({{"deltas", arr(deltas)}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "state journal manifest has out-of-order segments");
  }
  // An entry without a file_name is treated as naming the empty string, so the message ends right
  // after the colon.
  auto no_name = replay(obj({{"deltas", arr({obj({{"seq", u(0)}})})}}));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().message, "state journal segment is missing: ");
  auto absent = replay(obj({{"deltas", arr({entry(u(0), "nope")})}}));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "state journal segment is missing: nope");
  // A listed name never leaves the journal directory.
  write_file(dir_ / "k.gen/outside.jsd", read_file(journal_dir(snapshot_) / "s0"));
  // The copied file is a complete, valid segment that this path would reach, so it is the name
  // that causes the refusal and not the contents.
  auto escaping = replay(obj({{"deltas", arr({entry(u(0), "../outside.jsd")})}}));
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().message, "state journal segment is missing: ../outside.jsd");
  // Nor is it cut short at a NUL to name a listed file.
  const std::string cut("s0\0junk", 7);
  // The name is seven characters long: s0, a NUL and junk. Passed on as a C string it would end
  // after s0 and open a listed file. The message has to carry the full name, NUL included.
  auto truncated = replay(obj({{"deltas", arr({entry(u(0), cut)})}}));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message, "state journal segment is missing: " + cut);
  auto not_object = replay(obj({{"deltas", arr({u(1)})}}));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "state journal delta manifest entry must be a JSON object");
  // The file s0 is intact and was accepted above by an entry without a digest. A digest in the
  // entry adds a check over the file, and this one does not match.
  const Value zeros_digest =
      obj({{"seq", u(0)}, {"file_name", "s0"}, {"sha256", Value(std::string(64, '0'))}});
  auto wrong_digest = replay(obj({{"deltas", arr({zeros_digest})}}));
  ASSERT_FALSE(wrong_digest);
  EXPECT_EQ(wrong_digest.error().message, "state journal segment failed manifest checksum");
}

TEST_F(JournalTest, DamagedSegments) {
  const std::string body =
      R"({"upserted_documents": [], "deleted_document_ids": [], "state_header": {}})";
  // An empty header_len writes the true header size; the one case that sets it tests the length
  // field itself.
  struct Case {
    const char* name;
    std::string header;
    std::string body;
    std::optional<std::uint64_t> header_len;
    std::string message;
  };
  // The huge length is 2^64 - 8. Added to the 16 bytes before the header it would wrap to 8 and
  // look as if it fitted, so the reader has to compare it with the bytes that remain. The tampered
  // body swaps its final {}} for []}, which keeps the length, so that the digest and not the
  // length check finds it. The truncated case describes a body one byte longer than the one
  // written.
  const Case cases[] = {
      {"huge header length", header_for(body), body, ~std::uint64_t{0} - 7,
       "state journal segment header is truncated"},
      {"header not object", "[]", body, std::nullopt,
       "state journal segment header must be a JSON object"},
      {"header version", R"({"schema_version": 2, "body_bytes": 0})", "", std::nullopt,
       "unsupported state journal segment schema version"},
      {"no body length", R"({"schema_version": 1})", body, std::nullopt,
       "state journal segment body length is missing"},
      {"double body length", R"({"schema_version": 1, "body_bytes": 2.0})", body, std::nullopt,
       "state journal segment body length is missing"},
      {"body truncated", header_for(body + " "), body, std::nullopt,
       "state journal segment body is truncated"},
      {"body tampered", header_for(body), body.substr(0, body.size() - 3) + "[]}", std::nullopt,
       "state journal segment body failed checksum"},
      {"no digest", R"({"schema_version": 1, "body_bytes": )" + std::to_string(body.size()) + "}",
       body, std::nullopt, "state journal segment body failed checksum"},
      {"body not object", header_for("[]"), "[]", std::nullopt,
       "state journal segment body must be a JSON object"},
      {"missing field", header_for(R"({"upserted_documents": [], "state_header": 1})"),
       R"({"upserted_documents": [], "state_header": 1})", std::nullopt,
       "state journal segment is missing field: deleted_document_ids"},
  };
  for (const Case& c : cases) {
    // All cases write to the same name, so each must be read before the next one replaces it.
    const fs::path path = write_segment("bad.jsd", c.header, c.body, c.header_len);
    auto segment = read_journal_segment(path);
    ASSERT_FALSE(segment) << c.name;
    // Compares the whole error with the one made by corrupt, so the kind is checked along with the
    // text.
    EXPECT_EQ(segment.error(), storage::corrupt(c.message)) << c.name;
  }
  const fs::path bad_json = write_segment("bad.jsd", "{", body);
  EXPECT_EQ(read_journal_segment(bad_json).error().message.rfind(
                "state journal segment header is corrupt: ", 0),
            0u);
  const fs::path bad_body = write_segment("bad.jsd", header_for("{"), "{");
  EXPECT_EQ(read_journal_segment(bad_body).error().message.rfind(
                "state journal segment body is corrupt: ", 0),
            0u);
  // The magic is right, but the file ends before the length field, so it is not taken for a
  // segment at all. This message names the full path and not just the file.
  write_file(journal_dir(snapshot_) / "short.jsd", "QZJSD001");
  EXPECT_EQ(read_journal_segment(journal_dir(snapshot_) / "short.jsd").error().message,
            "not a state journal segment: " + (journal_dir(snapshot_) / "short.jsd").string());
  // Bytes after the body are ignored.
  const fs::path trailing = write_segment("ok.jsd", header_for(body), body + "trailing");
  EXPECT_TRUE(read_journal_segment(trailing));
}

TEST_F(JournalTest, ReplaySemantics) {
  // Writes a segment under the standard name for its seq and returns the manifest entry for it.
  // The entry has no digest, so the replay relies on the digest in the segment's own header. The
  // extra text is where the expected counts go.
  auto segment_entry = [&](std::uint64_t seq, std::string_view body_text,
                           std::string_view header_extra = "") {
    const std::string name = segment_file_name(seq);
    write_segment(name, header_for(body_text, header_extra), body_text);
    return obj({{"seq", u(seq)}, {"file_name", Value(name)}});
  };
  // Deleting an absent id is fine; a delete then an upsert of the same id in
  // one segment leaves the upserted document; counts absent or above the
  // signed range are not tested.
  const Value e1 = segment_entry(1, R"({"deleted_document_ids": ["ghost", "d1", 5],
      "upserted_documents": [{"document_id": "d1", "document_hash": "new",
        "chunk_ids": ["c9"], "metadata": {"m": "1"}, "chunks": [{"chunk_id": "c9"}]}],
      "state_header": {"native_dim": 32, "chunks": "ignored"}})",
                                 R"(, "chunk_count_after": 9223372036854775808)");
  // The number 5 among the deleted ids is passed over like the absent ghost. From the state header
  // native_dim is taken, while its chunks member is not applied, so a header cannot replace the
  // chunks. The chunk count in this segment is 2^63 and is therefore not compared.
  const Value state1 = load(obj({{"deltas", arr({e1})}}));
  EXPECT_EQ(json::py_canonical_json(state1),
            json::py_canonical_json(parse(R"({"ann": null, "native_dim": 32,
      "chunks": [{"chunk_id": "c9"}], "document_chunk_ids": {"d1": ["c9"]},
      "document_hashes": {"d1": "new"}, "document_metadata": {"d1": {"m": "1"}}})")));

  // A document that lists another's chunk takes it over in the chunk map;
  // the other document's list stays.
  const Value e2 = segment_entry(2, R"({"deleted_document_ids": [],
      "upserted_documents": [{"document_id": "d2", "chunk_ids": ["c1"],
        "chunks": [{"chunk_id": "c1", "owner": "d2"}]}], "state_header": null})",
                                 R"(, "document_count_after": 2, "chunk_count_after": 1)");
  // The stated counts are 2 documents and 1 chunk. They hold because c1 is listed by both
  // documents but exists once in the chunk map, and chunks are counted there.
  const Value state2 = load(obj({{"deltas", arr({e2})}}));
  EXPECT_EQ(*state2.find("chunks"), arr({obj({{"chunk_id", "c1"}, {"owner", "d2"}})}));
  EXPECT_EQ(*state2.find("document_chunk_ids"),
            obj({{"d1", arr({"c1"})}, {"d2", arr({"c1"})}}));
  // The upsert of d2 brought no document_hash, and the replayed form stores an empty string for
  // it.
  EXPECT_EQ(*state2.find("document_hashes"), obj({{"d1", "h1"}, {"d2", ""}}));

  // Two segments: a later header that is not an object would drop the
  // first's header changes, so the replay refuses it; a first segment's
  // null header leaves the snapshot's.
  const Value e3 = segment_entry(3, R"({"deleted_document_ids": [], "upserted_documents": [],
      "state_header": {"native_dim": 64}})");
  EXPECT_EQ(*load(obj({{"deltas", arr({e3})}})).find("native_dim"), u(64));
  // Each of these headers is tried twice: after e3, where it is refused, and as the only segment,
  // where the snapshot's native_dim of 8 stays.
  for (const char* header : {"null", "[]", "\"x\""}) {
    const Value e4 = segment_entry(4, R"({"deleted_document_ids": [], "upserted_documents": [],
      "state_header": )" + std::string(header) + "}");
    auto dropped = replay(obj({{"deltas", arr({e3, e4})}}));
    ASSERT_FALSE(dropped) << header;
    EXPECT_EQ(dropped.error(),
              storage::corrupt("state journal segment state_header must be a JSON object"));
    EXPECT_EQ(*load(obj({{"deltas", arr({e4})}})).find("native_dim"), u(8));
  }

  // The segment changes nothing and the snapshot holds one document, so a stated count of 3 cannot
  // be met.
  const Value bad_docs = segment_entry(5, R"({"deleted_document_ids": [], "upserted_documents": [],
      "state_header": null})", R"(, "document_count_after": 3)");
  auto docs = replay(obj({{"deltas", arr({bad_docs})}}));
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().message, "state journal replay rejected: document count mismatch");
  // The document count is right here, so that the replay gets as far as the chunk count, where 0
  // is compared with the snapshot's one chunk.
  const Value bad_chunks = segment_entry(6, R"({"deleted_document_ids": [], "upserted_documents": [],
      "state_header": null})", R"(, "document_count_after": 1, "chunk_count_after": 0)");
  auto chunks = replay(obj({{"deltas", arr({bad_chunks})}}));
  ASSERT_FALSE(chunks);
  EXPECT_EQ(chunks.error().message, "state journal replay rejected: chunk count mismatch");
  // A string among the upserted documents stops the replay, unlike an odd value among the deleted
  // ids, which is passed over.
  const Value bad_entry = segment_entry(7, R"({"deleted_document_ids": [],
      "upserted_documents": ["d1"], "state_header": null})");
  auto entry = replay(obj({{"deltas", arr({bad_entry})}}));
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message, "state journal upserted document must be a JSON object");
}

TEST_F(JournalTest, AppendFailures) {
  // A header that is not an object is refused before anything is written.
  StateJournalDeltaInput headless;
  const std::string before = read_file(manifest_path(snapshot_));
  auto refused = append_delta(snapshot_, headless, 1, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "state journal segment state_header must be a JSON object");
  EXPECT_EQ(read_file(manifest_path(snapshot_)), before);
  // This is the name the append would have used, as the fixture's next_seq is 1.
  EXPECT_FALSE(fs::exists(journal_dir(snapshot_) / "delta-00000001.jsd"));

  StateJournalDeltaInput input;
  input.state_header = obj({});
  // No manifest lies beside g5.json. An append extends a journal that a base commit has started
  // and does not start one itself.
  auto missing = append_delta(dir_ / "k.gen/g5.json", input, 1, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "state journal manifest is missing");

  // A manifest without next_seq starts at 0; one whose deltas is not a list
  // fails after the segment was written, and the manifest stays as it was.
  write_file(manifest_path(snapshot_), R"({"schema_version": 1, "deltas": 5})");
  // The counts in the input are not compared with the state at this point; that happens when a
  // segment is replayed.
  auto bad_deltas = append_delta(snapshot_, input, 1, false);
  ASSERT_FALSE(bad_deltas);
  EXPECT_EQ(bad_deltas.error().message, "state journal manifest deltas must be a list");
  EXPECT_TRUE(fs::exists(journal_dir(snapshot_) / "delta-00000000.jsd"));
  EXPECT_EQ(read_file(manifest_path(snapshot_)), R"({"schema_version": 1, "deltas": 5})");

  write_file(manifest_path(snapshot_), R"({"schema_version": 1})");
  // The failed append above left a segment with seq 0 behind. This one starts at 0 again and takes
  // the same file name, so the leftover does not stand in its way. It also creates the deltas list
  // that the manifest lacked.
  auto started = append_delta(snapshot_, input, 1, false);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started->find("next_seq"), u(1));
  EXPECT_EQ(started->find("deltas")->as_array().size(), 1u);
  // Eight digits are the least width and not a limit: a number with nine digits is written in
  // full.
  EXPECT_EQ(segment_file_name(123456789), "delta-123456789.jsd");

  // The last seq a reader takes (a signed 64-bit number) is written and
  // replays; past it the append is refused before anything is written, as
  // a segment the reader takes as missing would stop every later load.
  write_file(manifest_path(snapshot_), R"({"schema_version": 1, "next_seq": 9223372036854775807})");
  // The segment appended next is also replayed, so the counts have to match the snapshot now.
  input.document_count_after = 1;  // the base's one document, unchanged
  input.chunk_count_after = 1;
  auto last = append_delta(snapshot_, input, 2, false);
  ASSERT_TRUE(last) << last.error();
  auto replayed = replay(*last);
  EXPECT_TRUE(replayed) << replayed.error();
  // The first value is 2^63, one past the last seq that may be written. It could still be raised
  // in 64 unsigned bits, so a check for wrapping alone would let it through. The second is 2^64 -
  // 1, where raising would wrap to 0.
  for (const char* next_seq : {"9223372036854775808", "18446744073709551615"}) {
    const std::string manifest =
        std::string(R"({"schema_version": 1, "next_seq": )") + next_seq + "}";
    write_file(manifest_path(snapshot_), manifest);
    auto past = append_delta(snapshot_, input, 2, false);
    ASSERT_FALSE(past) << next_seq;
    EXPECT_EQ(past.error().message, "state journal manifest next_seq cannot be raised");
    EXPECT_EQ(read_file(manifest_path(snapshot_)), manifest);
  }
}

// A payload in its replayed form is replayed with the segments' changes held
// beside it; any other goes through whole maps. The same state either way:
// the same payload replayed once as written and once with its chunks listed
// backwards (not its replayed form), over random segments that delete,
// re-upsert, take over other documents' chunks and carry odd values.
TEST_F(JournalTest, ReplayInPlaceMatchesTheWholeMapRoundTrip) {
  // The seed is fixed, so a failing round comes back on each run and the round number in the
  // message is enough to find it.
  std::mt19937 rng(7);
  int replayed = 0;  // rounds without a count mismatch: about half
  // Gives a number from 0 to n - 1, and n has to be positive. The remainder is used instead of a
  // standard distribution, whose results may differ between libraries, while the engine's own
  // sequence is the same on all of them.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The pools are small, 40 documents and 90 chunks, so that segments often hit ids that exist
  // already and documents often share a chunk.
  auto doc_id = [&] { return "d" + std::to_string(pick(40)); };
  auto chunk_id = [&] { return "c" + std::to_string(pick(90)); };
  for (int round = 0; round < 150; ++round) {
    // The base: documents in id order, each with up to three chunks of its
    // own; the chunks array lists every chunk id once, ascending.
    std::map<std::string, std::vector<std::string>> lists;
    // Holds the last version written for each chunk id. If two documents draw the same chunk, both
    // lists keep it but its "of" member names the later one, the same sharing a takeover leaves in
    // a replayed state.
    std::map<std::string, Value> chunk_map;
    // Thirty draws from forty ids repeat some, so a round has fewer than thirty documents as a
    // rule. A document drawn again gets more chunks added to the list it has.
    for (int d = 0; d < 30; ++d) {
      const std::string id = doc_id();
      std::vector<std::string>& list = lists[id];
      for (int c = pick(4); c > 0; --c) {
        const std::string chunk = chunk_id();
        list.push_back(chunk);
        chunk_map.insert_or_assign(chunk, obj({{"chunk_id", Value(chunk)}, {"of", Value(id)}}));
      }
    }
    json::Array chunks;
    // The map yields its keys in string order, so c10 comes before c2. That is the order the
    // replayed form needs, not the numeric one.
    for (auto& [id, chunk] : chunk_map) chunks.push_back(chunk);
    json::Object hashes, chunk_ids, metadata;
    // All three document maps are filled from one pass over the sorted lists, so they have the
    // same keys in ascending order. Breaking that order would send this payload down the other
    // route, and the two routes would no longer be compared.
    for (const auto& [id, list] : lists) {
      hashes.push_back({id, Value("h" + id)});
      json::Array items;
      for (const std::string& chunk : list) items.emplace_back(chunk);
      chunk_ids.push_back({id, arr(std::move(items))});
      metadata.push_back({id, obj({{"n", Value(id)}})});
    }
    Value payload = obj({{"native_dim", u(8)},
                         {"chunks", arr(chunks)},
                         {"document_hashes", Value(std::move(hashes))},
                         {"document_chunk_ids", Value(std::move(chunk_ids))},
                         {"document_metadata", Value(std::move(metadata))}});
    // The copy differs from the payload in the order of its chunks and nothing else. Since no
    // chunk id repeats, the order cannot change which version of a chunk wins, so both must end in
    // the same state.
    Value backwards = payload;
    for (json::Member& member : backwards.as_object()) {
      if (member.key == "chunks") {
        std::reverse(member.value.as_array().begin(), member.value.as_array().end());
      }
    }

    // The file names start again at seq 1 in each round, so segments from the round before are
    // cleared away first.
    fs::remove_all(journal_dir(snapshot_));
    fs::create_directories(journal_dir(snapshot_));
    // Every other round only rewrites documents the base holds, with the
    // chunks they hold: changes that take the base's places.
    const bool rewrites_only = round % 2 == 1;
    // A vector of the base's ids, to pick from by index. It cannot be empty, as at least one
    // document was drawn, which keeps the argument of pick positive.
    std::vector<std::string> held;
    for (const auto& [id, list] : lists) held.push_back(id);
    json::Array entries;
    const int segments = 1 + pick(4);
    for (int seq = 1; seq <= segments; ++seq) {
      json::Array deleted, upserted;
      // Rounds that only rewrite have no deletions. In the others about one deleted id in eight is
      // a number, which the replay has to pass over.
      for (int k = rewrites_only ? 0 : pick(4); k > 0; --k) {
        deleted.push_back(pick(8) == 0 ? u(5) : Value(doc_id()));
      }
      for (int k = pick(6); k > 0; --k) {
        // A rewriting round picks a document the base holds. Otherwise about one id in ten is the
        // empty string, and the rest come from the pool and may be new or known.
        const std::string id = rewrites_only ? held[static_cast<std::size_t>(
                                                   pick(static_cast<int>(held.size())))]
                               : pick(10) == 0 ? ""
                                               : doc_id();
        json::Array ids, own;
        std::vector<std::string> listed_chunks;
        if (rewrites_only) {
          listed_chunks = lists[id];
        } else {
          for (int c = pick(4); c > 0; --c) listed_chunks.push_back(chunk_id());
        }
        for (const std::string& chunk : listed_chunks) {
          ids.emplace_back(chunk);
          // The seq inside the chunk shows which segment wrote it last, so a replay that applied
          // segments in the wrong order would give a visibly different state.
          own.push_back(obj({{"chunk_id", Value(chunk)}, {"of", Value(id)}, {"seq", u(seq)}}));
        }
        // Odd elements go into the id list and the chunk list separately, so the two may disagree
        // within one document.
        if (!rewrites_only && pick(6) == 0) ids.push_back(u(3));
        if (!rewrites_only && pick(6) == 0) own.push_back(Value("not a chunk"));
        json::Object entry{{"document_id", Value(id)}, {"chunk_ids", arr(std::move(ids))},
                           {"chunks", arr(std::move(own))}};
        // About one document in five has no hash, and about one in five has a string for its
        // metadata. Both routes have to mend these in the same way.
        if (pick(5) != 0) entry.push_back({"document_hash", Value("h" + std::to_string(seq))});
        entry.push_back({"metadata", pick(5) == 0 ? Value("odd") : obj({{"seq", u(seq)}})});
        upserted.push_back(Value(std::move(entry)));
      }
      // The body is turned into text first because the header needs the length and digest of
      // exactly these bytes.
      const std::string body = json::py_canonical_json(
          obj({{"deleted_document_ids", arr(std::move(deleted))},
               {"upserted_documents", arr(std::move(upserted))},
               {"state_header", obj({{"seq", u(seq)}})}}));
      // A count now and then, most of them wrong: both replays refuse alike.
      std::string counts;
      if (pick(8) == 0) counts += R"(, "document_count_after": )" + std::to_string(pick(40));
      if (pick(8) == 0) counts += R"(, "chunk_count_after": )" + std::to_string(pick(90));
      const std::string name = segment_file_name(static_cast<std::uint64_t>(seq));
      write_segment(name, header_for(body, counts), body);
      entries.push_back(obj({{"seq", u(static_cast<std::uint64_t>(seq))},
                             {"file_name", Value(name)}}));
    }
    const Value manifest = obj({{"deltas", arr(std::move(entries))}});
    // Both calls read the same segment files and the same manifest, so a difference can come only
    // from the form of the payload. Each call changes its payload in place.
    auto in_place = replay_onto_payload(payload, snapshot_, manifest);
    auto by_maps = replay_onto_payload(backwards, snapshot_, manifest);
    // Either both replays succeed or both fail. After a failure the errors are compared and the
    // states are not.
    ASSERT_EQ(in_place.has_value(), by_maps.has_value()) << "round " << round;
    if (!in_place) {
      EXPECT_EQ(in_place.error(), by_maps.error()) << "round " << round;
      continue;
    }
    ++replayed;
    // Compares the values themselves; the canonical texts are there to make a failure readable.
    ASSERT_EQ(payload, backwards) << "round " << round << "\n"
                                  << json::py_canonical_json(payload) << "\n"
                                  << json::py_canonical_json(backwards);
  }
  // Guards against a run that proves little: if nearly all of the 150 rounds ended in a refusal,
  // the states would hardly ever have been compared.
  EXPECT_GT(replayed, 50);
}

}  // namespace
}  // namespace mirldb::storage::state_journal
