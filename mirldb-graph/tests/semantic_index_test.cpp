// Semantic index documents: time keys, mirrors, the three write groups of
// write_documents, and the orphan scan, against a real in-memory engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "index_test_support.h"
#include "mirldb-core/src/json/reader.h"

namespace mirldb::graph {
namespace {

using testing::EmbedderControl;
using testing::live_documents;
using testing::live_ids;
using testing::make_entity;
using testing::TestEmbedder;

// The two ends of the signed range are where a key would first overflow or lose its fixed width.
constexpr TimeMs kMin = std::numeric_limits<TimeMs>::min();
constexpr TimeMs kMax = std::numeric_limits<TimeMs>::max();

// A key is the letter b followed by the time plus 2^63, written as 20 zero-padded digits. That
// shift maps the signed range onto the unsigned one: 0 gives 9223372036854775808, -1 gives one
// less, and the largest time gives 2^64 - 1, which fills all 20 digits.
TEST(TimeKeyTest, WorkedValues) {
  const struct {
    TimeMs t;
    const char* key;
  } cases[] = {
      {0, "b09223372036854775808"},
      {-1, "b09223372036854775807"},
      {1700000000000, "b09223373736854775808"},
      {kMax, "b18446744073709551615"},
      {kMin, "b00000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_key(c.t), c.key) << c.t;
  // The open markers have the same width as a time key, one letter and 20 digits.
  EXPECT_EQ(kOpenStartKey.size(), 21u);
  EXPECT_EQ(kOpenEndKey.size(), 21u);
}

// Stored times are compared as strings, so text order must equal numeric order. The padding and
// the shift give that among times, and the leading letters a, b and c put every time strictly
// between the open start and the open end.
TEST(TimeKeyTest, KeysSortAsTimesAndInsideTheOpenMarkers) {
  // A fixed seed gives the same generator sequence on each run, so a failing pair can be
  // reproduced.
  std::mt19937_64 rng(29);
  std::vector<TimeMs> times = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
  std::uniform_int_distribution<TimeMs> any(kMin, kMax);
  std::uniform_int_distribution<TimeMs> near(-5000, 5000);
  // Odd turns draw from the whole range and even turns from near zero, where the sign changes and
  // neighbouring keys differ only in their last digits.
  for (int i = 0; i < 400; ++i) times.push_back(i % 2 ? any(rng) : near(rng));
  for (TimeMs a : times) {
    const std::string ka = time_key(a);
    ASSERT_EQ(ka.size(), 21u);
    EXPECT_LT(std::string(kOpenStartKey), ka);
    EXPECT_LT(ka, std::string(kOpenEndKey));
  }
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Each time is paired with every seventh one, which keeps the work to about 24,000 pairs (407
    // by 59) while still including equal pairs, where i and j meet.
    for (std::size_t j = 0; j < times.size(); j += 7) {
      const TimeMs a = times[i];
      const TimeMs b = times[j];
      EXPECT_EQ(a < b, time_key(a) < time_key(b)) << a << " " << b;
      EXPECT_EQ(a == b, time_key(a) == time_key(b)) << a << " " << b;
    }
  }
}

// Starts from an empty map, so the result holds exactly what mirror_properties added.
Metadata mirrored(const std::string& properties_json) {
  Metadata metadata;
  auto properties = json::parse(properties_json);
  EXPECT_TRUE(properties.has_value()) << properties_json;
  SemanticIndex::mirror_properties(metadata, *properties);
  return metadata;
}

// Null is mirrored as an empty string, which keeps it apart from a missing member; arrays and
// objects leave no entry at all.
TEST(MirrorTest, ScalarMembersOnly) {
  const Metadata six = mirrored(
      R"({"a": null, "b": false, "c": 7, "d": "two words", "e": [1], "f": {"x": 1}})");
  EXPECT_EQ(six, (Metadata{{"property:a", ""},
                           {"property:b", "false"},
                           {"property:c", "7"},
                           {"property:d", "two words"}}));
  // Properties that are not an object add nothing and raise no error, the same as an empty object.
  for (const char* none : {"{}", "null", "3", "\"text\"", "[1, 2]"}) {
    EXPECT_TRUE(mirrored(none).empty()) << none;
  }
  // Member names follow the "property:" prefix unchanged, with their case and spaces kept.
  EXPECT_EQ(mirrored(R"({"Name": "x", "k y": true})"),
            (Metadata{{"property:Name", "x"}, {"property:k y", "true"}}));
}

// The four times are passed in the order valid, invalid, created, expired. A missing start becomes
// the marker that sorts before all times and a missing end the one that sorts after them, so range
// comparisons need no special case for absent values.
TEST(MirrorTest, TimeKeysAndOpenMarkers) {
  Metadata open;
  SemanticIndex::mirror_temporal(open, std::nullopt, std::nullopt, 0, std::nullopt);
  EXPECT_EQ(open, (Metadata{{"valid_at", "a00000000000000000000"},
                            {"invalid_at", "c00000000000000000000"},
                            {"created_at", "b09223372036854775808"},
                            {"expired_at", "c00000000000000000000"},
                            {"expired_at_is_open", "true"}}));
  Metadata expired;
  // An expiry before the epoch is still a set expiry: -1 gets an ordinary key and the open flag
  // turns "false", so the flag depends on presence and not on the value.
  SemanticIndex::mirror_temporal(expired, 5, 6, 0, -1);
  EXPECT_EQ(expired.at("expired_at"), "b09223372036854775807");
  EXPECT_EQ(expired.at("expired_at_is_open"), "false");
  EXPECT_EQ(expired.at("valid_at"), time_key(5));
  EXPECT_EQ(expired.at("invalid_at"), time_key(6));
}

// Entities are stored under "n:" plus their id and facts under "e:" plus theirs, so both kinds
// share one engine without their ids colliding.
TEST(SemanticDocumentsTest, EntityAndFactDocumentsCarryTheirMetadata) {
  SemanticIndex index = testing::memory_index();
  Entity entity = make_entity("p1", "Ada");
  entity.properties = *json::parse(R"({"age": 36})");
  const EntityIndexRecord er{entity, testing::text_vector("v")};
  ASSERT_TRUE(index.index_entities({&er, 1}, nullptr).has_value());
  Fact fact;
  fact.id = "f1";
  fact.src = "p1";
  fact.relation = "knows";
  fact.dst = "p2";
  fact.fact = "Ada knows Bob";
  fact.properties = *json::parse(R"({"since": 1990})");
  fact.episodes = {"ep"};
  fact.reference_time = 4;
  fact.created_at = 7;
  fact.expired_at = 9;
  const FactIndexRecord fr{fact, testing::text_vector("w")};
  ASSERT_TRUE(index.index_facts({&fr, 1}, nullptr).has_value());

  const auto docs = live_documents(index.engine());
  ASSERT_EQ(docs.size(), 2u);
  const auto& n = docs.at("n:p1");
  EXPECT_EQ(n.text, "Ada");
  EXPECT_EQ(n.metadata.at("kind"), "entity");
  EXPECT_EQ(n.metadata.at("type"), "person");
  EXPECT_EQ(n.metadata.at("entity_id"), "p1");
  EXPECT_EQ(n.metadata.at("property:age"), "36");
  EXPECT_EQ(n.vectors, std::vector<std::vector<float>>{testing::text_vector("v")});
  const auto& e = docs.at("e:f1");
  EXPECT_EQ(e.text, "Ada knows Bob");
  // The whole map is compared, so an extra key would fail too: episodes and reference_time are set
  // on the fact but must not appear in its metadata. The unset validity bounds show up as open
  // markers.
  EXPECT_EQ(e.metadata,
            (std::map<std::string, std::string>{{"kind", "fact"},
                                                {"relation", "knows"},
                                                {"fact_id", "f1"},
                                                {"src", "p1"},
                                                {"dst", "p2"},
                                                {"property:since", "1990"},
                                                {"valid_at", std::string(kOpenStartKey)},
                                                {"invalid_at", std::string(kOpenEndKey)},
                                                {"created_at", time_key(7)},
                                                {"expired_at", time_key(9)},
                                                {"expired_at_is_open", "false"}}));
}

// With the text flag off the document is still written, but its text is absent, not an empty
// string.
TEST(SemanticDocumentsTest, VectorDocumentsCarryTextOnlyWithTheTextFlag) {
  SemanticIndex index = testing::memory_index(true, /*index_text=*/false);
  const EntityIndexRecord er{make_entity("p1", "Ada"), testing::text_vector("v")};
  ASSERT_TRUE(index.index_entities({&er, 1}, nullptr).has_value());
  EXPECT_EQ(live_documents(index.engine()).at("n:p1").text, std::nullopt);
}

// Follows the same few records through successive writes, each step relying on the documents left
// by the one before. A record that ends up with no vector must lose its old document, or searches
// would go on finding stale content.
TEST(SemanticDocumentsTest, RecordsWithoutAVectorOrTextLoseTheirDocument) {
  auto control = std::make_shared<EmbedderControl>();
  TestEmbedder embedder(control);
  SemanticIndex index = testing::memory_index();
  const std::vector<EntityIndexRecord> first = {
      {make_entity("a", "Alpha"), std::nullopt},
      {make_entity("b", "Beta"), testing::text_vector("b")},
      {make_entity("c", "Gamma"), std::nullopt},
  };
  ASSERT_TRUE(index.index_entities(first, &embedder).has_value());
  EXPECT_EQ(live_ids(index.engine()), (std::vector<std::string>{"n:a", "n:b", "n:c"}));
  ASSERT_EQ(control->calls.size(), 1u);
  // Only the records that lack a vector are sent, in record order and in a single call; b brings
  // its own and is left out.
  EXPECT_EQ(control->calls[0].texts, (std::vector<std::string>{"Alpha", "Gamma"}));
  EXPECT_EQ(control->calls[0].kind, EmbedKind::Document);
  EXPECT_EQ(live_documents(index.engine()).at("n:a").vectors[0], testing::text_vector("Alpha"));

  // A blank label is not embedded even with an embedder: its document goes.
  const EntityIndexRecord blank{make_entity("a", " \t  \t"), std::nullopt};
  ASSERT_TRUE(index.index_entities({&blank, 1}, &embedder).has_value());
  EXPECT_EQ(control->calls.size(), 1u);
  EXPECT_EQ(live_ids(index.engine()), (std::vector<std::string>{"n:b", "n:c"}));

  // Without an embedder, records without vectors lose their documents unless
  // the index holds the vectors of their text already (c, its label
  // unchanged, takes its new metadata and keeps its vector; b's document was
  // made from a vector, not from its label); records with vectors are still
  // written.
  EntityIndexRecord gamma{make_entity("c", "Gamma"), std::nullopt};
  // The type is metadata only, so changing it leaves the embedded text, the label, as it was.
  gamma.entity.type = "robot";
  // One batch covers the four outcomes without an embedder: b is deleted, c is kept with new
  // metadata, d is written from its own vector, and e, which had no document, gets none.
  const std::vector<EntityIndexRecord> second = {
      {make_entity("b", "Beta"), std::nullopt},
      gamma,
      {make_entity("d", "Delta"), testing::text_vector("d")},
      {make_entity("e", "Epsilon"), std::nullopt},
  };
  ASSERT_TRUE(index.index_entities(second, nullptr).has_value());
  EXPECT_EQ(live_ids(index.engine()), (std::vector<std::string>{"n:c", "n:d"}));
  const auto docs = live_documents(index.engine());
  EXPECT_EQ(docs.at("n:c").metadata.at("type"), "robot");
  EXPECT_EQ(docs.at("n:c").vectors[0], testing::text_vector("Gamma"));
  EXPECT_EQ(control->calls.size(), 1u);

  // Without an embedder a changed label has no way to a vector.
  gamma.entity.label = "Gamma prime";
  ASSERT_TRUE(index.index_entities({&gamma, 1}, nullptr).has_value());
  EXPECT_EQ(live_ids(index.engine()), (std::vector<std::string>{"n:d"}));
}

// Turning facts off must also clear what an earlier setting left behind, so indexing a fact then
// becomes a deletion of its document.
TEST(SemanticDocumentsTest, FactsOffOnlyDeletes) {
  auto control = std::make_shared<EmbedderControl>();
  TestEmbedder embedder(control);
  SemanticIndex on = testing::memory_index(/*index_facts=*/true);
  Fact fact;
  fact.id = "f1";
  fact.src = "a";
  fact.relation = "r";
  fact.dst = "b";
  fact.fact = "a r b";
  const FactIndexRecord record{fact, testing::text_vector("f")};
  ASSERT_TRUE(on.index_facts({&record, 1}, nullptr).has_value());

  // The same engine under a graph whose facts are off.
  SemanticIndex off(std::move(on.engine()), std::string(kSemanticIndexId), testing::kTestDim,
                    /*index_facts=*/false, true);
  // The hook notes the name of each engine operation and returns no error, which lets the
  // operation go ahead.
  std::vector<std::string> ops;
  off.set_engine_fault_hook([&](std::string_view op) -> std::optional<CoreError> {
    ops.emplace_back(op);
    return std::nullopt;
  });
  // The record has text but no vector and an embedder is on offer, so the empty call list below
  // shows that nothing is embedded for a document that will only be deleted.
  const FactIndexRecord without{fact, std::nullopt};
  ASSERT_TRUE(off.index_facts({&without, 1}, &embedder).has_value());
  EXPECT_TRUE(live_ids(off.engine()).empty());
  EXPECT_EQ(ops, std::vector<std::string>{"delete_documents"});
  EXPECT_TRUE(control->calls.empty());
}

// The bad vector comes third, after two good ones, so an index that wrote records as it checked
// them would leave a and b behind. The whole batch has to be checked before the first write.
TEST(SemanticDocumentsTest, BadRecordVectorWritesNothing) {
  SemanticIndex index = testing::memory_index();
  const struct {
    std::vector<float> third;
    GraphError error;
  } cases[] = {
      {std::vector<float>(testing::kTestDim, std::nanf("")),
       GraphError::invalid_argument("vector contains a non-finite value")},
      {std::vector<float>(testing::kTestDim, -INFINITY),
       GraphError::invalid_argument("vector contains a non-finite value")},
      {std::vector<float>(3, 0.5f),
       GraphError::invalid_argument("vector has dimension 3 but the index is 8")},
  };
  // The cases share one index, which works because each refusal must leave it empty for the next.
  for (const auto& c : cases) {
    const std::vector<EntityIndexRecord> batch = {
        {make_entity("a"), testing::text_vector("a")},
        {make_entity("b"), testing::text_vector("b")},
        {make_entity("c"), c.third},
    };
    auto written = index.index_entities(batch, nullptr);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.error);
    EXPECT_TRUE(live_ids(index.engine()).empty());
  }
}

// Each failure has its own source and error, and none may leave a document behind. The control is
// changed between calls, so the same record meets a failing embedder, then one with the wrong
// dimension, then one that returns too few vectors.
TEST(SemanticDocumentsTest, EmbedderFailuresAndWrongDimensions) {
  auto control = std::make_shared<EmbedderControl>();
  TestEmbedder embedder(control);
  SemanticIndex index = testing::memory_index();
  const EntityIndexRecord record{make_entity("a", "Alpha"), std::nullopt};

  control->fail_always = true;
  auto failed = index.index_entities({&record, 1}, &embedder);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), GraphError::embedding("test embedder failed on call 0"));

