/*
 * Checks how ingest and query plan records are read from JSON and written back. A text is parsed
 * into a record, which is then compared by field, with a second record, or as the exact text it is
 * written out as. Input may be an object with named keys or an array of values in field order, and
 * one shared plan text serves both the round trip and the comparison of the two forms. Refusals
 * are checked by message.
 */
#include <gtest/gtest.h>

#include <string>

#include "mirldb-core/src/engine/plan.h"

namespace mirldb::engine {
namespace {

// Parses a text that must be refused and returns the reason without its position. A text that
// parses after all fails the test here.
template <typename T>
std::string read_error(std::string_view text) {
  auto value = records::from_json<T>(text);
  EXPECT_FALSE(value.has_value()) << text;
  if (value) return "";
  const std::string& d = value.error().description;
  // Cuts at the last match, since a message can quote input holding the same words. With no match,
  // rfind gives npos and substr keeps everything.
  return d.substr(0, d.rfind(" at line "));
}

// The metadata keys stand out of order, k before a, and the ids have outer spaces, so sorting or
// trimming would show.
constexpr char kPlanText[] =
    R"({"plan_id":3,"index_id":"docs","base_generation":7,"documents":[)"
    R"({"document_id":" a ","metadata":{"k":"v","a":"b"},"text":"Hello world","chunks":[)"
    R"({"chunk_id":" a :0123456789ab:0000","text":"Hello world","tokens":["hello","world"],)"
    R"("needs_embedding":true}]}],)"
    R"("chunks_to_embed":[{"document_id":" a ","chunk_id":" a :0123456789ab:0000",)"
    R"("text":"Hello world"}],"store_text":true,"index_text":false})";

TEST(EnginePlanRecords, IngestPlanWritesKeysInFieldOrder) {
  auto plan = records::from_json<IngestPlan>(kPlanText);
  ASSERT_TRUE(plan.has_value()) << plan.error().description;
  EXPECT_EQ(plan->plan_id, 3u);
  EXPECT_EQ(plan->documents.at(0).document_id, " a ");
  // Differs from the input only in the metadata, now in key order: a before k.
  EXPECT_EQ(records::to_json(*plan),
            R"({"plan_id":3,"index_id":"docs","base_generation":7,"documents":[)"
            R"({"document_id":" a ","metadata":{"a":"b","k":"v"},"text":"Hello world","chunks":[)"
            R"({"chunk_id":" a :0123456789ab:0000","text":"Hello world",)"
            R"("tokens":["hello","world"],"needs_embedding":true}]}],)"
            R"("chunks_to_embed":[{"document_id":" a ","chunk_id":" a :0123456789ab:0000",)"
            R"("text":"Hello world"}],"store_text":true,"index_text":false})");
}

TEST(EnginePlanRecords, ArrayFormReadsLikeObjectForm) {
  // Nested records become arrays too, but metadata stays an object, since its keys are data. The
  // closing true and false are store_text and index_text.
  const char* array_text = R"([3,"docs",7,[[" a ",{"k":"v","a":"b"},"Hello world",)"
                           R"([[" a :0123456789ab:0000","Hello world",["hello","world"],true]]]],)"
                           R"([[" a "," a :0123456789ab:0000","Hello world"]],true,false])";
  auto from_array = records::from_json<IngestPlan>(array_text);
  auto from_object = records::from_json<IngestPlan>(kPlanText);
  ASSERT_TRUE(from_array.has_value()) << from_array.error().description;
  ASSERT_TRUE(from_object.has_value());
  EXPECT_EQ(*from_array, *from_object);

  auto query = records::from_json<QueryPlan>(R"(["  rust  ","lexical",[],false])");
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(
      records::to_json(*query),
      R"({"query":"  rust  ","mode":"lexical","query_tokens":[],"requires_embedding":false})");
}

TEST(EnginePlanRecords, DocumentTextIsOptionalOnlyInObjectForm) {
  auto absent =
      records::from_json<PlanDocument>(R"({"document_id":"d","metadata":{},"chunks":[]})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->text.has_value());
  EXPECT_EQ(records::to_json(*absent),
            R"({"document_id":"d","metadata":{},"text":null,"chunks":[]})");
  auto null_text = records::from_json<PlanDocument>(
      R"({"document_id":"d","metadata":{},"text":null,"chunks":[]})");
  ASSERT_TRUE(null_text.has_value());
  EXPECT_EQ(*null_text, *absent);
  // In an array only the place tells which field a value is, so null must hold the place of the
  // text. Here the fourth value, the chunks, is lacking.
  EXPECT_EQ(read_error<PlanDocument>(R"(["d",{},null])"),
            "invalid length 3, expected struct PlanDocument with 4 elements");
}

TEST(EnginePlanRecords, ReaderRefusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The first text lacks both plan_id and store_text, and plan_id is the one named. A duplicate or
  // a bad value is reported ahead of the fields still missing, and an error inside a nested
  // document surfaces with its own message.
  const Case kIngest[] = {
      {R"({"index_id":"x","base_generation":0,"documents":[],"chunks_to_embed":[],"index_text":true})",
       "missing field `plan_id`"},
      {R"({"plan_id":1,"plan_id":2})", "duplicate field `plan_id`"},
      {R"({"plan_id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"plan_id":1,"index_id":"x","base_generation":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"("plan")", "invalid type: string \"plan\", expected struct IngestPlan"},
      {R"([1,"x"])", "invalid length 2, expected struct IngestPlan with 7 elements"},
      {R"({"plan_id":0,"index_id":"","base_generation":0,"documents":[{"document_id":"d",)"
       R"("metadata":{"k":1},"chunks":[]}],"chunks_to_embed":[],"store_text":false,"index_text":false})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : kIngest) {
    EXPECT_EQ(read_error<IngestPlan>(c.text), c.message) << c.text;
  }
  EXPECT_EQ(read_error<QueryPlan>(R"(["q","lexical"])"),
            "invalid length 2, expected struct QueryPlan with 4 elements");
  EXPECT_EQ(read_error<PlanEmbeddingChunk>(R"(["d","c"])"),
            "invalid length 2, expected struct PlanEmbeddingChunk with 3 elements");
  EXPECT_EQ(read_error<PlanDocumentChunk>("true"),
            "invalid type: boolean `true`, expected struct PlanDocumentChunk");
}

TEST(EnginePlanRecords, ExtremesAndExtraKeys) {
  // The unknown key and its nested value are skipped. The id is 2^64 - 1, which a reader going
  // through a double would round.
  auto plan = records::from_json<IngestPlan>(
      R"({"note":{"any":[1,2]},"plan_id":18446744073709551615,"index_id":"i","base_generation":0,)"
      R"("documents":[],"chunks_to_embed":[],"store_text":false,"index_text":false})");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->plan_id, 18446744073709551615u);

  auto wrapped = ingest_plan_from_json("[1,2");
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().code, CoreErrorCode::InvalidArgument);
  // Searching backwards from position 0 can match only there, so this tests the prefix.
  EXPECT_EQ(wrapped.error().message.rfind("invalid JSON payload: ", 0), 0u);
  // The object is complete; the x after it alone must cause the refusal.
  EXPECT_FALSE(query_plan_from_json(R"({"query":"q","mode":"vector","query_tokens":[],)"
                                    R"("requires_embedding":true} x)")
                   .has_value());
}

}  // namespace
}  // namespace mirldb::engine
