/*
 * Turns small ingest plans and matching vectors into the JSON payload of
 * build_embedded_documents_payload and checks its written form, hashes, token lists and refusals.
 * Vectors pair with the plan's chunks_to_embed by position, and a chunk then finds its vector by
 * chunk id. Most tests start from two_chunk_plan and edit a copy, so a case departs from a valid
 * plan only in the fields it touches. The refusal table relies on the order of the checks, because
 * some of its inputs break more than one rule.
 */
#include "mirldb-core/src/engine/embedded_payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/text_ingest.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/text/hash.h"

namespace mirldb::engine {
namespace {

using Embeddings = std::vector<std::vector<float>>;

// One document "d" with chunks "ab" and "c" (metadata k=v), both to embed.
IngestPlan two_chunk_plan(bool store_text, bool index_text) {
  IngestPlan plan;
  plan.store_text = store_text;
  plan.index_text = index_text;
  PlanDocument document;
  document.document_id = "d";
  // Listed with "k" before "a" on purpose: the written form below expects "a" first, so the output
  // order does not follow this list.
  document.metadata = {{"k", "v"}, {"a", "b"}};
  if (store_text) document.text = "ab c";
  // "stale" is not a token of "ab". Were it to show up in a payload, the builder would have copied
  // the plan's token list instead of tokenizing the chunk text.
  document.chunks = {{"d:1:0000", "ab", {"stale"}, true}, {"d:2:0000", "c", {}, true}};
  plan.documents.push_back(document);
  // The order here fixes which vector belongs to which chunk: embeddings[0] goes to "ab" and
  // embeddings[1] to "c".
  plan.chunks_to_embed = {{"d", "d:1:0000", "ab"}, {"d", "d:2:0000", "c"}};
  return plan;
}

TEST(EngineTextPayload, WrittenFormOfATwoChunkDocument) {
  // 0.1f and 1e-7f have no exact binary form, so they are written with the digits of the double
  // they widen to, such as 0.10000000149011612, while -2.0 and 3.5 come out short.
  const Embeddings embeddings = {{0.1f, -2.0f}, {1e-7f, 3.5f}};
  auto payload = build_embedded_documents_payload(two_chunk_plan(false, true), embeddings, 2);
  ASSERT_TRUE(payload.has_value()) << payload.error();
  const std::string ab_hash = text::sha256_hex("ab");
  const std::string c_hash = text::sha256_hex("c");
  // Compares the whole text, so key order and the absence of spaces count too. With no stored text
  // the document's content_hash is taken over the chunk texts joined by a newline, "ab\nc", and
  // "text" is null.
  EXPECT_EQ(json::write_compact(*payload),
            R"({"added_chunks":[)"
            R"({"chunk_id":"d:1:0000","content_hash":")" + ab_hash + R"(","document_id":"d",)"
            R"("embedding":[0.10000000149011612,-2.0]},)"
            R"({"chunk_id":"d:2:0000","content_hash":")" + c_hash + R"(","document_id":"d",)"
            R"("embedding":[1.0000000116860974e-7,3.5]}],)"
            R"("documents":[{"chunk_ids":["d:1:0000","d:2:0000"],"content_hash":")" +
                text::sha256_hex("ab\nc") +
                R"(","document_id":"d","metadata":{"a":"b","k":"v"},"text":null,)"
                R"("tokens":[["ab"],["c"]]}],"removed_chunk_ids":[]})");
  // Components narrow back to the caller's floats exactly.
  auto reread = json::parse(json::write_compact(*payload));
  ASSERT_TRUE(reread.has_value());
  const auto& embedding =
      reread->find("added_chunks")->as_array()[1].find("embedding")->as_array();
  EXPECT_EQ(static_cast<float>(embedding[0].number_as_double()), 1e-7f);
}