  control->fail_always = false;
  // A wrong dimension from the embedder is reported as an embedding error, whereas the same fault
  // in a vector supplied with the record is an invalid argument.
  control->wrong_dimension = 7;
  auto wrong = index.index_entities({&record, 1}, &embedder);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(),
            GraphError::embedding("embedder returned dimension 7 but the index is 8"));
  EXPECT_TRUE(live_ids(index.engine()).empty());

  // Too few vectors reach the engine, which refuses the count.
  control->wrong_dimension.reset();
  // One text goes in and no vector comes back; the failure then has the Index kind, not the
  // embedding one.
  control->vector_count = 0;
  auto short_count = index.index_entities({&record, 1}, &embedder);
  ASSERT_FALSE(short_count.has_value());
  EXPECT_EQ(short_count.error().kind, GraphErrorKind::Index);
  EXPECT_TRUE(live_ids(index.engine()).empty());
}

// The first write embeds the label once; the second must leave the call count at one and still
// replace the metadata, so reuse of the vector does not mean the write is skipped.
TEST(SemanticDocumentsTest, ReusablePlanSkipsTheEmbedder) {
  auto control = std::make_shared<EmbedderControl>();
  TestEmbedder embedder(control);
  SemanticIndex index = testing::memory_index();
  EntityIndexRecord record{make_entity("a", "Alpha"), std::nullopt};
  ASSERT_TRUE(index.index_entities({&record, 1}, &embedder).has_value());
  ASSERT_EQ(control->calls.size(), 1u);
  // Same label, new metadata: the chunk's vector is reused, nothing embedded.
  record.entity.type = "robot";
  ASSERT_TRUE(index.index_entities({&record, 1}, &embedder).has_value());
  EXPECT_EQ(control->calls.size(), 1u);
  const auto docs = live_documents(index.engine());
  EXPECT_EQ(docs.at("n:a").metadata.at("type"), "robot");
  EXPECT_EQ(docs.at("n:a").vectors[0], testing::text_vector("Alpha"));
}

