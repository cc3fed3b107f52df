/*
 * Checks how plan_documents turns a batch of documents into a plan: chunks cut at a character
 * limit, chunk ids built from document id, content hash and ordinal, and the texts queued for
 * embedding. Two flags, first store_text and then index_text, decide whether the plan carries the
 * document text and tokens. The last test goes through the inputs that are refused and which
 * refusal wins when several apply.
 */
#include "mirldb-core/src/engine/text_ingest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/records.h"
#include "mirldb-core/src/text/hash.h"

namespace mirldb::engine {
namespace {

// Builds the expected id with the same hash functions, so a test states only which normalised text
// and which ordinal, counted from 0, it expects.
std::string id_for(const std::string& document_id, const std::string& chunk, std::uint64_t n) {
  return text::chunk_id_for_hash(document_id, text::normalized_chunk_hash(chunk), n);
}

std::vector<std::string> chunk_ids(const PlanDocument& document) {
  std::vector<std::string> ids;
  for (const PlanDocumentChunk& chunk : document.chunks) ids.push_back(chunk.chunk_id);
  return ids;
}

TEST(EngineTextIngest, OrdinalsCountRepeatsOfNormalisedContent) {
  // Limit 4 cuts "abcd", "wxyz", "abcd": the repeat counts, the middle does not.
  const CoreDocument document{"doc", "abcdwxyzabcd", {{"k", "v"}}};
  auto plan = plan_documents({&document, 1}, false, true, 4);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->documents.size(), 1u);
  EXPECT_EQ(chunk_ids(plan->documents[0]),
            (std::vector<std::string>{id_for("doc", "abcd", 0), id_for("doc", "wxyz", 0),
                                      id_for("doc", "abcd", 1)}));
  // The ordinal ends the id as four digits padded with zeros.
  EXPECT_EQ(plan->documents[0].chunks[2].chunk_id.substr(plan->documents[0].chunks[2]
                                                             .chunk_id.size() - 5),
            ":0001");

  // Chunks differing only in white space share their hash, not their ordinal.
  const CoreDocument spaced{"doc", "a  b a b ", {}};
  auto spaced_plan = plan_documents({&spaced, 1}, false, false, 4);
  ASSERT_TRUE(spaced_plan.has_value());
  const auto ids = chunk_ids(spaced_plan->documents[0]);
  // The text has nine characters; the last one, a lone space, yields no chunk of its own.
  ASSERT_EQ(ids.size(), 2u);  // "a  b", " a b"
  EXPECT_EQ(ids[0], id_for("doc", "a b", 0));
  EXPECT_EQ(ids[1], id_for("doc", "a b", 1));
}

TEST(EngineTextIngest, IdsAndTextsAreKeptUntrimmed) {
  const CoreDocument document{" d ", "  abc  ", {}};
  auto plan = plan_documents({&document, 1}, true, false, 2);
  ASSERT_TRUE(plan.has_value());
  const PlanDocument& planned = plan->documents[0];
  EXPECT_EQ(planned.document_id, " d ");
  EXPECT_EQ(planned.text, "  abc  ");
  ASSERT_EQ(planned.chunks.size(), 2u);
  // The limit of 2 applies to the text without its outer blanks showing up in any chunk, while the
  // document above keeps them.
  EXPECT_EQ(planned.chunks[0].text, "ab");
  EXPECT_EQ(planned.chunks[1].text, "c");
  // The id is hashed from " d " with its blanks, so "d" and " d " are different documents.
  EXPECT_EQ(planned.chunks[0].chunk_id, id_for(" d ", "ab", 0));
  // store_text alone still tokenises.
  EXPECT_EQ(planned.chunks[0].tokens, (std::vector<std::string>{"ab"}));
  // Every chunk is embedded, in plan order, with a copy of its text.
  ASSERT_EQ(plan->chunks_to_embed.size(), 2u);
  EXPECT_EQ(plan->chunks_to_embed[1].document_id, " d ");
  EXPECT_EQ(plan->chunks_to_embed[1].chunk_id, planned.chunks[1].chunk_id);
  EXPECT_EQ(plan->chunks_to_embed[1].text, "c");
  EXPECT_TRUE(planned.chunks[0].needs_embedding);
  // plan_documents receives only documents, flags and a limit, nothing about an index, so the
  // fields that tie a plan to one keep their zero or empty values.
  EXPECT_EQ(plan->plan_id, 0u);
  EXPECT_EQ(plan->index_id, "");
  EXPECT_EQ(plan->base_generation, 0u);
}

TEST(EngineTextIngest, FlagsDecideTextAndTokens) {
  const std::vector<CoreDocument> documents = {{"a", "Red apples", {}}, {"b", "Green pears", {}}};
  // With neither flag set, the text is absent rather than empty, and the chunks have no tokens.
  // The limit of 900 keeps each of these short texts in one chunk.
  auto bare = plan_documents(documents, false, false, 900);
  ASSERT_TRUE(bare.has_value());
  for (const PlanDocument& document : bare->documents) {
    EXPECT_FALSE(document.text.has_value());
    for (const PlanDocumentChunk& chunk : document.chunks) EXPECT_TRUE(chunk.tokens.empty());
  }
  const std::string written = records::to_json(*bare);
  // An absent text is written as an explicit null; the key is not left out.
  EXPECT_NE(written.find(R"("text":null)"), std::string::npos) << written;
  EXPECT_FALSE(bare->store_text);
  EXPECT_FALSE(bare->index_text);

  auto indexed = plan_documents(documents, false, true, 900);
  ASSERT_TRUE(indexed.has_value());
  EXPECT_FALSE(indexed->documents[1].text.has_value());
  // index_text alone brings the lower-cased tokens but not the document text.
  EXPECT_EQ(indexed->documents[1].chunks[0].tokens, (std::vector<std::string>{"green", "pears"}));
  EXPECT_TRUE(indexed->index_text);
}

TEST(EngineTextIngest, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    std::vector<CoreDocument> documents;
    std::uint64_t limit;
    const char* message;
  };
  // Several cases break more than one rule to pin the order of the checks. In "repeat after a bad
  // one" the blank id comes first in the batch, yet the repeat of b is reported; with both id and
  // text blank, the id is reported. The blank id also contains U+3000, so white space is not
  // limited to ASCII.
  const Case cases[] = {
      {"empty batch", {}, 900, "plan_documents requires at least one document"},
      {"identical repeat", {{"a", "x", {}}, {"a", "x", {}}}, 900,
       "plan_documents requires unique document ids within one batch"},
      // Repeats are found before any document is planned.
      {"repeat after a bad one", {{" ", "x", {}}, {"b", "x", {}}, {"b", "y", {}}}, 900,
       "plan_documents requires unique document ids within one batch"},
      {"blank id", {{"a", "x", {}}, {" \t\u3000", "x", {}}}, 900, "document_id is required"},
      {"blank text", {{"a", " \n ", {}}}, 900, "document text is required"},
      {"blank id before blank text", {{"", "", {}}}, 900, "document_id is required"},
      {"zero limit", {{"a", "x", {}}}, 0, "character_limit must be positive"},
  };
  for (const Case& c : cases) {
    auto plan = plan_documents(c.documents, true, true, c.limit);
    ASSERT_FALSE(plan.has_value()) << c.name;
    // Compares the whole error, so both its kind and its exact wording are fixed here.
    EXPECT_EQ(plan.error(), CoreError::invalid_argument(c.message)) << c.name;
  }
}

}  // namespace
}  // namespace mirldb::engine