TEST(EngineTextPayload, StoredTextDecidesTextAndContentHash) {
  const Embeddings embeddings = {{1.0f}, {2.0f}};
  auto stored = build_embedded_documents_payload(two_chunk_plan(true, false), embeddings, 1);
  ASSERT_TRUE(stored.has_value());
  const json::Value& document = stored->find("documents")->as_array()[0];
  EXPECT_EQ(document.find("text")->as_string(), "ab c");
  // The stored text has a space where the joined chunks would have a newline, so the two possible
  // hash inputs, "ab c" and "ab\nc", give different hashes and the test can tell them apart.
  EXPECT_EQ(document.find("content_hash")->as_string(), text::sha256_hex("ab c"));
  // Tokens come from the chunk texts, never from the plan's lists.
  EXPECT_EQ(json::write_compact(*document.find("tokens")), R"([["ab"],["c"]])");

  // A text the plan carries without store_text is neither written nor hashed.
  IngestPlan carried = two_chunk_plan(false, false);
  carried.documents[0].text = "ab c";
  auto unstored = build_embedded_documents_payload(carried, embeddings, 1);
  ASSERT_TRUE(unstored.has_value());
  const json::Value& bare = unstored->find("documents")->as_array()[0];
  EXPECT_TRUE(bare.find("text")->is_null());
  EXPECT_EQ(bare.find("content_hash")->as_string(), text::sha256_hex("ab\nc"));
  // With both store_text and index_text off, each chunk still gets its own list, only an empty
  // one. In the stored case above index_text is off as well, yet tokens are written, so either
  // flag is enough.
  EXPECT_EQ(json::write_compact(*bare.find("tokens")), "[[],[]]");
}

TEST(EngineTextPayload, RepeatedChunkIdTakesTheLaterEmbedding) {
  IngestPlan plan = two_chunk_plan(false, false);
  // A third entry for an id already listed. It needs a vector of its own to keep the counts equal,
  // but adds no row: three vectors give two added chunks, and the first one holds 3.0 instead of
  // 1.0.
  plan.chunks_to_embed.push_back({"d", "d:1:0000", "ab"});
  auto payload =
      build_embedded_documents_payload(plan, Embeddings{{1.0f}, {2.0f}, {3.0f}}, 1);
  ASSERT_TRUE(payload.has_value());
  const auto& added = payload->find("added_chunks")->as_array();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(json::write_compact(*added[0].find("embedding")), "[3.0]");
}

TEST(EngineTextPayload, ZeroDimensionWritesEmptyEmbeddings) {
  // Two vectors are still required at dimension 0, one per chunk to embed; each is empty and so
  // has the expected length.
  auto payload = build_embedded_documents_payload(two_chunk_plan(false, false),
                                                  Embeddings{{}, {}}, 0);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(json::write_compact(*payload->find("added_chunks")->as_array()[1].find("embedding")),
            "[]");
}

TEST(EngineTextPayload, PlansFromThePlannerRoundTrip) {
  const std::vector<CoreDocument> documents = {{"x", "one two three", {}}, {"y", "four", {}}};
  auto plan = plan_documents(documents, true, true, 5);
  ASSERT_TRUE(plan.has_value());
  // Sized from the plan, so the test does not depend on how many chunks a limit of 5 cuts.
  const Embeddings embeddings(plan->chunks_to_embed.size(), std::vector<float>{0.5f, 0.25f});
  auto payload = build_embedded_documents_payload(*plan, embeddings, 2);
  ASSERT_TRUE(payload.has_value()) << payload.error();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(json::write_compact(*payload).rfind(R"({"added_chunks":)", 0), 0u);
  EXPECT_EQ(payload->find("added_chunks")->as_array().size(), plan->chunks_to_embed.size());
  EXPECT_EQ(payload->find("documents")->as_array()[0].find("content_hash")->as_string(),
            text::sha256_hex("one two three"));
}

