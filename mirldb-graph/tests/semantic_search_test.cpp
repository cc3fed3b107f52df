// Semantic index reads: the scope filters against the one visibility rule,
// predicate namespacing, and search over a real in-memory engine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "index_test_support.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-graph/src/search.h"

namespace mirldb::graph {
namespace {

using testing::EmbedderControl;
using testing::make_entity;
using testing::TestEmbedder;

// Text that does not parse is recorded as a failure and gives a default value, so the caller can
// carry on.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Filters are compared as compact text, which pins the order of the clauses as well as their
// content. A refused filter gives the empty string.
std::string filter_text(std::string_view kind,
                        const std::optional<std::pair<std::string, std::string>>& key,
                        const TimeScope& scope, const json::Value* predicate = nullptr) {
  auto filter = asof_filter(kind, key, scope, predicate);
  EXPECT_TRUE(filter.has_value()) << filter.error();
  return filter ? json::write_compact(*filter) : "";
}

// Times are stored as strings that sort like the numbers they stand for: 2^63 is added and the sum
// is written with 20 digits after a b. So 0 becomes b09223372036854775808 and -1 ends in 807. An
// open end is a c followed by zeros, which sorts after every b string, so a $gt test on an end
// also admits open ones.
TEST(AsofFilterTest, WorkedValues) {
  // Current needs no ranges: a row qualifies when both of its ends equal the open mark.
  EXPECT_EQ(filter_text("entity", std::pair<std::string, std::string>{"type", "person"},
                        scope::Current{}),
            R"({"$and":[{"kind":"entity"},{"type":"person"},)"
            R"({"expired_at":"c00000000000000000000"},{"invalid_at":"c00000000000000000000"}]})");
  // Without a time clause or a key, the kind still stands inside an $and list of one.
  EXPECT_EQ(filter_text("fact", std::nullopt, scope::AllTime{}), R"({"$and":[{"kind":"fact"}]})");
  // The interval is half open: a row counts from its valid_at up to, but not including, its
  // invalid_at. A row that ends at 0 is therefore out at time 0.
  EXPECT_EQ(filter_text("fact", std::nullopt, scope::EventTime{0}),
            R"({"$and":[{"kind":"fact"},{"valid_at":{"$lte":"b09223372036854775808"}},)"
            R"({"invalid_at":{"$gt":"b09223372036854775808"}}]})");
  // One instant bounds both pairs of times, so the same string, ending in 807 for -1, appears four
  // times.
  EXPECT_EQ(filter_text("fact", std::nullopt, scope::StrictNow{-1}),
            R"({"$and":[{"kind":"fact"},{"valid_at":{"$lte":"b09223372036854775807"}},)"
            R"({"invalid_at":{"$gt":"b09223372036854775807"}},)"
            R"({"created_at":{"$lte":"b09223372036854775807"}},)"
            R"({"expired_at":{"$gt":"b09223372036854775807"}}]})");
  // Two instants: 0 bounds valid_at and invalid_at, -1 bounds created_at and expired_at. The $or
  // covers a row that was closed after the second instant: it passes whatever its invalid_at says.
  // A row whose expired_at is still open has to pass by its invalid_at, which must lie after 0.
  EXPECT_EQ(filter_text("entity", std::nullopt, scope::BiTemporal{0, -1}),
            R"({"$and":[{"kind":"entity"},{"valid_at":{"$lte":"b09223372036854775808"}},)"
            R"({"created_at":{"$lte":"b09223372036854775807"}},)"
            R"({"expired_at":{"$gt":"b09223372036854775807"}},)"
            R"({"$or":[{"$and":[{"expired_at_is_open":"false"},)"
            R"({"expired_at":{"$gt":"b09223372036854775807"}}]},)"
            R"({"invalid_at":{"$gt":"b09223372036854775808"}}]}]})");
  // The property name gets its prefix and the number 30 becomes the string "30"; the operator
  // stays as it was.
  const json::Value predicate = parsed(R"({"age": {"$gt": 30}})");
  EXPECT_EQ(filter_text("entity", std::nullopt, scope::AllTime{}, &predicate),
            R"({"$and":[{"kind":"entity"},{"property:age":{"$gt":"30"}}]})");
}

// The last case has an empty message_start, which any message starts with, so for the empty object
// the kind alone is checked.
TEST(AsofFilterTest, RefusedPredicates) {
  const struct {
    const char* predicate;
    const char* message_start;
  } cases[] = {
      {R"({"$and": 3})", "InvalidArgument: "},
      {R"({"age": [1, 2]})", "InvalidArgument: "},
      {R"({"age": {"$regex": "x"}})", "InvalidArgument: "},
      {R"({"$nor": [{"a": 1}]})", "InvalidArgument: "},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    const json::Value predicate = parsed(c.predicate);
    auto filter = asof_filter("entity", std::nullopt, scope::Current{}, &predicate);
    ASSERT_FALSE(filter.has_value()) << c.predicate;
    EXPECT_EQ(filter.error().kind, GraphErrorKind::InvalidArgument) << c.predicate;
    EXPECT_TRUE(filter.error().message.starts_with(c.message_start))
        << c.predicate << ": " << filter.error().message;
  }
}

// The walk goes down through $or and $not and prefixes each property name it meets. What stands
// under a name, be it a plain value or an operator object, is passed on unchanged: 36 is still a
// number here.
TEST(NamespacePredicateTest, RewritesNamesKeepsOperators) {
  auto rewritten = namespace_property_predicate::walk(
      parsed(R"({"$or": [{"age": 36}, {"$not": {"city": "Paris"}}], "n": {"$gt": "5"}})"));
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
  EXPECT_EQ(json::write_compact(*rewritten),
            R"({"$or":[{"property:age":36},{"$not":{"property:city":"Paris"}}],)"
            R"("property:n":{"$gt":"5"}})");

  // One bad member refuses the whole list, and the rule against empty objects holds inside $not as
  // well as at the top. The error is a plain message with no kind or prefix of its own.
  const struct {
    const char* predicate;
    const char* message;
  } refusals[] = {
      {"[1]", "property predicate must be an object"},
      {"{}", "property predicate must be a non-empty object"},
      {R"({"$and": {"a": 1}})", "$and requires a list of predicates"},
      {R"({"$or": [{"a": 1}, 3]})", "property predicate must be an object"},
      {R"({"$eq": 1})", "unsupported property predicate operator \"$eq\""},
      {R"({"$not": {}})", "property predicate must be a non-empty object"},
  };
  for (const auto& c : refusals) {
    auto out = namespace_property_predicate::walk(parsed(c.predicate));
    ASSERT_FALSE(out.has_value()) << c.predicate;
    EXPECT_EQ(out.error(), c.message);
  }
}

// Rows of random times (drawn from a few values, extremes included, so that
// bounds meet often) go into the engine; each scope's filter must list
// exactly the rows visible_in_scope admits.
TEST(AsofFilterTest, EngineFilterAdmitsExactlyTheVisibleRows) {
  constexpr TimeMs kMin = std::numeric_limits<TimeMs>::min();
  constexpr TimeMs kMax = std::numeric_limits<TimeMs>::max();
  const std::vector<TimeMs> values = {kMin, -2, -1, 0, 1, 2, 3, 1700000000000, kMax};
  // The fixed seed gives the same rows in every run, so a failure can be repeated. The plain
  // remainder, in place of a library distribution, keeps the draw the same across standard
  // libraries as well.
  std::mt19937_64 rng(2029);
  auto pick = [&] { return values[rng() % values.size()]; };
  // One draw in three leaves the time out. created_at is drawn with pick instead, since a row
  // always has one.
  auto maybe = [&]() -> std::optional<TimeMs> {
    if (rng() % 3 == 0) return std::nullopt;
    return pick();
  };

  SemanticIndex index = testing::memory_index();
  std::vector<EntityIndexRecord> records;
  for (int i = 0; i < 300; ++i) {
    Entity entity = make_entity("r" + std::to_string(i));
    entity.valid_at = maybe();
    entity.invalid_at = maybe();
    entity.created_at = pick();
    entity.expired_at = maybe();
    records.push_back({entity, testing::text_vector(entity.id)});
  }
  ASSERT_TRUE(index.index_entities(records, nullptr).has_value());

  // Two fixed scopes, then for each of the nine values one StrictNow, one EventTime and nine
  // BiTemporal: 2 + 9 * 11 = 101 scopes over the same 300 rows.
  std::vector<TimeScope> scopes = {scope::Current{}, scope::AllTime{}};
  for (TimeMs a : values) {
    scopes.push_back(scope::StrictNow{a});
    scopes.push_back(scope::EventTime{a});
    for (TimeMs k : values) scopes.push_back(scope::BiTemporal{a, k});
  }
  for (const TimeScope& scope : scopes) {
    auto filter = asof_filter("entity", std::nullopt, scope, nullptr);
    ASSERT_TRUE(filter.has_value());
    // Listing goes by the filter alone, with no query vector and no top_k, so ranking cannot hide
    // a row that was wrongly admitted or left out.
    auto listed = index.engine().list_documents(kSemanticIndexId, &*filter, std::nullopt,
                                                std::nullopt);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::set<std::string> got;
    for (const json::Value& item : *listed) got.insert(item.find("document_id")->as_string());
    std::set<std::string> want;
    for (const EntityIndexRecord& record : records) {
      // The index stores an entity under its id with n: in front, so the expected names need the
      // same prefix.
      if (visible_in_scope(record.entity, scope)) want.insert("n:" + record.entity.id);
    }
    EXPECT_EQ(got, want) << "scope " << scope.index() << ": " << json::write_compact(*filter);
  }
}

TEST(AsofFilterTest, BiTemporalCurrentRowInvalidatedBeforeAsOf) {
  // Current record whose invalid_at lies before a: excluded; the same row,
  // expired after k, is included.
  SemanticIndex index = testing::memory_index();
  Entity current = make_entity("cur");
  current.invalid_at = 5;
  current.created_at = 1;
  Entity expired = current;
  expired.id = "exp";
  expired.expired_at = 50;
  const std::vector<EntityIndexRecord> records = {{current, testing::text_vector("c")},
                                                  {expired, testing::text_vector("e")}};
  ASSERT_TRUE(index.index_entities(records, nullptr).has_value());
  // Both rows have invalid_at 5, which is not after 10, so neither passes on that clause. exp was
  // closed at 50, after 20, and passes by the other branch; cur has no expired_at, and its open
  // mark keeps it out of that branch.
  auto filter = asof_filter("entity", std::nullopt, scope::BiTemporal{10, 20}, nullptr);
  ASSERT_TRUE(filter.has_value());
  auto listed =
      index.engine().list_documents(kSemanticIndexId, &*filter, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].find("document_id")->as_string(), "n:exp");
}

// The rows are indexed with ready vectors and the embedder is not handed over, so control_->calls
// is still empty when a test body starts.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<EntityIndexRecord> entities = {
        {make_entity("ada", "Ada"), testing::text_vector("Ada")},
        {make_entity("bob", "Bob"), testing::text_vector("Bob")},
    };
    ASSERT_TRUE(index_.index_entities(entities, nullptr).has_value());
  }

  // The span looks into the by-value parameter, which lives until this function returns. The
  // default prefix is the one entities are stored under.
  GraphResult<std::vector<IndexHit>> search(std::optional<std::string_view> text,
                                            std::optional<std::vector<float>> vector,
                                            std::uint64_t top_k = 2,
                                            std::string_view prefix = "n:") {
    std::optional<std::span<const float>> view;
    if (vector) view = std::span<const float>(*vector);
    return index_.search(text, view, &embedder_, top_k, std::nullopt, prefix);
  }

  // Declared before embedder_, which is initialised from it; members are built in the order of
  // declaration.
  std::shared_ptr<EmbedderControl> control_ = std::make_shared<EmbedderControl>();
  TestEmbedder embedder_{control_};
  SemanticIndex index_ = testing::memory_index();
};

