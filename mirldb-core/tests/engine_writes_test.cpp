/*
 * Fixes what the engine's writes (vector upserts, deletions, payload updates and applied text
 * plans) do to the index in memory and to its write-ahead log. Most tests open a store in a
 * scratch directory, make a write and compare the returned counts, the index's fields and the log
 * lines with literal values. Tests of refused writes take an IndexSnapshot first and require an
 * equal one afterwards. Plans come from plan_for and their vectors from embeddings_for. A plan
 * carries the generation it was built at, so it has to be built after the write that precedes it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/engine/text_ingest.h"
#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/text/chunk.h"
#include "mirldb-core/src/text/hash.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::engine {
namespace {

using namespace testing;

// A plan as the planner makes it: chunks of `limit` characters, chunk ids
// from their hashes, tokens when text is stored or indexed, and only chunks
// the index does not hold listed for embedding.
IngestPlan plan_for(const CoreEngine& engine, const std::string& index_id,
                    const std::vector<std::pair<std::string, std::string>>& docs,
                    std::uint64_t limit = 5, bool store_text = true, bool index_text = true) {
  // The index must exist already, since at() throws for an unknown id.
  const VectorOnlyIndex& index = engine.indexes.at(index_id);
  IngestPlan plan;
  plan.index_id = index_id;
  // Ties the plan to the index as it is now: a changing write between plan_for and
  // apply_text_upsert makes the plan stale.
  plan.base_generation = index.generation;
  plan.store_text = store_text;
  plan.index_text = index_text;
  for (const auto& [id, text] : docs) {
    PlanDocument& doc = plan.documents.emplace_back();
    doc.document_id = id;
    if (store_text) doc.text = text;
    // Numbers equal chunks within one document. The first occurrence of a hash gets ordinal 0,
    // which ends its id in ":0000", and a second one gets 1, so both can be listed without
    // repeating an id.
    std::map<std::string, std::uint64_t> ordinals;
    const std::vector<std::string> chunks = *text::chunk_text(text, limit);
    for (const std::string& chunk_text : chunks) {
      const std::string hash = text::normalized_chunk_hash(chunk_text);
      PlanDocumentChunk& chunk = doc.chunks.emplace_back();
      chunk.chunk_id = text::chunk_id_for_hash(id, hash, ordinals[hash]++);
      chunk.text = chunk_text;
      if (store_text || index_text) chunk.tokens = lexical::tokenize(chunk_text);
      // Asks only whether the chunk id is held, not by which document. The test where another
      // document holds the id therefore takes its plan from prepare_text_upsert, which does look
      // at the owner.
      chunk.needs_embedding = !index.chunk_documents.contains(chunk.chunk_id);
      if (chunk.needs_embedding) plan.chunks_to_embed.push_back({id, chunk.chunk_id, chunk_text});
    }
  }
  return plan;
}

// Gives one vector for each chunk to embed, in plan order, as apply expects. Vector i lies on axis
// i + offset with length 1 + i, so three chunks at offset 0 get lengths 1, 2 and 3 on axes 0, 1
// and 2. An offset keeps a later plan's vectors apart from earlier ones.
std::vector<std::vector<float>> embeddings_for(const IngestPlan& plan, std::size_t offset = 0) {
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < plan.chunks_to_embed.size(); ++i) {
    out.push_back(axis(i + offset, 8, 1.0f + static_cast<float>(i)));
  }
  return out;
}

// The arguments are documents upserted and deleted, chunks upserted and deleted, then the
// generation: counts(1, 0, 3, 0, 1) is one document with three new chunks at generation 1.
CoreMutationResult counts(std::uint64_t upserted, std::uint64_t deleted, std::uint64_t chunks_up,
                          std::uint64_t chunks_del, std::uint64_t generation) {
  return CoreMutationResult{upserted, deleted, chunks_up, chunks_del, generation};
}

// Everything a write may change, for checking that a refused write changed
// nothing.
struct IndexSnapshot {
  // Holds copies, so later writes to the index cannot alter a snapshot already taken.
  std::map<std::string, DocumentRecord, std::less<>> documents;
  filter::IdSet all_ids, changed, deleted, lexical, text, multivec;
  std::set<std::uint64_t> removed_stable, new_stable;
  std::uint64_t generation, native_rows, bm25_units;
  // The native index and BM25 are compared by size only, and a missing native index counts as 0
  // rows, so a refused write may create an empty one and still compare equal. Field indexes are
  // not covered; a test that cares about them checks them itself.
  explicit IndexSnapshot(const VectorOnlyIndex& index)
      : documents(index.documents),
        all_ids(index.all_document_ids),
        changed(index.changed_documents),
        deleted(index.deleted_documents),
        lexical(index.lexical_removals),
        text(index.text_removals),
        multivec(index.multivec_removals),
        removed_stable(index.removed_stable_ids),
        new_stable(index.new_stable_ids),
        generation(index.generation),
        native_rows(index.native_index ? index.native_index->stable_ids_by_chunk().size() : 0),
        bm25_units(index.bm25.unit_count()) {}
  // A member added to this struct joins the comparison by itself, but a new field of the index has
  // to be copied in the constructor before any refusal test notices it.
  bool operator==(const IndexSnapshot&) const = default;
};

class EngineWrites : public ::testing::Test {
 protected:
  // Each test starts with an empty index at generation 0 in a store of its own. Creating the index
  // adds no record to the log, so the first write is record 1.
  void SetUp() override {
    engine_ = expect_ok(CoreEngine::open(open_options(scratch_.path())));
    expect_ok(engine_.create_index_with_options(create_options("docs")));
  }
  // Gives the live index, so a test can also set fields directly, such as the generation or
  // sidecars_loaded.
  VectorOnlyIndex& index() { return engine_.indexes.at("docs"); }
  // Reads the log from disk at each call. A line holds the operation, the LSN and the payload,
  // parted by spaces.
  std::vector<std::string> wal() { return wal_lines(scratch_.path(), "docs"); }

  // Declared before engine_ so that it is destroyed after it: the engine is gone before its
  // directory object is.
  ScratchDir scratch_{"writes"};
  CoreEngine engine_;
};

TEST_F(EngineWrites, UpsertCountsAndGenerations) {
  const auto a = vector_doc("a", axis(0), {{"k", "v"}});
  struct Step {
    std::vector<CoreVectorDocument> docs;
    CoreMutationResult expected;
  };
  // The rows build on each other. The generation goes 1, 1, 2, 3, 3, 3, rising only for a call
  // that changes something. A change of metadata counts the document but no chunk, because its
  // vector is kept. Two different vectors for "c" count twice in one call, and repeating the one
  // that "c" already holds counts nothing.
  const Step kSteps[] = {
      {{a, vector_doc("b", axis(1))}, counts(2, 0, 2, 0, 1)},
      {{a}, counts(0, 0, 0, 0, 1)},                                       // identical: nothing
      {{vector_doc("a", axis(0), {{"k", "w"}})}, counts(1, 0, 0, 0, 2)},  // metadata only
      {{vector_doc("c", axis(2)), vector_doc("c", axis(3))}, counts(2, 0, 2, 0, 3)},
      {{vector_doc("c", axis(3)), vector_doc("c", axis(3))}, counts(0, 0, 0, 0, 3)},
      {{}, counts(0, 0, 0, 0, 3)},
  };
  for (const Step& step : kSteps) {
    EXPECT_EQ(expect_ok(engine_.upsert_vectors("docs", step.docs)), step.expected);
  }
  // One record per changing call, stamped with the generation it made.
  const auto lines = wal();
  // Six calls but three records: the identical upsert, the repeated "c" and the empty batch log
  // nothing.
  ASSERT_EQ(lines.size(), 3u);
  // 17 characters cover the 14 of the operation, a space, the one-digit LSN and the space after
  // it, so an LSN of 10 would not pass for 1.
  EXPECT_EQ(lines[0].substr(0, 17), "upsert_vectors 1 ");
  EXPECT_EQ(lines[1].substr(0, 17), "upsert_vectors 2 ");
  EXPECT_EQ(lines[2].substr(0, 17), "upsert_vectors 3 ");
  // The native index holds the last vector of a repeated id.
  const auto* native = expect_ok(index().spindrel_index());
  // Rows are keyed by chunk id, so the second vector of "c" took the place of the first: "a", "b"
  // and "c" make three.
  EXPECT_EQ(native->stable_ids_by_chunk().size(), 3u);
  EXPECT_EQ(index().documents.at("c").chunks.at(0).embedding, axis(3));
  EXPECT_EQ(index().documents.at("a").metadata, (Metadata{{"k", "w"}}));
}

TEST_F(EngineWrites, UpsertChecksEveryDocumentBeforeChangingAnything) {
  expect_ok(engine_.upsert_vectors("docs", std::vector{vector_doc("keep", axis(0))}));
  const IndexSnapshot before(index());
  // A magnitude of 1e16 is refused with either sign, while the 9.9e15 written further down is
  // accepted.
  std::vector<float> too_large = axis(1, 8, 1e16f);
  std::vector<float> nan_value = axis(1);
  // NaN compares false with every number, so a plain test for "too large" would let it through; it
  // needs a case of its own.
  nan_value[3] = std::nanf("");
  struct Case {
    CoreVectorDocument bad;
    const char* message;
  };
  const Case kCases[] = {
      {vector_doc("   ", axis(2)), "document_id is required"},
      {vector_doc("x", std::vector<float>(16, 0.5f)), "vector dimension does not match index"},
      {vector_doc("x", too_large), "vector contains a non-finite or out-of-range value"},
      {vector_doc("x", axis(1, 8, -1e16f)), "vector contains a non-finite or out-of-range value"},
      {vector_doc("x", nan_value), "vector contains a non-finite or out-of-range value"},
  };
  for (const Case& c : kCases) {
    // The bad document comes third: the first two must not be applied.
    const std::vector docs{vector_doc("one", axis(3)), vector_doc("two", axis(4)), c.bad};
    EXPECT_EQ(expect_error(engine_.upsert_vectors("docs", docs)),
              CoreError::invalid_argument(c.message));
    EXPECT_TRUE(IndexSnapshot(index()) == before) << c.message;
  }
  // The one record is that of "keep": a refused batch must not reach the log either.
  EXPECT_EQ(wal().size(), 1u);
  EXPECT_EQ(
      expect_ok(engine_.upsert_vectors("docs", std::vector{vector_doc("big", axis(1, 8, 9.9e15f))}))
          .documents_upserted,
      1u);
  // The batch is empty, so these two refusals come from the state of the index and not from a
  // document. An empty batch is no way past them.
  EXPECT_EQ(expect_error(engine_.upsert_vectors("nope", std::vector<CoreVectorDocument>{})),
            CoreError::invalid_argument("index not found"));
  index().sidecars_loaded = false;
  EXPECT_EQ(expect_error(engine_.upsert_vectors("docs", std::vector<CoreVectorDocument>{})),
            CoreError::unsupported("persisted vector sidecars are not yet loaded by native core"));
}

TEST_F(EngineWrites, IdsAreUsedExactlyAsGiven) {
  expect_ok(engine_.upsert_vectors(
      "docs", std::vector{vector_doc(" a ", axis(0)), vector_doc("a", axis(1))}));
  // Blanks around an id are part of it. An id made of blanks alone is refused, but nothing is
  // trimmed from the others, so " a " and "a" are two documents and " a" is neither.
  EXPECT_EQ(index().documents.size(), 2u);
  EXPECT_TRUE(index().chunk_documents.contains(" a "));
  EXPECT_EQ(expect_error(engine_.update_document_payload("docs", " a", std::nullopt,
                                                         TextChange::unchanged())),
            CoreError::invalid_argument("document not found"));
}

TEST_F(EngineWrites, TextFlagsDecideStoredTextAndTokens) {
  struct Case {
    bool store, index;
    bool text_kept;
    std::size_t bm25_units;
    const char* wal_tail;
  };
  // Storing text without indexing it still gives one BM25 unit, although the record then has null
  // for its tokens. Only with both flags off is there no unit. When text is not stored the record
  // has null for it and carries the tokens alone.
  const Case kCases[] = {
      {true, true, true, 1, R"("text":"Red Fox","tokens":[["red","fox"]])"},
      {false, true, false, 1, R"("text":null,"tokens":[["red","fox"]])"},
      {true, false, true, 1, R"("text":"Red Fox","tokens":null)"},
      {false, false, false, 0, R"("text":null,"tokens":null)"},
  };
  for (const Case& c : kCases) {
    // The name spells out the flags, for example "flags-si" or "flags--i", so each case has a
    // store and a log of its own.
    ScratchDir dir(std::string("flags-") + (c.store ? "s" : "-") + (c.index ? "i" : "-"));
    auto engine = expect_ok(CoreEngine::open(open_options(dir.path(), "wal", c.store, c.index)));
    expect_ok(engine.create_index_with_options(create_options("docs")));
    expect_ok(engine.upsert_vectors("docs", std::vector{vector_doc("a", axis(0), {}, "Red Fox")}));
    const DocumentRecord& record = engine.indexes.at("docs").documents.at("a");
    EXPECT_EQ(record.text.has_value(), c.text_kept);
    EXPECT_EQ(engine.indexes.at("docs").bm25.unit_count(), c.bm25_units);
    const auto lines = wal_lines(dir.path(), "docs");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.wal_tail), std::string::npos) << lines[0];
  }
}

TEST_F(EngineWrites, UpsertPayloadBytes) {
  // 0.1f has no exact binary form: the log shows it widened to double, as 0.10000000149011612. The
  // metadata keys are given out of order to show that they are logged in ascending order.
  auto doc = vector_doc("a", axis(0, 8, 0.1f), {{"lang", "en"}, {"a", "b"}}, "Hello, World");
  // One int8 patch of dimension 8: a binary32 scale, then eight codes.
  std::optional<MultiVecRecord> patch =
      MultiVecRecord{"int8", 1, {0, 0, 128, 63, 1, 255, 2, 254, 3, 253, 4, 252}};
  // The patches run parallel to the documents, with an empty optional for one that has none,
  // logged as null. The patch of "a" is 12 bytes: 0, 0, 128, 63 is 1.0 in little-endian binary32,
  // and eight int8 codes follow.
  expect_ok(engine_.upsert_vectors("docs", std::vector{doc, vector_doc("b", axis(1), {}, "...")},
                                   std::vector{patch, std::optional<MultiVecRecord>()}));
  // The frame as it lies in the file: length, operation, payload with the
  // LSN at its root, keys ascending.
  std::ifstream in(storage::wal::wal_path(scratch_.path(), "docs"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Guards the subtraction below, which is unsigned and would wrap for a shorter file.
  ASSERT_GT(bytes.size(), 20u);
  EXPECT_EQ(bytes.substr(0, 8), "QZMWAL01");
  // The body starts 16 bytes into the file and four bytes follow it, hence the size less 20. This
  // works only while the log holds a single frame.
  const std::string body = bytes.substr(16, bytes.size() - 20);
  EXPECT_EQ(body,
            "upsert_vectors\n"
            R"({"lsn":1,"vectors":[)"
            R"({"document_id":"a","metadata":{"a":"b","lang":"en"},)"
            R"("patch_matrix":{"bytes":[0,0,128,63,1,255,2,254,3,253,4,252],"dtype":"int8",)"
            R"("patch_count":1},)"
            R"("text":"Hello, World","tokens":[["hello","world"]],)"
            R"("vector":[0.10000000149011612,0.0,0.0,0.0,0.0,0.0,0.0,0.0]},)"
            R"({"document_id":"b","metadata":{},"patch_matrix":null,"text":"...","tokens":[[]],)"
            R"("vector":[0.0,1.0,0.0,0.0,0.0,0.0,0.0,0.0]}]})");

  // Read back, the payload gives the same documents, 0.1f included.
  auto scan = expect_ok(
      storage::wal::read_records_with_valid_len(storage::wal::wal_path(scratch_.path(), "docs")));
  auto decoded = expect_ok(decode_payload(scan.records.at(0).op, scan.records.at(0).payload, 8));
  const auto& docs = std::get<UpsertVectors>(decoded).documents;
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].document_id, doc.document_id);
  // Compared for exact equality: the decimal digits in the log have to bring back the very same
  // float, not a near one.
  EXPECT_EQ(docs[0].vector, doc.vector);
  EXPECT_EQ(docs[0].metadata, doc.metadata);
  EXPECT_EQ(docs[0].text, doc.text);
  EXPECT_EQ(docs[0].patch, patch);
  EXPECT_EQ(docs[0].tokens, (std::vector<std::vector<std::string>>{{"hello", "world"}}));
  // A text without a token logs one empty list, which reads back as none:
  // either indexes nothing.
  EXPECT_EQ(docs[1].tokens, (std::vector<std::vector<std::string>>{}));
}

TEST_F(EngineWrites, DeleteCountsAndPayload) {
  expect_ok(engine_.upsert_vectors(
      "docs", std::vector{vector_doc("a", axis(0)), vector_doc("b", axis(1))}));
  const IndexSnapshot before(index());
  const std::vector<std::string> blank{"a", "  "};
  // The blank id comes second, so the valid "a" before it must not have been deleted when the call
  // is refused.
  EXPECT_EQ(expect_error(engine_.delete_documents("docs", blank)),
            CoreError::invalid_argument("document_id is required"));
  EXPECT_TRUE(IndexSnapshot(index()) == before);
  const std::vector<std::string> absent{"zzz"};
  // Deleting only unknown ids, or none, succeeds without effect: the generation stays at 1 and
  // nothing is logged.
  EXPECT_EQ(expect_ok(engine_.delete_documents("docs", absent)), counts(0, 0, 0, 0, 1));
  EXPECT_EQ(expect_ok(engine_.delete_documents("docs", std::vector<std::string>{})),
            counts(0, 0, 0, 0, 1));
  const std::vector<std::string> ids{"a", "a", "b", "zzz"};
  // "a" counts once although it is named twice, and "zzz" counts nothing, which leaves two
  // documents with one chunk each.
  EXPECT_EQ(expect_ok(engine_.delete_documents("docs", ids)), counts(0, 2, 0, 2, 2));
  EXPECT_TRUE(index().documents.empty());
  EXPECT_TRUE(index().all_document_ids.empty());
  EXPECT_TRUE(index().chunk_documents.empty());
  EXPECT_EQ(index().delete_count, 2u);
  EXPECT_EQ(index().deleted_chunk_count, 2u);
  EXPECT_EQ(expect_ok(index().spindrel_index())->stable_ids_by_chunk().size(), 0u);
  const auto lines = wal();
  ASSERT_EQ(lines.size(), 2u);
  // The record keeps the ids as the caller gave them, with the repeated and the unknown one, and
  // not the list of what was really removed.
  EXPECT_EQ(lines[1], R"(delete_documents 2 {"document_ids":["a","a","b","zzz"]})");
}

// Only a commit reads the record of changes. An engine without a store never
// commits, so a record kept there grew with every document ever deleted.
TEST(EngineWritesInMemory, AnEngineWithoutAStoreKeepsNoRecordOfChanges) {
  // Built without open and so without a store directory.
  CoreEngine engine;
  expect_ok(engine.create_index_with_options(create_options("docs")));
  const VectorOnlyIndex& index = engine.indexes.at("docs");
  // Run after each write and not just at the end, since a later write could take an entry out
  // again and hide that it was kept.
  auto expect_no_record = [&](const std::string& after) {
    EXPECT_TRUE(index.changed_documents.empty()) << after;
    EXPECT_TRUE(index.deleted_documents.empty()) << after;
    EXPECT_TRUE(index.lexical_removals.empty()) << after;
    EXPECT_TRUE(index.text_removals.empty()) << after;
    EXPECT_TRUE(index.removed_stable_ids.empty()) << after;
    EXPECT_TRUE(index.new_stable_ids.empty()) << after;
    EXPECT_TRUE(index.released_chunks.empty()) << after;
  };
  // Each round goes through the four kinds of write: a vector upsert, a text plan, a payload
  // update and a deletion of both documents of the round.
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    expect_ok(engine.upsert_vectors("docs", std::vector{vector_doc("v" + n, axis(i))}));
    expect_no_record("vector upsert " + n);
    const IngestPlan plan = plan_for(engine, "docs", {{"t" + n, "red fox " + n}});
    expect_ok(engine.apply_text_upsert(plan, embeddings_for(plan, 2), 0.0));
    expect_no_record("text upsert " + n);
    expect_ok(engine.update_document_payload("docs", "t" + n, std::nullopt, TextChange::cleared()));
    expect_no_record("text cleared " + n);
    expect_ok(engine.delete_documents("docs", std::vector<std::string>{"v" + n, "t" + n}));
    expect_no_record("delete " + n);
  }
  EXPECT_TRUE(index.documents.empty());
  // Three rounds with two deleted documents each. The running totals are still kept; it is the
  // sets of ids that stay empty.
  EXPECT_EQ(index.delete_count, 6u);
}

TEST_F(EngineWrites, UpdatePayloadTable) {
  expect_ok(engine_.upsert_vectors(
      "docs", std::vector{vector_doc("a", axis(0), {{"k", "v"}}, "Old text")}));
  struct Step {
    std::optional<Metadata> metadata;
    TextChange text;
    const char* wal_line;
  };
  // An update counts the document, raises the generation and logs a record even when it asks for
  // no change, unlike an identical upsert. In the payload an absent key means unchanged, while a
  // null text means cleared. A text without tokens is kept but logs an empty token list.
  const Step kSteps[] = {
      {std::nullopt, TextChange::unchanged(), R"(update_document_payload 2 {"document_id":"a"})"},
      {Metadata{{"k", "w"}}, TextChange::unchanged(),
       R"(update_document_payload 3 {"document_id":"a","metadata":{"k":"w"}})"},
      {std::nullopt, TextChange::set("Brand new"),
       R"(update_document_payload 4 {"document_id":"a","text":"Brand new","tokens":[["brand","new"]]})"},
      {std::nullopt, TextChange::set("..."),
       R"(update_document_payload 5 {"document_id":"a","text":"...","tokens":[]})"},
      {std::nullopt, TextChange::cleared(),
       R"(update_document_payload 6 {"document_id":"a","text":null,"tokens":[]})"},
  };
  // Starts at the generation of the upsert; the increment comes before the comparison, so the five
  // steps expect 2 to 6.
  std::uint64_t generation = 1;
  for (const Step& step : kSteps) {
    EXPECT_EQ(expect_ok(engine_.update_document_payload("docs", "a", step.metadata, step.text)),
              counts(1, 0, 0, 0, ++generation));
    EXPECT_EQ(wal().back(), step.wal_line);
  }
  const DocumentRecord& record = index().documents.at("a");
  // With the text cleared, the content hash is that of the document id.
  EXPECT_EQ(record.content_hash, text::sha256_hex("a"));
  EXPECT_FALSE(record.text.has_value());
  EXPECT_TRUE(record.chunk_tokens.empty());
  EXPECT_EQ(index().bm25.unit_count(), 0u);
  // The id is noted in both removal sets although the record in memory has neither text nor tokens
  // left.
  EXPECT_TRUE(index().lexical_removals.contains("a"));
  EXPECT_TRUE(index().text_removals.contains("a"));
  EXPECT_EQ(record.chunks.at(0).embedding, axis(0));  // vectors untouched
  EXPECT_TRUE(index().field_indexes.contains("k"));
}

TEST(EngineWritesFlags, UpdateTextWithoutStoringIt) {
  ScratchDir dir("update-flags");
  auto engine = expect_ok(CoreEngine::open(open_options(dir.path(), "wal", false, true)));
  expect_ok(engine.create_index_with_options(create_options("docs")));
  expect_ok(engine.upsert_vectors("docs", std::vector{vector_doc("a", axis(0))}));
  // The document was written without text, so its tokens and its BM25 unit come from this update
  // alone.
  expect_ok(engine.update_document_payload("docs", "a", std::nullopt, TextChange::set("Blue sky")));
  const VectorOnlyIndex& index = engine.indexes.at("docs");
  EXPECT_FALSE(index.documents.at("a").text.has_value());
  EXPECT_EQ(index.documents.at("a").chunk_tokens,
            (std::vector<std::vector<std::string>>{{"blue", "sky"}}));
  EXPECT_EQ(index.bm25.unit_count(), 1u);
  // The log says the text was cleared: a replay by a handle that stores
  // text must not keep the old one.
  EXPECT_EQ(wal_lines(dir.path(), "docs").back(),
            R"(update_document_payload 2 {"document_id":"a","text":null,)"
            R"("tokens":[["blue","sky"]]})");
}

TEST_F(EngineWrites, ApplyPlanAndReuseChunks) {
  // Fifteen characters at the default limit of 5 give the chunks "aaaaa", "bbbbb" and "ccccc",
  // which the later plans reuse or drop one by one.
  const IngestPlan first = plan_for(engine_, "docs", {{"t", "aaaaabbbbbccccc"}});
  ASSERT_EQ(first.chunks_to_embed.size(), 3u);
  const TextApplyResult applied =
      expect_ok(engine_.apply_text_upsert(first, embeddings_for(first), 12.5));
  EXPECT_EQ(applied.mutation, counts(1, 0, 3, 0, 1));
  EXPECT_EQ(applied.embedded_chunks, 3u);
  EXPECT_EQ(applied.reused_chunks, 0u);
  EXPECT_EQ(applied.embedding_time_ms, 12.5);
  EXPECT_EQ(records::to_json(applied),
            R"({"mutation":{"documents_upserted":1,"documents_deleted":0,"chunks_upserted":3,)"
            R"("chunks_deleted":0,"generation":1},"embedded_chunks":3,"reused_chunks":0,)"
            R"("embedding_time_ms":12.5})");
  // The text is stored, so the hash is taken over the whole text and not over its chunks.
  EXPECT_EQ(index().documents.at("t").content_hash, text::sha256_hex("aaaaabbbbbccccc"));

  // The same text again: every chunk is reused and no embedding is needed.
  const IngestPlan again = plan_for(engine_, "docs", {{"t", "aaaaabbbbbccccc"}});
  EXPECT_TRUE(again.chunks_to_embed.empty());
  const TextApplyResult reused = expect_ok(engine_.apply_text_upsert(again, {}, 0.0));
  // Applying the same text again is still a write: it counts the document and makes generation 2,
  // though no chunk is added. An identical vector upsert would count nothing.
  EXPECT_EQ(reused.mutation, counts(1, 0, 0, 0, 2));
  EXPECT_EQ(reused.reused_chunks, 3u);
  // The record lists the document's former chunks as removed even when all of them are reused.
  // They come in ascending order of id, not in text order, so the expected ids are sorted first.
  std::vector<std::string> held;
  for (const auto& chunk : first.documents[0].chunks) held.push_back(chunk.chunk_id);
  std::sort(held.begin(), held.end());
  const std::string old_ids = R"([")" + held[0] + R"(",")" + held[1] + R"(",")" + held[2] + R"("])";
  EXPECT_NE(wal().back().find(R"({"added_chunks":[],"documents":)"), std::string::npos);
  EXPECT_NE(wal().back().find(R"("removed_chunk_ids":)" + old_ids), std::string::npos)
      << wal().back();

  // Re-chunked: one old chunk goes, the kept ones are not re-encoded.
  const auto rows_before = expect_ok(index().spindrel_index())->stable_ids_by_chunk();
  // Only "ddddd" is new. Offset 5 puts its vector on axis 5, away from the axes 0 to 2 of the
  // first plan.
  const IngestPlan shorter = plan_for(engine_, "docs", {{"t", "aaaaabbbbbddddd"}});
  ASSERT_EQ(shorter.chunks_to_embed.size(), 1u);
  const TextApplyResult swapped =
      expect_ok(engine_.apply_text_upsert(shorter, embeddings_for(shorter, 5), 0.0));
  EXPECT_EQ(swapped.embedded_chunks, 1u);
  EXPECT_EQ(swapped.reused_chunks, 2u);
  const auto rows_after = expect_ok(index().spindrel_index())->stable_ids_by_chunk();
  EXPECT_EQ(rows_after.size(), 3u);
  // Builds the chunk id by hand: document id, the first 12 characters of the chunk's hash and a
  // four-digit ordinal, parted by colons.
  const std::string gone = "t:" + text::normalized_chunk_hash("ccccc").substr(0, 12) + ":0000";
  EXPECT_TRUE(rows_before.contains(gone));
  EXPECT_FALSE(rows_after.contains(gone));
  EXPECT_FALSE(index().chunk_documents.contains(gone));

  // Deleting the three-chunk document removes every chunk and counts them.
  const std::vector<std::string> ids{"t"};
  // Generation 4 follows the three applied plans.
  EXPECT_EQ(expect_ok(engine_.delete_documents("docs", ids)), counts(0, 1, 0, 3, 4));
  EXPECT_EQ(index().delete_count, 1u);
  // Counts the three chunks of the deleted document. The "ccccc" chunk dropped by the shorter text
  // is not included, so the total is 3 and not 4.
  EXPECT_EQ(index().deleted_chunk_count, 3u);
  EXPECT_TRUE(index().text_removals.contains("t"));
  EXPECT_TRUE(index().lexical_removals.contains("t"));
  EXPECT_TRUE(index().deleted_documents.contains("t"));
  EXPECT_EQ(index().bm25.unit_count(), 0u);
  EXPECT_TRUE(expect_ok(index().spindrel_index())->stable_ids_by_chunk().empty());
}

TEST_F(EngineWrites, ApplyRefusalsChangeNothing) {
  const IngestPlan seed = plan_for(engine_, "docs", {{"held", "aaaaabbbbb"}});
  expect_ok(engine_.apply_text_upsert(seed, embeddings_for(seed), 0.0));
  // "x" brings two new chunks and "held" reuses one, so the plan needs two vectors and has a
  // reusable chunk in its second document. Faults in either part can be tried on copies of it.
  const IngestPlan plan = plan_for(engine_, "docs", {{"x", "xxxxxyyyyy"}, {"held", "aaaaa"}});
  ASSERT_EQ(plan.chunks_to_embed.size(), 2u);
  const IndexSnapshot before(index());

  struct Case {
    IngestPlan plan;
    std::vector<std::vector<float>> embeddings;
    CoreError error;
  };
  IngestPlan stale = plan;
  // The seed brought the index to generation 1, so a plan made at 0 is behind it.
  stale.base_generation = 0;
  IngestPlan missing_chunk = plan;
  // The second document names a chunk that is neither embedded nor held:
  // the first document must not be replaced either.
  missing_chunk.documents[1].chunks.push_back({"held:nothing:0000", "zzzzz", {"zzzzz"}, false});
  IngestPlan other_index = plan;
  other_index.index_id = "other";
  std::vector<std::vector<float>> wrong_dim = embeddings_for(plan);
  // Spoils only the second vector, with nine components where the index has eight: a check of the
  // first vector alone would not notice.
  wrong_dim[1].push_back(0.0f);
  std::vector<std::vector<float>> infinite = embeddings_for(plan);
  infinite[0][0] = std::numeric_limits<float>::infinity();
  // Each row spoils one thing in an otherwise good plan, so the expected error tells which check
  // refused it.
  const Case kCases[] = {
      {other_index, embeddings_for(plan), CoreError::invalid_argument("index not found")},
      {stale, embeddings_for(plan), CoreError::plan_stale("ingest plan is stale")},
      {plan, {axis(0)}, CoreError::invalid_argument("embedding count does not match ingest plan")},
      {plan, wrong_dim, CoreError::invalid_argument("embedding dimension does not match index")},
      {plan, infinite,
       CoreError::invalid_argument("embedding contains a non-finite or out-of-range value")},
      {missing_chunk, embeddings_for(plan),
       CoreError::invalid_argument("ingest plan references a missing reusable chunk")},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(expect_error(engine_.apply_text_upsert(c.plan, c.embeddings, 0.0)), c.error);
    EXPECT_TRUE(IndexSnapshot(index()) == before) << c.error.message;
  }
  // The one record is that of the seed plan.
  EXPECT_EQ(wal().size(), 1u);
  // A document listed twice is refused before anything changes.
  IngestPlan repeated = plan;
  repeated.documents.push_back(repeated.documents[0]);
  EXPECT_EQ(expect_error(engine_.apply_text_upsert(repeated, embeddings_for(plan), 0.0)),
            CoreError::invalid_argument("the ingest plan repeats document id"));
  EXPECT_TRUE(IndexSnapshot(index()) == before);
  // A chunk listed twice would be one chunk in two places.
  IngestPlan twice = plan;
  twice.documents[0].chunks.push_back(twice.documents[0].chunks[0]);
  EXPECT_EQ(expect_error(engine_.apply_text_upsert(twice, embeddings_for(plan), 0.0)).message,
            "the ingest plan repeats chunk id");
  // A plan without documents changes nothing.
  IngestPlan empty = plan;
  empty.documents.clear();
  empty.chunks_to_embed.clear();
  // The plan still has to match the current generation. It returns that generation with zero
  // counts and logs no record.
  EXPECT_EQ(expect_ok(engine_.apply_text_upsert(empty, {}, 1.0)).mutation, counts(0, 0, 0, 0, 1));
  EXPECT_TRUE(IndexSnapshot(index()) == before);
}

TEST_F(EngineWrites, ApplyPayloadAndVectorReplacement) {
  // Ten characters at a limit of 5 give "Some " and "Words". The blank stays with the first chunk,
  // which is why t0 + t1 gives back the whole text below.
  IngestPlan plan = plan_for(engine_, "docs", {{"t", "Some Words"}}, 5, /*store_text=*/false);
  plan.documents[0].metadata = {{"kind", "note"}};
  ASSERT_EQ(plan.chunks_to_embed.size(), 2u);
  std::vector<std::vector<float>> embeddings{axis(0, 8, 0.1f), axis(1)};
  expect_ok(engine_.apply_text_upsert(plan, embeddings, 0.0));
  const std::string c0 = plan.documents[0].chunks[0].chunk_id;
  const std::string c1 = plan.documents[0].chunks[1].chunk_id;
  // Without a text the content hash is that of the chunk texts joined.
  const std::string t0 = plan.documents[0].chunks[0].text;
  const std::string t1 = plan.documents[0].chunks[1].text;
  EXPECT_EQ(t0 + t1, "Some Words");
  // The chunk texts are joined with a newline, so this differs from the hash of "Some Words",
  // which a plan with stored text would have.
  const std::string hash = text::sha256_hex(t0 + "\n" + t1);
  EXPECT_EQ(index().documents.at("t").content_hash, hash);
  EXPECT_EQ(
      wal().back(),
      "apply_embedded_documents 1 "
      R"({"added_chunks":[{"chunk_id":")" +
          c0 + R"(","content_hash":")" + text::sha256_hex(t0) +
          R"(","document_id":"t","embedding":[0.10000000149011612,0.0,0.0,0.0,0.0,0.0,0.0,0.0]},)"
          R"({"chunk_id":")" +
          c1 + R"(","content_hash":")" + text::sha256_hex(t1) +
          R"(","document_id":"t","embedding":[0.0,1.0,0.0,0.0,0.0,0.0,0.0,0.0]}],)"
          R"("documents":[{"chunk_ids":[")" +
          c0 + R"(",")" + c1 + R"("],"content_hash":")" + hash +
          R"(","document_id":"t","metadata":{"kind":"note"},"text":null,)"
          R"("tokens":[["some"],["words"]]}],"removed_chunk_ids":[]})");
  // One unit for each chunk, although the text itself is not kept.
  EXPECT_EQ(index().bm25.unit_count(), 2u);

  // A vector document replacing the text document drops its chunks.
  EXPECT_EQ(expect_ok(engine_.upsert_vectors("docs", std::vector{vector_doc("t", axis(2))})),
            counts(1, 0, 1, 0, 2));
  // The two rows of the text's chunks give way to one row named after the document. The result
  // above still reports 0 deleted chunks, since chunks that are replaced are not counted there.
  const auto rows = expect_ok(index().spindrel_index())->stable_ids_by_chunk();
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.contains("t"));
  EXPECT_EQ(index().documents.at("t").chunks.size(), 1u);
  // The new document has no metadata, so the field index for "kind" lost its last entry and is
  // gone.
  EXPECT_TRUE(index().field_indexes.empty());
  EXPECT_TRUE(index().lexical_removals.contains("t"));
}

