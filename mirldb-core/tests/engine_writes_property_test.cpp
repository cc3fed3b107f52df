/*
 * Drives the engine with long seeded runs of random writes and checks the result after each write
 * that was made. The first test uses a store on disk and compares the index's lookup maps, BM25
 * unit count and metadata listing with what its documents imply, then reads the log back. The
 * second uses an engine in memory and compares query answers with a brute-force ranking. Both keep
 * their expectation in step by hand, so a new kind of write needs a matching update of units or
 * model in its own branch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>

#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/text/chunk.h"
#include "mirldb-core/src/engine/vector_query.h"
#include "mirldb-core/src/text/hash.h"
#include "mirldb-core/src/vector/ann.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::engine {
namespace {

using namespace testing;

// Random writes of every kind; after each one the index's lookup structures
// describe exactly its documents, and every change is logged by exactly one
// record stamped with the generation it made.
TEST(EngineWritesProperty, RandomWritesKeepTheIndexConsistentAndLogged) {
  ScratchDir dir("property");
  auto engine = expect_ok(CoreEngine::open(open_options(dir.path())));
  expect_ok(engine.create_index_with_options(create_options("docs")));
  // A live reference, so the checks after each step read the engine's own state and not a copy.
  VectorOnlyIndex& index = engine.indexes.at("docs");

  // The fixed seed repeats the raw draws, but normal_distribution may use them differently in
  // another standard library, so a failing step number need not carry over between platforms.
  std::mt19937 rng(20260512);
  // Six ids over 300 steps collide often, which is what exercises overwriting, writing again after
  // a deletion and an id named twice in one batch.
  const std::vector<std::string> ids{"a", "b", "c", "d", "e", "f"};
  const std::vector<std::string> colors{"red", "blue"};
  // The blank entry allows a text of spaces alone: drawn once by itself it gives three spaces. The
  // branches below have to allow for texts without tokens or chunks.
  const std::vector<std::string> words{"fox", "dog", "owl", "  ", "cat", "elk"};
  const auto pick = [&](const auto& items) { return items[rng() % items.size()]; };
  const auto random_vector = [&] {
    std::normal_distribution<float> normal;
    std::vector<float> v(8);
    for (float& x : v) x = normal(rng);
    return v;
  };
  const auto random_text = [&] {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) text += pick(words) + " ";
    return text;
  };
  const auto random_metadata = [&] {
    Metadata m;
    // Two documents in three get a colour; the rest check that a filter passes over a missing
    // field.
    if (rng() % 3) m["color"] = pick(colors);
    return m;
  };
  // Expected BM25 units per document.
  std::map<std::string, std::uint64_t> units;

  for (int step = 0; step < 300; ++step) {
    const int op = static_cast<int>(rng() % 4);
    if (op == 0) {
      std::vector<CoreVectorDocument> docs;
      for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) {
        std::optional<std::string> text;
        if (rng() % 2) text = random_text();
        docs.push_back(vector_doc(pick(ids), random_vector(), random_metadata(), text));
      }
      expect_ok(engine.upsert_vectors("docs", docs));
      // Walks the batch in order so that a repeated id ends with its last document: "a" with "fox
      // " and then "a" without text leaves 0. A vector document has one chunk and so at most one
      // unit.
      for (const auto& doc : docs) {
        units[doc.document_id] = doc.text && !lexical::tokenize(*doc.text).empty() ? 1 : 0;
      }
    } else if (op == 1) {
      // The two picks may be equal or not held at all; the engine accepts both, and erasing an
      // absent key from units does nothing.
      std::vector<std::string> gone{pick(ids), pick(ids)};
      expect_ok(engine.delete_documents("docs", gone));
      for (const auto& id : gone) units.erase(id);
    } else if (op == 2) {
      const std::string id = pick(ids);
      // Updating a document that is not held is an error. Leaving the step here also skips the
      // checks, which is harmless because nothing was written.
      if (!index.documents.contains(id)) continue;
      std::optional<Metadata> metadata;
      if (rng() % 2) metadata = random_metadata();
      TextChange text = TextChange::unchanged();
      // The two draws are separate and the second can override the first, so a text is set in 1/3
      // of cases, cleared in 2/9 and left alone in 4/9.
      if (rng() % 3 == 0) text = TextChange::cleared();
      if (rng() % 3 == 1) text = TextChange::set(random_text());
      expect_ok(engine.update_document_payload("docs", id, metadata, text));
      if (text.kind == TextChange::Kind::kCleared) units[id] = 0;
      // New tokens index every chunk of the document, as a reopen does:
      // the first with them, the others empty.
      if (text.kind == TextChange::Kind::kSet) {
        units[id] =
            lexical::tokenize(text.text).empty() ? 0 : index.documents.at(id).chunks.size();
      }
    } else {
      IngestPlan plan;
      plan.index_id = "docs";
      // Apply refuses a plan whose base generation is not the index's current one, so the plan is
      // built and applied within the same step.
      plan.base_generation = index.generation;
      plan.store_text = rng() % 2;
      plan.index_text = true;
      std::set<std::string> planned;
      for (int i = 0, n = 1 + static_cast<int>(rng() % 2); i < n; ++i) {
        const std::string id = pick(ids);
        // A plan that names a document twice is refused, so a repeated pick is dropped and the
        // plan may hold one document instead of two.
        if (!planned.insert(id).second) continue;
        // Redrawn until chunking at 4 characters gives at least one chunk, so no planned document
        // is without chunks.
        std::string text;
        while (text::chunk_text(text, 4)->empty()) text = random_text();
        PlanDocument& doc = plan.documents.emplace_back();
        doc.document_id = id;
        doc.metadata = random_metadata();
        if (plan.store_text) doc.text = text;
        // Counts chunks with the same hash within one document. The first gets ordinal 0 and the
        // next 1, which keeps their ids apart; a plan that repeats a chunk id is refused.
        std::map<std::string, std::uint64_t> ordinals;
        const std::vector<std::string> chunks = *text::chunk_text(text, 4);
        for (const std::string& chunk_text : chunks) {
          const std::string hash = text::normalized_chunk_hash(chunk_text);
          PlanDocumentChunk& chunk = doc.chunks.emplace_back();
          chunk.chunk_id = text::chunk_id_for_hash(id, hash, ordinals[hash]++);
          chunk.text = chunk_text;
          chunk.tokens = lexical::tokenize(chunk_text);
          chunk.needs_embedding = !index.chunk_documents.contains(chunk.chunk_id);
          if (chunk.needs_embedding)
            plan.chunks_to_embed.push_back({id, chunk.chunk_id, chunk_text});
        }
        // A planned document counts one unit for each chunk, even for a chunk whose token list is
        // empty.
        units[id] = doc.chunks.size();
      }
      std::vector<std::vector<float>> embeddings;
      for (std::size_t i = 0; i < plan.chunks_to_embed.size(); ++i)
        embeddings.push_back(random_vector());
      expect_ok(engine.apply_text_upsert(plan, embeddings, 0.0));
    }

    // The lookup structures describe exactly the documents.
    filter::IdSet keys;
    // Rebuilt from the documents at each step and compared as a whole, so a stale entry left in
    // the index fails just as a missing one does.
    std::map<std::string, std::string> chunk_owner;
    for (const auto& [id, doc] : index.documents) {
      keys.insert(id);
      for (const auto& chunk : doc.chunks) {
        chunk_owner[chunk.chunk_id] = id;
        ASSERT_EQ(chunk.embedding.size(), 8u);
      }
    }
    ASSERT_EQ(index.all_document_ids, keys) << "step " << step;
    const std::map<std::string, std::string> chunk_map(index.chunk_documents.begin(),
                                                       index.chunk_documents.end());
    ASSERT_EQ(chunk_map, chunk_owner) << "step " << step;
    // Without a native index there are no rows to compare, so the step goes on with the other
    // checks.
    if (index.native_index) {
      std::set<std::string> rows;
      for (const auto& [chunk, id] : index.native_index->stable_ids_by_chunk()) rows.insert(chunk);
      std::set<std::string> chunks;
      for (const auto& [chunk, owner] : chunk_owner) chunks.insert(chunk);
      ASSERT_EQ(rows, chunks) << "step " << step;
    }
    // An id written again after its deletion must have left this set, and a deleted id must have
    // left the set of changed ones.
    for (const auto& id : index.deleted_documents) {
      ASSERT_FALSE(index.documents.contains(id));
      ASSERT_FALSE(index.changed_documents.contains(id));
    }
    std::uint64_t expected_units = 0;
    for (const auto& [id, n] : units) expected_units += n;
    ASSERT_EQ(index.bm25.unit_count(), expected_units) << "step " << step;
    for (const std::string& color : colors) {
      const json::Value filter(json::Object{{"color", json::Value(color)}});
      std::vector<std::string> listed;
      for (const auto& r :
           expect_ok(engine.list_documents("docs", &filter, std::nullopt, std::nullopt))) {
        listed.push_back(r.find("document_id")->as_string());
      }
      std::vector<std::string> expected;
      for (const auto& [id, doc] : index.documents) {
        const auto field = doc.metadata.find("color");
        if (field != doc.metadata.end() && field->second == color) expected.push_back(id);
      }
      // Compares order as well as content: the listing has to follow the order of index.documents.
      ASSERT_EQ(listed, expected) << "step " << step;
    }
  }
  // One record per generation, stamped 1, 2, 3, ...
  const auto lines = wal_lines(dir.path(), "docs");
  // The generation starts at 0 and rises by one with each change, so it equals the number of
  // records when no change went unlogged and no call without effect was logged.
  ASSERT_EQ(lines.size(), index.generation);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A line reads operation, LSN, payload, parted by spaces: "upsert_vectors 1 {...}" is cut to
    // "1 {...}" here and to "1" below.
    const std::string lsn = lines[i].substr(lines[i].find(' ') + 1);
    EXPECT_EQ(lsn.substr(0, lsn.find(' ')), std::to_string(i + 1));
  }
}

// A seeded mix of one-document and small-batch writes (new documents,
// re-upserts with a new vector, with new metadata only or with nothing new,
// deletions of held and unknown ids, metadata updates), each followed by a
// query whose every candidate is rescored from full precision: the answer
// equals the brute-force ranking of an exact model of the documents (score
// descending, then document id), filtered or not, metadata included.
TEST(EngineWritesProperty, QueriesAfterEachWriteMatchBruteForceOverAModel) {
  constexpr std::uint64_t kDim = 16;
  CoreEngine engine;
  CoreIndexCreateOptions options = create_options("docs", kDim);
  CoreRescoreOptions rescore;
  rescore.mode = "original";
  rescore.dtype = "float32";
  options.rescore = rescore;
  expect_ok(engine.create_index_with_options(options));
  // Every row is a candidate: the ranking is exact whatever the quantizer does.
  expect_ok(engine.set_session_overrides("docs", std::nullopt, 1e6f));

  struct ModelDoc {
    std::vector<float> vector;
    Metadata metadata;
  };
  std::map<std::string, ModelDoc> model;
  std::mt19937 rng(7031);
  const std::vector<std::string> colors{"red", "blue", "green"};
  const auto random_id = [&] { return "d" + std::to_string(rng() % 40); };
  const auto random_vector = [&] {
    std::normal_distribution<float> normal;
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    return v;
  };
  const auto random_metadata = [&] {
    Metadata m;
    if (rng() % 4 != 0) m["color"] = colors[rng() % colors.size()];
    return m;
  };
  // The engine gets the batch before its vectors and metadata are moved into the model. Assigning
  // in batch order lets the later of two equal ids win.
  const auto upsert = [&](std::vector<CoreVectorDocument> docs) {
    expect_ok(engine.upsert_vectors("docs", docs));
    for (CoreVectorDocument& doc : docs) {
      model[doc.document_id] = ModelDoc{std::move(doc.vector), std::move(doc.metadata)};
    }
  };
  // Returns nothing for an empty model, where the modulo would divide by zero.
  const auto held_id = [&]() -> std::optional<std::string> {
    if (model.empty()) return std::nullopt;
    return std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size()))->first;
  };

  for (int step = 0; step < 400; ++step) {
    const int op = static_cast<int>(rng() % 7);
    std::string what;
    if (op <= 1) {
      what = "upsert";
      upsert({vector_doc(random_id(), random_vector(), random_metadata())});
    } else if (op == 2) {
      // A batch that may name one id twice: the later occurrence wins.
      what = "batch";
      std::vector<CoreVectorDocument> docs;
      for (int i = 0, n = 2 + static_cast<int>(rng() % 3); i < n; ++i) {
        docs.push_back(vector_doc(random_id(), random_vector(), random_metadata()));
      }
      // Half of the batches name their first id again, with another vector and no metadata, so
      // keeping the earlier occurrence would show in both.
      if (rng() % 2) docs.push_back(vector_doc(docs.front().document_id, random_vector()));
      upsert(std::move(docs));
    } else if (op == 3) {
      const auto id = held_id();
      if (!id) continue;
      // Same vector: new metadata, or nothing new at all.
      what = "re-upsert";
      const bool same = rng() % 2 == 0;
      upsert({vector_doc(*id, model.at(*id).vector,
                         same ? model.at(*id).metadata : random_metadata())});
    } else if (op == 4) {
      what = "delete";
      std::vector<std::string> gone{random_id()};
      if (const auto id = held_id(); id && rng() % 2) gone.push_back(*id);
      expect_ok(engine.delete_documents("docs", gone));
      for (const std::string& id : gone) model.erase(id);
    } else if (op == 5) {
      const auto id = held_id();
      if (!id) continue;
      what = "metadata";
      Metadata metadata = random_metadata();
      expect_ok(engine.update_document_payload("docs", *id, metadata, TextChange::unchanged()));
      // The update replaces the metadata as a whole: an empty draw removes a colour the document
      // had.
      model.at(*id).metadata = std::move(metadata);
    } else {
      const auto id = held_id();
      if (!id) continue;
      what = "new vector";
      upsert({vector_doc(*id, random_vector(), model.at(*id).metadata)});
    }

    const std::vector<float> query = random_vector();
    // There are only 40 possible ids, so k = 50 returns every match, while 1 and 5 test the cut.
    const std::uint64_t k = std::vector<std::uint64_t>{1, 5, 50}[rng() % 3];
    std::optional<json::Value> filter;
    if (rng() % 2) filter = json::Value(json::Object{{"color", json::Value(colors[rng() % 3])}});
    std::vector<CoreSearchHit> expected;
    for (const auto& [id, doc] : model) {
      if (filter) {
        const auto color = doc.metadata.find("color");
        if (color == doc.metadata.end() || color->second != filter->find("color")->as_string()) {
          continue;
        }
      }
      // A vector document's chunk carries the document's id, so id fills both places. The score is
      // computed at full precision, since the hits are compared for exact equality.
      expected.push_back(CoreSearchHit{id, id, vector::dot_f32(query, doc.vector), doc.metadata});
    }
    // Taken before the cut to k: 12 matches with k = 5 must report 12 considered and return 5
    // hits.
    const std::uint64_t considered = expected.size();
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      return a.score != b.score ? a.score > b.score : a.document_id < b.document_id;
    });
    if (expected.size() > k) expected.resize(k);

    SCOPED_TRACE(::testing::Message() << "step " << step << " after " << what << " k " << k
                                      << (filter ? " filtered" : ""));
    const auto got = query_vector(engine, "docs", query, k, filter ? &*filter : nullptr);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->total_considered, considered);
    ASSERT_EQ(got->hits, expected);
  }
}

}  // namespace
}  // namespace mirldb::engine