// Text and vector name different people, so the first hit tells which of the two was used.
TEST_F(SearchTest, VectorWinsOverTextAndPrefixesAreStripped) {
  auto hits = search("Bob", testing::text_vector("Ada"));
  ASSERT_TRUE(hits.has_value()) << hits.error();
  EXPECT_TRUE(control_->calls.empty());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, "ada");
  EXPECT_EQ((*hits)[1].id, "bob");

  // Under another prefix the ids stay whole.
  auto whole = search(std::nullopt, testing::text_vector("Ada"), 1, "e:");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ((*whole)[0].id, "n:ada");
}

TEST_F(SearchTest, TextQueriesEmbedTheQueryOnce) {
  // Two vectors come back for the one text. The search still goes through, and bob, whose text was
  // asked for, is the hit.
  control_->vector_count = 2;
  auto hits = search("Bob", std::nullopt, 1);
  ASSERT_TRUE(hits.has_value()) << hits.error();
  ASSERT_EQ(control_->calls.size(), 1u);
  EXPECT_EQ(control_->calls[0].texts, std::vector<std::string>{"Bob"});
  EXPECT_EQ(control_->calls[0].kind, EmbedKind::Query);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "bob");

  // No vector at all reaches the engine without an embedding, which refuses.
  control_->vector_count = 0;
  auto none = search("Bob", std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, GraphErrorKind::Index);
}

