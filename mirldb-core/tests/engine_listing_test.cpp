/*
 * Checks listing by page and lookup by id on engines built without a store path. A page is asked
 * for with an optional filter, cursor (the last id already seen) and limit, and comes back as JSON
 * resources whose ids are compared in order. The fixture tests use five fixed documents. The
 * randomized test applies its writes both to the engine and to a std::map model, and derives each
 * expected page from the model as it stands at that moment.
 */
#include <gtest/gtest.h>

#include <random>

#include "mirldb-core/src/engine/listing.h"
#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/src/filter/validate.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/tests/engine_handle_test_support.h"
#include "mirldb-core/tests/filter_test_support.h"

namespace mirldb::engine {
namespace {

using namespace testing;

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

class EngineListing : public ::testing::Test {
 protected:
  void SetUp() override {
    expect_ok(engine_.create_index_with_options(create_options("docs")));
    std::vector<CoreVectorDocument> docs;
    // "B" starts with byte 0x42 and sorts before "a" at 0x61, and "ab" follows its prefix "a". The
    // array is out of that order, so insertion order cannot pass for byte order.
    const char* kIds[] = {"b", "B", "a", "ab", "c"};
    for (std::size_t i = 0; i < std::size(kIds); ++i) {
      Metadata metadata;
      // Positions 0, 2 and 4 (b, a, c) are even; "B" and "ab" get no parity key at all, not
      // another value.
      if (i % 2 == 0) metadata["parity"] = "even";
      docs.push_back(vector_doc(kIds[i], axis(i), metadata));
    }
    expect_ok(engine_.upsert_vectors("docs", docs));
  }

  // The ids of one page.
  std::vector<std::string> page(const json::Value* filter, std::optional<std::string_view> after,
                                std::optional<std::uint64_t> limit) {
    std::vector<std::string> ids;
    for (const json::Value& resource :
         expect_ok(engine_.list_documents("docs", filter, after, limit))) {
      ids.push_back(resource.find("document_id")->as_string());
    }
    return ids;
  }