// A record that cannot be logged leaves the index as it was and the log
// without a torn frame, so that a retry logs it.
TEST_F(EngineWrites, FailedAppendLeavesMemoryAndLogAsTheyWere) {
  expect_ok(engine_.upsert_vectors("docs", std::vector{vector_doc("a", axis(0))}));
  const fs::path log = storage::wal::wal_path(scratch_.path(), "docs");
  const auto log_size = fs::file_size(log);
  const IndexSnapshot before(index());

  // Let the file grow by a few bytes only: the frame is written in part.
  struct sigaction ignore{};
  // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, it lets the
  // write fail with an error that the engine can report.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit tight = old_limit;
  // Lowers only the soft limit, which a process may raise again up to the hard one. It leaves room
  // for 10 more bytes, fewer than any of the three frames needs.
  tight.rlim_cur = log_size + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const std::vector docs{vector_doc("b", axis(1)), vector_doc("a", axis(2))};
  // The results are kept and looked at only after the limit is restored. An assertion that
  // returned early from here would leave the whole test process under the tight limit.
  auto failed = engine_.upsert_vectors("docs", docs);
  const std::vector<std::string> ids{"a"};
  auto failed_delete = engine_.delete_documents("docs", ids);
  auto failed_update =
      engine_.update_document_payload("docs", "a", Metadata{{"x", "y"}}, TextChange::unchanged());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);

  for (const auto* error : {&failed.error(), &failed_delete.error(), &failed_update.error()}) {
    EXPECT_EQ(error->code, CoreErrorCode::CorruptStore);
    EXPECT_EQ(error->message.rfind("WAL record could not be written: ", 0), 0u) << error->message;
  }
  EXPECT_TRUE(IndexSnapshot(index()) == before);
  // The bytes that did fit must be cut off again, or the next append would land behind half a
  // frame.
  EXPECT_EQ(fs::file_size(log), log_size);

  // The same batch succeeds with generation 2, so the three failed calls used up no generation.
  EXPECT_EQ(expect_ok(engine_.upsert_vectors("docs", docs)), counts(2, 0, 2, 0, 2));
  const auto lines = wal();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(0, 17), "upsert_vectors 2 ");
}