TEST_F(SearchTest, Refusals) {
  const std::vector<float> nan_vector = {std::nanf(""), 0, 0, 0, 0, 0, 0, 0};
  const std::vector<float> inf_vector = {0, 0, INFINITY, 0, 0, 0, 0, 0};
  const std::vector<float> huge_vector = {0, 0, 0, -1e16f, 0, 0, 0, 0};
  // A null message stands for an error where the kind alone is checked, not the wording.
  const struct {
    std::optional<std::string_view> text;
    std::optional<std::vector<float>> vector;
    std::uint64_t top_k;
    GraphErrorKind kind;
    const char* message;
  } cases[] = {
      {std::nullopt, std::vector<float>(3, 0.1f), 2, GraphErrorKind::InvalidArgument,
       "query embedding has dimension 3 but the index is 8"},
      {std::nullopt, nan_vector, 2, GraphErrorKind::InvalidArgument,
       "query embedding contains a non-finite or out-of-range value"},
      {"x", inf_vector, 2, GraphErrorKind::InvalidArgument,
       "query embedding contains a non-finite or out-of-range value"},
      {std::nullopt, huge_vector, 2, GraphErrorKind::InvalidArgument,
       "query embedding contains a non-finite or out-of-range value"},
      {std::nullopt, std::nullopt, 2, GraphErrorKind::InvalidArgument,
       "provide a query string or a precomputed embedding"},
      {std::nullopt, testing::text_vector("Ada"), 0, GraphErrorKind::Index, nullptr},
      {"   ", std::nullopt, 2, GraphErrorKind::Index, nullptr},
  };
  for (const auto& c : cases) {
    auto hits = search(c.text, c.vector, c.top_k);
    ASSERT_FALSE(hits.has_value());
    EXPECT_EQ(hits.error().kind, c.kind) << hits.error();
    if (c.message != nullptr) {
      EXPECT_EQ(hits.error().message, c.message);
    }
  }
  // Every refusal above came before the embedder was asked, the blank text included.
  EXPECT_TRUE(control_->calls.empty());
  // Just below the bound is a query like any other.
  auto fine = search(std::nullopt, std::vector<float>{0, 0, 0, 9e15f, 0, 0, 0, 0});
  EXPECT_TRUE(fine.has_value()) << fine.error();

  // A text needs an embedder, but a vector does not: FilterNarrowsHits passes null as well and
  // gets its hit.
  auto no_embedder =
      index_.search("Bob", std::nullopt, nullptr, 2, std::nullopt, kEntityDocPrefix);
  ASSERT_FALSE(no_embedder.has_value());
  EXPECT_EQ(no_embedder.error(),
            GraphError::invalid_argument(
                "a text query needs an embedder (or pass a precomputed embedding)"));
}

