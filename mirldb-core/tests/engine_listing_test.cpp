#include <gtest/gtest.h>

#include "mirldb-core/src/engine/listing.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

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
    const char* kIds[] = {"b", "B", "a", "ab", "c"};
    for (std::size_t i = 0; i < std::size(kIds); ++i) {
      Metadata metadata;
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
  EXPECT_EQ(page(nullptr, std::nullopt, 0), Ids{});
}

TEST_F(EngineListing, FiltersNarrowTheWalk) {
  const json::Value ids = parse(R"({"document_ids":["c","missing","a"]})");
  EXPECT_EQ(page(&ids, std::nullopt, std::nullopt), (Ids{"a", "c"}));
  const json::Value even = parse(R"({"parity":"even"})");
  EXPECT_EQ(page(&even, std::nullopt, std::nullopt), (Ids{"a", "b", "c"}));
  EXPECT_EQ(page(&even, "a", 1), (Ids{"b"}));
  const json::Value odd = parse(R"({"parity":{"$ne":"even"}})");
  EXPECT_EQ(page(&odd, std::nullopt, std::nullopt), (Ids{"B", "ab"}));
  const json::Value both = parse(R"({"document_ids":["a","B"],"metadata":{"parity":"even"}})");
  EXPECT_EQ(page(&both, std::nullopt, std::nullopt), (Ids{"a"}));

  const json::Value null_filter;
  EXPECT_EQ(expect_error(engine_.list_documents("docs", &null_filter, std::nullopt, 0)),
            CoreError::invalid_argument("filter must be an object"));
  EXPECT_EQ(expect_error(engine_.list_documents("nope", nullptr, std::nullopt, 0)),
            CoreError::invalid_argument("index not found"));
}

TEST_F(EngineListing, DocumentResource) {
  const json::Value a = expect_ok(engine_.get_document("docs", "a"));
  EXPECT_EQ(json::write_compact(a), R"({"chunk_count":1,"content_hash":")" +
                                        engine_.indexes.at("docs").documents.at("a").content_hash +
                                        R"(","document_id":"a","metadata":{"parity":"even"}})");
  EXPECT_EQ(
      json::write_compact(expect_ok(engine_.get_document("docs", "B"))).find(R"("metadata":{})"),
      json::write_compact(expect_ok(engine_.get_document("docs", "B"))).size() - 14);
  EXPECT_TRUE(expect_ok(engine_.get_document("docs", "zz")).is_null());
  EXPECT_TRUE(expect_ok(engine_.get_document("docs", " a")).is_null());
  EXPECT_EQ(expect_error(engine_.get_document("docs", "  ")),
            CoreError::invalid_argument("document_id is required"));
  EXPECT_EQ(expect_error(engine_.get_document("nope", "a")),
            CoreError::invalid_argument("index not found"));
}

}  // namespace
}  // namespace mirldb::engine