// The scan takes the ids that are still live, without prefix, and returns the full ids of the
// stored documents of one kind that match none of them.
TEST(SemanticDocumentsTest, OrphanScan) {
  SemanticIndex index = testing::memory_index();
  const std::vector<EntityIndexRecord> entities = {
      {make_entity("a"), testing::text_vector("a")},
      {make_entity("x"), testing::text_vector("x")},
  };
  ASSERT_TRUE(index.index_entities(entities, nullptr).has_value());
  Fact fact;
  fact.id = "f";
  fact.src = "a";
  fact.relation = "r";
  fact.dst = "x";
  const FactIndexRecord fr{fact, testing::text_vector("f")};
  ASSERT_TRUE(index.index_facts({&fr, 1}, nullptr).has_value());

  // The prefix is stripped from a document id before the lookup, so "n:a" is found by the live id
  // "a". A live id with no document, such as "zz", is ignored. When the prefix does not fit, the
  // whole id is looked up: "a" no longer covers "n:a", but "n:a" does.
  const struct {
    const char* kind;
    const char* prefix;
    std::vector<std::string> live;
    std::vector<std::string> orphans;
  } cases[] = {
      {"entity", "n:", {}, {"n:a", "n:x"}},
      {"entity", "n:", {"a"}, {"n:x"}},
      {"entity", "n:", {"a", "x", "zz"}, {}},
      {"fact", "e:", {"a", "x"}, {"e:f"}},
      {"fact", "e:", {"f"}, {}},
      // Another prefix leaves the id whole.
      {"entity", "e:", {"a", "x"}, {"n:a", "n:x"}},
      {"entity", "e:", {"n:a"}, {"n:x"}},
  };
  // The scan only reports and deletes nothing, so later cases still find documents that earlier
  // ones listed as orphans.
  for (const auto& c : cases) {
    auto orphans = index.orphan_doc_ids(c.kind, c.prefix, c.live);
    ASSERT_TRUE(orphans.has_value()) << orphans.error();
    EXPECT_EQ(*orphans, c.orphans) << c.kind << " " << c.prefix;
  }
}

}  // namespace
}  // namespace mirldb::graph
