#include "mirldb-core/src/engine/text_query.h"
#if MIRLDB_ENGINE_TEXT_PLANS_AVAILABLE

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirldb-core/src/records.h"

namespace mirldb::engine {
namespace {

TEST(EngineTextQuery, PlanKeepsTheQueryAsGiven) {
  auto plan = prepare_query_text("  Red Apples ", "vector");
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->query, "  Red Apples ");
  EXPECT_EQ(plan->mode, "vector");
  EXPECT_EQ(plan->query_tokens, (std::vector<std::string>{"red", "apples"}));
  EXPECT_TRUE(plan->requires_embedding);
  EXPECT_EQ(records::to_json(*plan),
            R"({"query":"  Red Apples ","mode":"vector","query_tokens":["red","apples"],)"
            R"("requires_embedding":true})");

  auto lexical = prepare_query_text("apple apple", "lexical");
  ASSERT_TRUE(lexical.has_value());
  EXPECT_FALSE(lexical->requires_embedding);
  EXPECT_EQ(lexical->query_tokens, (std::vector<std::string>{"apple", "apple"}));
  EXPECT_TRUE(prepare_query_text("x", "hybrid")->requires_embedding);
  // A query without tokens is still a query.
  EXPECT_TRUE(prepare_query_text("?!", "lexical")->query_tokens.empty());
}

TEST(EngineTextQuery, BlankQueryIsRefusedBeforeTheMode) {
  struct Case {
    const char* query;
    const char* mode;
    const char* message;
  };
  const Case cases[] = {
      {"   ", "vector", "query must be a non-empty string"},
      {"", "Hybrid", "query must be a non-empty string"},
      {"\u2003\n", "lexical", "query must be a non-empty string"},
      {"hello", "Hybrid", "unsupported query mode"},
      {"hello", "Vector", "unsupported query mode"},
      {"hello", "", "unsupported query mode"},
      {"hello", "lexical ", "unsupported query mode"},
  };
  for (const Case& c : cases) {
    auto plan = prepare_query_text(c.query, c.mode);
    ASSERT_FALSE(plan.has_value()) << c.query << "/" << c.mode;
    EXPECT_EQ(plan.error(), CoreError::invalid_argument(c.message)) << c.query << "/" << c.mode;
  }
}

}  // namespace
}  // namespace mirldb::engine

#endif  // MIRLDB_ENGINE_TEXT_PLANS_AVAILABLE