// The same faults that count as InvalidArgument in a caller's vector are Embedding errors when the
// embedder produced them. Each switch is reset before the next is set, so that one fault is at
// work at a time.
TEST_F(SearchTest, BadEmbedderOutputIsAnEmbeddingError) {
  control_->wrong_dimension = 4;
  auto wrong = search("Bob", std::nullopt);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(),
            GraphError::embedding("embedder returned dimension 4 but the index is 8"));
  control_->wrong_dimension.reset();
  control_->poison = NAN;
  auto poisoned = search("Bob", std::nullopt);
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error().kind, GraphErrorKind::Embedding);
  control_->poison.reset();
  control_->fail_always = true;
  auto failed = search("Bob", std::nullopt);
  ASSERT_FALSE(failed.has_value());
  // Calls are numbered from 0: the wrong dimension was call 0, the poisoned vector call 1, and
  // this is the third.
  EXPECT_EQ(failed.error(), GraphError::embedding("test embedder failed on call 2"));
}

TEST_F(SearchTest, FilterNarrowsHits) {
  auto filter = asof_filter("entity", std::nullopt, scope::Current{}, nullptr);
  ASSERT_TRUE(filter.has_value());
  // entity_id is a field of the index itself, so it takes no property: prefix. The scope filter,
  // already an $and, is nested whole inside a new one.
  const json::Value only_bob = parsed(R"({"entity_id": "bob"})");
  json::Value narrowed(json::Object{json::Member{
      "$and", json::Value(json::Array{std::move(*filter), only_bob})}});
  // The query is ada's own vector and five hits are allowed, so the filter is the one reason that
  // ada is not in the answer.
  const std::vector<float> query = testing::text_vector("Ada");
  auto hits = index_.search(std::nullopt, std::span<const float>(query), nullptr, 5,
                            std::move(narrowed), kEntityDocPrefix);
  ASSERT_TRUE(hits.has_value()) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "bob");
}

}  // namespace
}  // namespace mirldb::graph