TEST(EngineTextPayload, RefusalsInCheckOrder) {
  // The limit is exclusive. 1e16f is held as 10000000272564224 and is refused, while the next
  // float towards zero, 9999999198822400, is accepted with either sign.
  const float kBelowLimit = std::nextafter(1e16f, 0.0f);
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  IngestPlan no_documents;
  IngestPlan repeated = two_chunk_plan(false, false);
  // The copy repeats the chunk ids along with the document id, so the expected message also shows
  // that document ids are checked first.
  repeated.documents.push_back(repeated.documents[0]);
  IngestPlan blank = two_chunk_plan(false, false);
  blank.documents[0].document_id = " \t";
  IngestPlan shared = two_chunk_plan(false, false);
  shared.documents.push_back(shared.documents[0]);
  shared.documents[1].document_id = "other";
  IngestPlan twice = two_chunk_plan(false, false);
  // Both the document's chunk and its entry in the embed list are renamed, which keeps the two
  // lists in step and leaves the repeated id as the only fault.
  twice.documents[0].chunks[1].chunk_id = twice.documents[0].chunks[0].chunk_id;
  twice.chunks_to_embed[1].chunk_id = twice.chunks_to_embed[0].chunk_id;
  IngestPlan reused = two_chunk_plan(false, false);
  reused.documents[0].chunks[1].needs_embedding = false;
  // The embed list shrinks along with the flag, so one vector is the right count and the refusal
  // comes from the chunk that has none.
  reused.chunks_to_embed.pop_back();

  struct Case {
    const char* name;
    IngestPlan plan;
    Embeddings embeddings;
    const char* message;  // nullptr: accepted
  };
  // Three vectors of length 2 are wrong in both count and length for a plan of two chunks at
  // dimension 1, and the count is what gets reported. The other inputs likewise pin which check
  // speaks first.
  const Case cases[] = {
      {"no documents", no_documents, {}, "the ingest plan holds no documents"},
      // A plan edited by hand: no write takes a document it could not delete.
      {"blank id", blank, {{1}, {2}}, "document_id is required"},
      {"repeated id", repeated, {{1}, {2}}, "the ingest plan repeats document id"},
      {"count before dimension", two_chunk_plan(false, false), {{1, 2}, {1, 2}, {1, 2}},
       "embedding count does not match the prepared plan"},
      {"dimension", two_chunk_plan(false, false), {{1}, {1, 2}},
       "embedding dimension does not match index"},
      // The first embedding's values are checked before the second's length.
      {"value before next length", two_chunk_plan(false, false), {{kNan}, {1, 2}},
       "embedding contains a non-finite or out-of-range value"},
      {"exactly 1e16", two_chunk_plan(false, false), {{1}, {-1e16f}},
       "embedding contains a non-finite or out-of-range value"},
      {"infinity", two_chunk_plan(false, false), {{kInf}, {1}},
       "embedding contains a non-finite or out-of-range value"},
      {"negative infinity", two_chunk_plan(false, false), {{1}, {-kInf}},
       "embedding contains a non-finite or out-of-range value"},
      {"just below 1e16", two_chunk_plan(false, false), {{kBelowLimit}, {-kBelowLimit}},
       nullptr},
      {"reused chunk", reused, {{1}}, "prepared plan chunk is missing its embedding"},
      // An edited plan: no replay could apply the record an appender logged.
      {"one chunk in two documents", shared, {{1}, {2}},
       "a chunk id of the write belongs to another document"},
      // Two chunks of one row: every later commit would fail its row count.
      {"one chunk twice in a document", twice, {{1}, {2}}, "the ingest plan repeats chunk id"},
  };
  for (const Case& c : cases) {
    // The dimension is 1 for each case, so {1} is a vector of the right length and {1, 2} is too
    // long.
    auto payload = build_embedded_documents_payload(c.plan, c.embeddings, 1);
    if (c.message == nullptr) {
      EXPECT_TRUE(payload.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(payload.has_value()) << c.name;
    EXPECT_EQ(payload.error(), CoreError::invalid_argument(c.message)) << c.name;
  }
}

}  // namespace
}  // namespace mirldb::engine