  CoreEngine engine_;
};

using Ids = std::vector<std::string>;

TEST_F(EngineListing, PagesInByteOrder) {
  EXPECT_EQ(page(nullptr, std::nullopt, std::nullopt), (Ids{"B", "a", "ab", "b", "c"}));
  // Pages of two: 2, 2, 1, then nothing after the last id.
  EXPECT_EQ(page(nullptr, std::nullopt, 2), (Ids{"B", "a"}));
  EXPECT_EQ(page(nullptr, "a", 2), (Ids{"ab", "b"}));
  EXPECT_EQ(page(nullptr, "b", 2), (Ids{"c"}));
  EXPECT_EQ(page(nullptr, "c", 2), Ids{});
  EXPECT_EQ(page(nullptr, "", std::nullopt).size(), 5u);
  EXPECT_EQ(page(nullptr, "zzz", std::nullopt), Ids{});
  // Limit 0 gives an empty page, while an absent limit returned all five above.
  EXPECT_EQ(page(nullptr, std::nullopt, 0), Ids{});
}

TEST_F(EngineListing, FiltersNarrowTheWalk) {
  // An unknown id is skipped without an error, and the page follows byte order, not the order of
  // this list.
  const json::Value ids = parse(R"({"document_ids":["c","missing","a"]})");
  EXPECT_EQ(page(&ids, std::nullopt, std::nullopt), (Ids{"a", "c"}));
  const json::Value even = parse(R"({"parity":"even"})");
  EXPECT_EQ(page(&even, std::nullopt, std::nullopt), (Ids{"a", "b", "c"}));
  EXPECT_EQ(page(&even, "a", 1), (Ids{"b"}));
  // $ne also matches a document that lacks the key, which is why "B" and "ab" are found.
  const json::Value odd = parse(R"({"parity":{"$ne":"even"}})");
  EXPECT_EQ(page(&odd, std::nullopt, std::nullopt), (Ids{"B", "ab"}));
  const json::Value both = parse(R"({"document_ids":["a","B"],"metadata":{"parity":"even"}})");
  EXPECT_EQ(page(&both, std::nullopt, std::nullopt), (Ids{"a"}));

  // A JSON null is refused, unlike a null pointer, which means no filter. The limit of 0 shows
  // that filter and index name are checked even when the page would be empty.
  const json::Value null_filter;
  EXPECT_EQ(expect_error(engine_.list_documents("docs", &null_filter, std::nullopt, 0)),
            CoreError::invalid_argument("filter must be an object"));
  EXPECT_EQ(expect_error(engine_.list_documents("nope", nullptr, std::nullopt, 0)),
            CoreError::invalid_argument("index not found"));
}

// Paging with one filter while writes land between the pages: each page is
// what the documents held at that moment give, however the filter is planned
// and whatever an earlier page of it planned.
TEST(EngineListingPages, EachPageFollowsTheWritesBeforeIt) {
  bool anchored = false;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    filter::testing::RandomFilters random(seed);
    // std::map orders its string keys by unsigned bytes, as listing does, so walking the model
    // gives the expected ids without a sort.
    std::map<std::string, Metadata> model = random.documents(120, seed % 2 == 0);
    CoreEngine engine;
    expect_ok(engine.create_index_with_options(create_options("docs")));
    std::vector<CoreVectorDocument> docs;
    for (const auto& [id, metadata] : model) {
      docs.push_back(vector_doc(id, axis(docs.size()), metadata));
    }
    expect_ok(engine.upsert_vectors("docs", docs));
    std::mt19937 rng(seed);
    const auto pick = [&rng](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    // A random write: a new or replaced document, a deletion, or new metadata.
    const auto write = [&] {
      // The id may be stored or not: an upsert replaces or adds it, deleting an absent one must
      // still succeed, and updating an absent one is skipped.
      const std::string id = filter::testing::doc_id(pick(160));
      Metadata metadata = random.documents(1, seed % 2 == 0).begin()->second;
      switch (pick(3)) {
        case 0:
          expect_ok(engine.upsert_vectors("docs", {{vector_doc(id, axis(pick(8)), metadata)}}));
          model[id] = std::move(metadata);
          break;
        case 1:
          expect_ok(engine.delete_documents("docs", {{id}}));
          model.erase(id);
          break;
        default:
          if (!model.contains(id)) return;
          expect_ok(engine.update_document_payload("docs", id, metadata, TextChange::unchanged()));
          model[id] = std::move(metadata);
      }
    };
    for (int f = 0; f < 40; ++f) {
      const json::Value filter = random.filter();
      // Expected pages come from testing model documents one by one against this walked form,
      // apart from the engine's planning. A filter the walk refuses must be refused by listing
      // too.
      const auto walked = filter::walk(filter, 0);
      if (!walked) {
        EXPECT_FALSE(engine.list_documents("docs", &filter, std::nullopt, 3).has_value());
        continue;
      }
      const auto plan = engine.indexes.at("docs").plan_filter(&filter);
      anchored |= plan && std::holds_alternative<filter_plan::AnchorDenylist>(*plan);
      const std::uint64_t limit = 1 + pick(6);
      std::optional<std::string> after;
      for (int page = 0; page < 60; ++page) {
        Ids expected;
        // upper_bound finds the first id greater than the cursor even if a write has since deleted
        // the cursor's own document.
        for (auto it = after ? model.upper_bound(*after) : model.begin();
             it != model.end() && expected.size() < limit; ++it) {
          if (filter::matches_metadata_filter(it->second, *walked).value()) {
            expected.push_back(it->first);
          }
        }
        Ids got;
        for (const json::Value& resource :
             expect_ok(engine.list_documents("docs", &filter, after, limit))) {
          got.push_back(resource.find("document_id")->as_string());
        }
        // Stops at the first mismatch, because the next cursor is taken from this page.
        ASSERT_EQ(got, expected) << "seed " << seed << " filter " << json::write_compact(filter)
                                 << " page " << page;
        if (got.empty()) break;
        after = got.back();
        if (pick(3) == 0) write();
      }
    }
  }
  // The walk that tests denylisted anchor ids as it meets them ran.
  EXPECT_TRUE(anchored);
}

TEST_F(EngineListing, DocumentResource) {
  const json::Value a = expect_ok(engine_.get_document("docs", "a"));
  EXPECT_EQ(json::write_compact(a), R"({"chunk_count":1,"content_hash":")" +
                                        engine_.indexes.at("docs").documents.at("a").content_hash +
                                        R"(","document_id":"a","metadata":{"parity":"even"}})");
  // The text `"metadata":{}` has 13 characters and the closing brace makes 14, so this position
  // means that empty metadata is still written, as the last member.
  EXPECT_EQ(
      json::write_compact(expect_ok(engine_.get_document("docs", "B"))).find(R"("metadata":{})"),
      json::write_compact(expect_ok(engine_.get_document("docs", "B"))).size() - 14);
  EXPECT_TRUE(expect_ok(engine_.get_document("docs", "zz")).is_null());
  // The id is looked up with its leading space, so it does not find "a"; only an all-blank id is
  // an error.
  EXPECT_TRUE(expect_ok(engine_.get_document("docs", " a")).is_null());
  EXPECT_EQ(expect_error(engine_.get_document("docs", "  ")),
            CoreError::invalid_argument("document_id is required"));
  EXPECT_EQ(expect_error(engine_.get_document("nope", "a")),
            CoreError::invalid_argument("index not found"));
}

}  // namespace
}  // namespace mirldb::engine