// The last generation has no successor: a write there is refused before it
// is logged, where a wrap to 0 would log a record below every replay floor.
TEST_F(EngineWrites, AWriteAtTheLastGenerationIsRefused) {
  expect_ok(engine_.upsert_vectors("docs", std::vector{vector_doc("a", axis(0))}));
  // Set directly, since no number of writes in a test would get there.
  index().generation = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::string> logged = wal();
  const IndexSnapshot before(index());
  const std::vector<std::string> ids{"a"};
  auto upsert = engine_.upsert_vectors("docs", std::vector{vector_doc("b", axis(1))});
  auto removal = engine_.delete_documents("docs", ids);
  auto update =
      engine_.update_document_payload("docs", "a", Metadata{{"x", "y"}}, TextChange::unchanged());
  // All three kinds of write have to refuse, as each of them would stamp its record with the next
  // generation.
  for (const auto* error : {&upsert.error(), &removal.error(), &update.error()}) {
    EXPECT_EQ(error->code, CoreErrorCode::InvalidArgument);
    EXPECT_EQ(error->message, "index generation would overflow u64");
  }
  EXPECT_TRUE(IndexSnapshot(index()) == before);
  EXPECT_EQ(index().generation, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(wal(), logged);
}

// An interrupted frame left at the end of the log (another writer that
// crashed) is cut before the next append; a log that holds nothing else
// opens as an empty store.
TEST_F(EngineWrites, TornTailLeftByACrashIsCutBeforeTheNextAppend) {
  const fs::path log = storage::wal::wal_path(scratch_.path(), "docs");
  const auto append_torn = [&] {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    // The length is given because the literal starts with zero bytes, where a plain C string would
    // end at once: 4 bytes and the 10 letters of "upsert_vec" make 14.
    out << std::string("\0\0\0\x40upsert_vec", 14);  // an interrupted frame
  };
  expect_ok(engine_.upsert_vectors("docs", std::vector{vector_doc("a", axis(0))}));
  append_torn();
  expect_ok(engine_.upsert_vectors("docs", std::vector{vector_doc("b", axis(1))}));
  // Both whole records read back, so the torn bytes between them were removed and not merely
  // skipped by the writer.
  EXPECT_EQ(wal().size(), 2u);

  // The engine lets go before its log is replaced. wal() can still be used afterwards, because it
  // reads by path and not through engine_.
  engine_.discard();
  fs::remove(log);
  {
    // Leaves a log with a header and no record; the torn frame is then added behind it.
    std::ofstream out(log, std::ios::binary);
    out << storage::wal::header_bytes();
  }
  append_torn();
  auto engine = expect_ok(CoreEngine::open(open_options(scratch_.path())));
  ASSERT_TRUE(engine.indexes.contains("docs"));  // committed by its creation
  expect_ok(engine.upsert_vectors("docs", std::vector{vector_doc("c", axis(2))}));
  const auto lines = wal();
  ASSERT_EQ(lines.size(), 1u);
  // The records of "a" and "b" went with the old log and were not committed elsewhere, so the
  // reopened index starts at generation 0 and this write is 1 again.
  EXPECT_EQ(lines[0].substr(0, 17), "upsert_vectors 1 ");
}

// An edited plan may not hand one document a chunk of another: the chunk
// would be listed by two records, and deleting its owner would leave the
// other document without a vector row.
TEST_F(EngineWrites, EditedPlanCannotTakeAnotherDocumentsChunk) {
  const IngestPlan first = plan_for(engine_, "docs", {{"a", "aaaaabbbbb"}, {"b", "ccccc"}});
  expect_ok(engine_.apply_text_upsert(first, embeddings_for(first), 0.0));
  const std::string a_chunk = index().documents.at("a").chunks.at(0).chunk_id;
  const IndexSnapshot before(index());

  // Reused: b lists a's chunk without an embedding.
  IngestPlan reuse = plan_for(engine_, "docs", {{"b", "ccccc"}});
  // The id exists in the index but belongs to "a". Reuse has to look at the owner, so it is
  // refused just like a chunk that is not held at all.
  reuse.documents[0].chunks[0].chunk_id = a_chunk;
  reuse.chunks_to_embed.clear();
  EXPECT_EQ(expect_error(engine_.apply_text_upsert(reuse, {}, 0.0)).message,
            "ingest plan references a missing reusable chunk");
  // Embedded: b takes a's chunk id with a new vector.
  IngestPlan take = plan_for(engine_, "docs", {{"b", "ccccc"}});
  take.documents[0].chunks[0].chunk_id = a_chunk;
  // The plan listed nothing to embed, because "b" already holds "ccccc". This adds one entry, so
  // the single vector below matches the expected count and the refusal is about the owner.
  take.chunks_to_embed.resize(1);
  take.chunks_to_embed[0].chunk_id = a_chunk;
  EXPECT_EQ(expect_error(engine_.apply_text_upsert(take, std::vector<std::vector<float>>{axis(5)}, 0.0)).message,
            "a chunk id of the write belongs to another document");
  EXPECT_TRUE(IndexSnapshot(index()) == before);
  EXPECT_EQ(wal().size(), 1u);

  // So deleting a leaves b with every row it lists.
  const std::vector<std::string> ids{"a"};
  expect_ok(engine_.delete_documents("docs", ids));
  const auto& rows = expect_ok(index().spindrel_index())->stable_ids_by_chunk();
  // Had either plan gone through, "b" would list a chunk whose row was removed with "a".
  for (const ChunkRecord& chunk : index().documents.at("b").chunks) {
    EXPECT_TRUE(rows.contains(chunk.chunk_id)) << chunk.chunk_id;
  }
}

// The planner reuses only a document's own chunks. A vector document named
// like the chunk a text would make is another document's: the chunk is
// planned for embedding and apply refuses the clash by name, instead of a
// plan that can never apply ("missing reusable chunk") on every retry.
TEST_F(EngineWrites, PlannerDoesNotReuseAChunkIdHeldByAnotherDocument) {
  // Made only to learn which chunk id the text "apple" gives in document "v"; it is not applied.
  const IngestPlan probe = plan_for(engine_, "docs", {{"v", "apple"}});
  ASSERT_EQ(probe.chunks_to_embed.size(), 1u);
  const std::string chunk_id = probe.chunks_to_embed[0].chunk_id;
  // A vector document's chunk takes the document's id, so this document occupies exactly the chunk
  // id that "v" will need.
  expect_ok(engine_.upsert_vectors("docs", std::vector{vector_doc(chunk_id, axis(1))}));
  const IndexSnapshot before(index());

  CoreDocument text_document;
  text_document.document_id = "v";
  text_document.text = "apple";
  // Uses the same limit of 5 as the probe, so "apple" is again one chunk with the same id.
  const IngestPlan plan = expect_ok(prepare_text_upsert(
      engine_, "docs", std::vector<CoreDocument>{text_document}, true, true, 5));
  ASSERT_EQ(plan.chunks_to_embed.size(), 1u);
  EXPECT_EQ(plan.chunks_to_embed[0].chunk_id, chunk_id);
  EXPECT_EQ(expect_error(engine_.apply_text_upsert(plan, embeddings_for(plan), 0.0)).message,
            "a chunk id of the write belongs to another document");
  EXPECT_TRUE(IndexSnapshot(index()) == before);
}

// Everything that can refuse a write is checked before the first change: a
// refusal found while upserting rows no longer leaves documents, field
// indexes and BM25 changed behind it.
TEST(EngineWritesAtomicity, RefusedWriteChangesNothing) {
  CoreEngine engine;
  CoreIndexCreateOptions options = create_options("docs");
  options.rescore = CoreRescoreOptions{"exact", std::string("bfloat16"), std::nullopt};
  engine.indexes.emplace("docs", VectorOnlyIndex(options));  // past the creation checks
  VectorOnlyIndex& index = engine.indexes.at("docs");
  const IndexSnapshot before(index);
  // The document has metadata and text on purpose: a refusal that came too late would leave a
  // field index or a BM25 unit behind.
  auto refused = engine.upsert_vectors(
      "docs", std::vector{vector_doc("a", axis(0), {{"k", "v"}}, "some words")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("unsupported rescore dtype: bfloat16", 0), 0u);
  EXPECT_TRUE(IndexSnapshot(index) == before);
  // Checked separately because IndexSnapshot does not include the field indexes.
  EXPECT_TRUE(index.field_indexes.empty());
}

TEST(EngineWritesModes, NothingIsLoggedOutsideWalMode) {
  ScratchDir dir("modes");
  struct Case {
    const char* commit_mode;
    bool replaying;
  };
  // The mode is matched exactly, so "WAL" in capitals does not log. In the last case the mode is
  // right but the engine is replaying, when logging would write again the records being read.
  const Case kCases[] = {{"generation", false}, {"WAL", false}, {"wal", true}};
  for (const Case& c : kCases) {
    auto engine = expect_ok(CoreEngine::open(open_options(dir.path(), c.commit_mode)));
    expect_ok(engine.create_index_with_options(create_options("docs")));
    engine.replaying = c.replaying;
    expect_ok(engine.upsert_vectors("docs", std::vector{vector_doc("a", axis(0))}));
    const std::vector<std::string> ids{"a"};
    // The generation still goes up, 1 for the upsert and 2 for the deletion, although neither was
    // logged.
    EXPECT_EQ(expect_ok(engine.delete_documents("docs", ids)).generation, 2u);
    EXPECT_FALSE(fs::exists(storage::wal::wal_path(dir.path(), "docs"))) << c.commit_mode;
  }
  CoreEngine in_memory;
  expect_ok(in_memory.create_index_with_options(create_options("docs")));
  EXPECT_EQ(expect_ok(in_memory.upsert_vectors(
                          "docs", std::vector{vector_doc("a", axis(0), {}, "Hi there")}))
                .generation,
            1u);
  // In memory, text is stored and indexed.
  EXPECT_EQ(in_memory.indexes.at("docs").documents.at("a").text, "Hi there");
  // "Hi there" makes one unit, as the document has a single chunk.
  EXPECT_EQ(in_memory.indexes.at("docs").bm25.unit_count(), 1u);
}

}  // namespace
}  // namespace mirldb::engine

