// Logged writes brought back: the writable open replays each log and folds
// it into a commit (or, in generation mode, refuses the store), an external
// segment folds above the applied LSN, a read-only handle follows commits
// and appends through refresh, and a writer killed at random points loses
// no acknowledged write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/src/file_io.h"
#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/engine/text_ingest.h"
#include "mirldb-core/src/engine/text_search.h"
#include "mirldb-core/src/engine/vector_query.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/wal_format.h"
#include "mirldb-core/src/storage/wal_set_aside.h"
#include "mirldb-core/src/storage/wal_writer.h"
#include "mirldb-core/tests/engine_handle_test_support.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::engine {
namespace {

namespace fs = std::filesystem;
namespace wal = storage::wal;
using testing::axis;
using testing::create_options;
using testing::expect_error;
using testing::expect_ok;
using testing::for_each_text_switch_pair;
using testing::open_options;
using testing::ScratchDir;
using testing::vector_doc;
using testing::wait_for_acks;
using testing::last_ack;

// A store with index "docs" committed once and `docs` documents written
// after the commit (logged only, in WAL mode).
CoreEngine writer_with_logged_docs(const fs::path& store, int docs) {
  CoreEngine engine = expect_ok(CoreEngine::open(open_options(store, "wal")));
  expect_ok(engine.create_index_with_options(create_options("docs")));
  expect_ok(engine.persist());
  for (int i = 0; i < docs; ++i) {
    const std::vector<CoreVectorDocument> batch{
        vector_doc("d" + std::to_string(i), axis(i), {{"n", std::to_string(i)}}, "text " + std::to_string(i))};
    expect_ok(engine.upsert_vectors("docs", batch));
  }
  return engine;
}

// A writer whose store committed one document, `id`, after its empty index.
CoreEngine writer_with_committed_doc(const fs::path& store, const std::string& id) {
  CoreEngine writer = writer_with_logged_docs(store, 0);
  const std::vector<CoreVectorDocument> batch{vector_doc(id, axis(0))};
  expect_ok(writer.upsert_vectors("docs", batch));
  expect_ok(writer.persist());
  return writer;
}

std::uint64_t committed_generation(const fs::path& store) {
  auto manifest = storage::commit_manifest::read_commit_manifest(store / "docs.commit.json");
  EXPECT_TRUE(manifest && manifest->has_value());
  return manifest && *manifest ? (*manifest)->generation().value_or(0) : 0;
}

TEST(ReplayOnOpen, WalModeReplaysThenCommitsAndRemovesTheLog) {
  ScratchDir dir("replay-open");
  const fs::path store = dir.path() / "store";
  {
    CoreEngine writer = writer_with_logged_docs(store, 3);
    const std::vector<std::string> gone{"d1"};
    expect_ok(writer.delete_documents("docs", gone));
    expect_ok(writer.update_document_payload("docs", "d2", Metadata{{"n", "two"}},
                                             TextChange::cleared()));
    writer.discard();  // as a crash: nothing persisted after the first commit
  }
  ASSERT_EQ(testing::wal_lines(store, "docs").size(), 5u);
  const std::uint64_t before = committed_generation(store);

  CoreEngine reopened = expect_ok(CoreEngine::open(open_options(store, "wal")));
  const VectorOnlyIndex& index = reopened.indexes.at("docs");
  EXPECT_EQ(index.documents.size(), 2u);
  EXPECT_FALSE(index.documents.contains("d1"));
  EXPECT_EQ(index.documents.at("d2").metadata, (Metadata{{"n", "two"}}));
  EXPECT_FALSE(index.documents.at("d2").text.has_value());
  EXPECT_EQ(index.applied_lsn, before + 5);  // stamped generation + 1
  EXPECT_FALSE(fs::exists(wal::wal_path(store, "docs")));
  EXPECT_GT(committed_generation(store), before);
  reopened.discard();

  // The fold is a commit of its own: a read-only open sees it.
  CoreEngine reader = expect_ok(CoreEngine::open_readonly(store, open_options(store, "wal")));
  EXPECT_EQ(reader.indexes.at("docs").documents.size(), 2u);
}

// A restore sets the log aside under the commit it was written against before
// it moves the pointer. A process that died in between left the log there:
// the pointer still holds that commit, so the writes stand and replay. One set
// aside under another commit was outlived by the restore's own commit.
TEST(ReplayOnOpen, LogsSetAsideByAnUnfinishedRestore) {
  struct Case {
    const char* name;
    bool under_live_commit;
    bool newer_log;  // writes logged after the crash, beside the set-aside log
  };
  const Case cases[] = {
      {"under the live commit", true, false},
      {"under another commit", false, false},
      {"beside a newer log", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("replay-set-aside");
    const fs::path store = dir.path() / "store";
    writer_with_logged_docs(store, 2).discard();
    auto manifest = storage::commit_manifest::read_commit_manifest(store / "docs.commit.json");
    ASSERT_TRUE(manifest && *manifest);
    const std::string tag = c.under_live_commit ? (*manifest)->body_sha256 : std::string(64, 'e');
    const fs::path aside = wal::set_aside_log_path(store, "docs", tag);
    if (c.newer_log) {
      // As an appender, which replays nothing, would leave it.
      fs::copy_file(wal::wal_path(store, "docs"), aside);
      const std::string pointer = storage::testing::read_file(store / "docs.commit.json");
      const CoreError refused = expect_error(CoreEngine::open(open_options(store, "wal")));
      EXPECT_EQ(refused.code, CoreErrorCode::CorruptStore);
      EXPECT_NE(refused.message.find("a restore that did not finish set aside"),
                std::string::npos);
      EXPECT_EQ(storage::testing::read_file(store / "docs.commit.json"), pointer);
      EXPECT_TRUE(fs::exists(aside));
      EXPECT_EQ(testing::wal_lines(store, "docs").size(), 2u);
      continue;
    }
    // An open looks for each key's set-aside logs only when the store may
    // hold one.
    EXPECT_FALSE(expect_ok(wal::may_hold_set_aside_logs(store)));
    EXPECT_FALSE(expect_ok(wal::may_hold_set_aside_logs(store / "missing")));
    fs::rename(wal::wal_path(store, "docs"), aside);
    EXPECT_TRUE(expect_ok(wal::may_hold_set_aside_logs(store)));
    {
      // A read-only open reads no log and changes nothing.
      CoreEngine reader = expect_ok(CoreEngine::open_readonly(store, open_options(store, "wal")));
      EXPECT_TRUE(reader.indexes.at("docs").documents.empty());
      EXPECT_TRUE(fs::exists(aside));
    }
    CoreEngine reopened = expect_ok(CoreEngine::open(open_options(store, "wal")));
    EXPECT_EQ(reopened.indexes.at("docs").documents.size(), c.under_live_commit ? 2u : 0u);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(wal::wal_path(store, "docs")));
    reopened.discard();
    CoreEngine again = expect_ok(CoreEngine::open(open_options(store, "wal")));
    EXPECT_EQ(again.indexes.at("docs").documents.size(), c.under_live_commit ? 2u : 0u);
  }
}

TEST(ReplayOnOpen, GenerationModeRefusesUnfoldedRecordsAndReadOnlyIgnoresThem) {
  ScratchDir dir("replay-generation");
  const fs::path store = dir.path() / "store";
  writer_with_logged_docs(store, 2).discard();
  const CoreError refused = expect_error(CoreEngine::open(open_options(store, "generation")));
  EXPECT_EQ(refused.code, CoreErrorCode::InvalidArgument);
  EXPECT_EQ(refused.message,
            "store has unfolded WAL records; open it with commit_mode=\"wal\" to fold them before "
            "a generation-mode writable open");
  CoreEngine reader = expect_ok(CoreEngine::open_readonly(store, open_options(store, "wal")));
  EXPECT_TRUE(reader.indexes.at("docs").documents.empty());
  EXPECT_EQ(testing::wal_lines(store, "docs").size(), 2u);
}

TEST(ReplayOnOpen, NonNativeRecordsAreRefusedBeforeAnyIsApplied) {
  ScratchDir dir("replay-foreign");
  const fs::path store = dir.path() / "store";
  writer_with_logged_docs(store, 1).discard();
  json::Value payload = json::parse("{}").value();
  expect_ok(wal::append_record(wal::wal_path(store, "docs"), 9, "upsert_text", payload, false));
  const CoreError refused = expect_error(CoreEngine::open(open_options(store, "wal")));
  EXPECT_EQ(refused.code, CoreErrorCode::Unsupported);
  EXPECT_EQ(testing::wal_lines(store, "docs").size(), 2u);
}

TEST(ReplayOnOpen, TornOnlyLogIsCutSoLaterAppendsStayReadable) {
  ScratchDir dir("replay-torn");
  const fs::path store = dir.path() / "store";
  writer_with_logged_docs(store, 0).discard();
  {
    std::ofstream torn(wal::wal_path(store, "docs"), std::ios::binary);
    torn << wal::header_bytes() << std::string("\x40\x00\x00\x00{\"op\"", 10);
  }
  {
    CoreEngine writer = expect_ok(CoreEngine::open(open_options(store, "wal")));
    const std::vector<CoreVectorDocument> batch{vector_doc("a", axis(0))};
    expect_ok(writer.upsert_vectors("docs", batch));
    writer.discard();
  }
  EXPECT_EQ(testing::wal_lines(store, "docs").size(), 1u);
  CoreEngine reopened = expect_ok(CoreEngine::open(open_options(store, "wal")));
  EXPECT_TRUE(reopened.indexes.at("docs").documents.contains("a"));
}

// ---- chunks removed by a record without documents ----

// What the text documents hold, chunk by chunk.
struct ModelChunk {
  std::string document_id;
  std::vector<std::string> tokens;
  std::vector<float> embedding;
};
using ChunkModel = std::map<std::string, ModelChunk>;

ChunkModel model_of(const VectorOnlyIndex& index) {
  ChunkModel model;
  for (const auto& [id, record] : index.documents) {
    for (std::size_t c = 0; c < record.chunks.size(); ++c) {
      const ChunkRecord* chunk = &record.chunks[c];
      auto vector = index.chunk_vectors(std::span(&chunk, 1));
      EXPECT_TRUE(vector.has_value()) << chunk->chunk_id;
      model[chunk->chunk_id] =
          ModelChunk{id, record.chunk_tokens.at(c), vector ? vector->at(0) : std::vector<float>{}};
    }
  }
  return model;
}

void ingest_texts(CoreEngine& engine, const std::vector<CoreDocument>& documents,
                  std::mt19937& rng) {
  const IngestPlan plan =
      expect_ok(prepare_text_upsert(engine, "docs", documents, true, true, 12));
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> embeddings;
  for (std::size_t i = 0; i < plan.chunks_to_embed.size(); ++i) {
    std::vector<float> v(8);
    for (float& x : v) x = normal(rng);
    embeddings.push_back(std::move(v));
  }
  expect_ok(engine.apply_text_upsert(plan, embeddings, 0.0));
}

// Every lexical and vector answer of `engine`, checked against `model`
// (which units hold a word; which chunks exist and that each is its own
// nearest), and returned as text for comparing two handles.
std::string answers(CoreEngine& engine, const ChunkModel& model,
                    const std::vector<std::vector<float>>& probes) {
  std::ostringstream out;
  const VectorOnlyIndex& index = engine.indexes.at("docs");
  std::size_t lists = 0;
  for (const auto& [id, record] : index.documents) {
    EXPECT_EQ(record.chunk_tokens.size(), record.chunks.size()) << id;
    lists += record.chunk_tokens.size();
  }
  EXPECT_EQ(lists, model.size());
  EXPECT_EQ(index.bm25.unit_count(), model.size());
  std::set<std::string> words;
  for (const auto& [chunk, held] : model) words.insert(held.tokens.begin(), held.tokens.end());
  words.insert("kilo");  // only in the removed chunk
  for (const std::string& word : words) {
    std::set<std::string> expected;
    for (const auto& [chunk, held] : model) {
      if (std::find(held.tokens.begin(), held.tokens.end(), word) != held.tokens.end()) {
        expected.insert(chunk);
      }
    }
    const CoreSearchResults found = expect_ok(query_lexical_text(engine, "docs", word, 50, nullptr));
    std::set<std::string> got;
    out << word << ":";
    for (const CoreSearchHit& hit : found.hits) {
      got.insert(hit.chunk_id);
      EXPECT_EQ(hit.document_id, model.count(hit.chunk_id) ? model.at(hit.chunk_id).document_id : "?");
      out << " " << hit.chunk_id << "=" << hit.score;
    }
    out << "\n";
    EXPECT_EQ(got, expected) << word;
  }
  std::set<std::string> all;
  for (const auto& [chunk, held] : model) all.insert(chunk);
  for (const auto& probe : probes) {
    const CoreSearchResults found = expect_ok(query_vector(engine, "docs", probe, 50, nullptr));
    std::set<std::string> got;
    for (const CoreSearchHit& hit : found.hits) got.insert(hit.chunk_id);
    EXPECT_EQ(got, all);
    for (const auto& [chunk, held] : model) {
      if (held.embedding == probe) {
        EXPECT_EQ(found.hits.at(0).chunk_id, chunk);
      }
    }
    out << "probe " << (found.hits.empty() ? "" : found.hits[0].chunk_id) << "\n";
  }
  return out.str();
}

TEST(ReplayRemovedChunks, ARecordWithoutDocumentsDropsAnotherDocumentsChunkWhole) {
  ScratchDir dir("replay-removed-chunk");
  const fs::path store = dir.path() / "store";
  std::mt19937 rng(24);
  std::string victim;
  std::vector<std::vector<float>> probes;
  ChunkModel model;
  std::uint64_t committed = 0;
  {
    CoreEngine writer = expect_ok(CoreEngine::open(open_options(store, "wal")));
    expect_ok(writer.create_index_with_options(create_options("docs")));
    ingest_texts(writer,
                 {CoreDocument{"a", "alpha apple. kilo kiwi. lima lemon.", {}},
                  CoreDocument{"b", "bravo berry. alpha plum.", {}}},
                 rng);
    expect_ok(writer.persist());
    const VectorOnlyIndex& index = writer.indexes.at("docs");
    ASSERT_EQ(index.documents.at("a").chunks.size(), 3u);
    model = model_of(index);
    victim = index.documents.at("a").chunks[1].chunk_id;  // "kilo kiwi."
    ASSERT_EQ(model.at(victim).tokens, (std::vector<std::string>{"kilo", "kiwi"}));
    for (const auto& [chunk, held] : model) probes.push_back(held.embedding);
    committed = index.generation;
    writer.discard();
  }
  // Logged by another writer: no documents, one chunk of "a" removed.
  const json::Value payload =
      json::parse(R"({"documents":[],"removed_chunk_ids":[")" + victim + R"("]})").value();
  expect_ok(wal::append_record(wal::wal_path(store, "docs"), committed + 1,
                               std::string(kApplyEmbeddedDocuments), payload, false));
  model.erase(victim);

  std::string replayed;
  {
    // The open replays the record and commits it as a delta.
    CoreEngine writer = expect_ok(CoreEngine::open(open_options(store, "wal")));
    const VectorOnlyIndex& index = writer.indexes.at("docs");
    EXPECT_EQ(index.generation, committed + 1);
    EXPECT_FALSE(index.chunk_documents.contains(victim));
    EXPECT_FALSE(fs::exists(wal::wal_path(store, "docs")));
    replayed = answers(writer, model, probes);
    writer.discard();
  }
  {
    CoreEngine reopened = expect_ok(CoreEngine::open(open_options(store, "wal")));
    EXPECT_EQ(reopened.indexes.at("docs").documents.at("a").chunks.size(), 2u);
    EXPECT_EQ(answers(reopened, model, probes), replayed);
    // A later write and its delta commit.
    ingest_texts(reopened, {CoreDocument{"c", "mike melon.", {}}}, rng);
    expect_ok(reopened.persist());
    reopened.discard();
  }
  CoreEngine last = expect_ok(CoreEngine::open(open_options(store, "wal")));
  ChunkModel with_c = model;
  for (const auto& [chunk, held] : model_of(last.indexes.at("docs"))) {
    if (held.document_id == "c") with_c.emplace(chunk, held);
  }
  ASSERT_EQ(with_c.size(), model.size() + 1);
  answers(last, with_c, probes);
}

TEST(ReplayRemovedChunks, GenerationMovesOnlyWhenTheRecordRemovesSomething) {
  // A store, so that the record of changes a commit reads is kept.
  ScratchDir dir("replay-removed");
  CoreEngine engine = expect_ok(CoreEngine::open(open_options(dir.path(), "wal")));
  expect_ok(engine.create_index_with_options(create_options("docs")));
  const std::vector<CoreVectorDocument> batch{vector_doc("v", axis(0), {}, "victor vane")};
  expect_ok(engine.upsert_vectors("docs", batch));
  VectorOnlyIndex& index = engine.indexes.at("docs");
  index.mark_committed();
  struct Case {
    const char* payload;
    std::uint64_t generation_step;
  };
  const Case cases[] = {
      {R"({"documents":[]})", 0},
      {R"({"documents":[],"removed_chunk_ids":[7]})", 0},
      {R"({"documents":[],"removed_chunk_ids":["nobody"]})", 1},
      {R"({"documents":[],"removed_chunk_ids":["v"]})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::uint64_t before = index.generation;
    const bool changes = std::string_view(c.payload).find("\"v\"") != std::string_view::npos;
    expect_ok(engine.apply_native_wal_record(
        "docs", wal::WalRecord{std::nullopt, std::string(kApplyEmbeddedDocuments),
                               json::parse(c.payload).value()}));
    EXPECT_EQ(index.generation, before + c.generation_step);
    EXPECT_EQ(index.changed_documents.contains("v"), changes);
  }
  // The vector document lost its one chunk, its token list and its unit.
  const DocumentRecord& v = index.documents.at("v");
  EXPECT_TRUE(v.chunks.empty());
  EXPECT_TRUE(v.chunk_tokens.empty());
  EXPECT_EQ(index.bm25.unit_count(), 0u);
  EXPECT_TRUE(index.lexical_removals.contains("v"));
  EXPECT_FALSE(index.chunk_documents.contains("v"));
  EXPECT_FALSE(expect_ok(index.spindrel_index())->stable_ids_by_chunk().contains("v"));
}

// ---- external segment fold ----

std::string upsert_segment(int records) {
  std::vector<wal::WalRecord> out;
  for (int i = 0; i < records; ++i) {
    VectorDocumentChange change;
    change.document_id = "s" + std::to_string(i);
    change.vector = axis(i);
    UpsertVectors upsert;
    upsert.documents.push_back(change);
    out.push_back(wal::WalRecord{std::nullopt, std::string(kUpsertVectors),
                                 encode_payload(Mutation(upsert))});
  }
  return wal::encode_wal_segment(out).value();
}

TEST(FoldSegment, StampsAboveTheAppliedLsnAndRefusesWhatCannotFold) {
  ScratchDir dir("fold");
  const fs::path store = dir.path() / "store";
  CoreEngine engine = expect_ok(CoreEngine::open(open_options(store, "generation")));
  expect_ok(engine.create_index_with_options(create_options("docs")));
  engine.indexes.at("docs").applied_lsn = 10;
  const std::string three = upsert_segment(3);

  EXPECT_EQ(expect_ok(engine.fold_wal_segment("docs", three, 11)), 3u);
  EXPECT_EQ(engine.indexes.at("docs").applied_lsn, 13u);
  EXPECT_GE(engine.indexes.at("docs").generation, 13u);
  EXPECT_EQ(expect_ok(engine.fold_wal_segment("docs", three, 11)), 0u);
  EXPECT_EQ(expect_ok(engine.fold_wal_segment("docs", three, 12)), 1u);
  EXPECT_EQ(engine.indexes.at("docs").applied_lsn, 14u);

  struct Case {
    std::string segment;
    std::uint64_t first_lsn;
    const char* message;
  };
  const Case cases[] = {
      {upsert_segment(2), ~std::uint64_t{0}, "LSN stamping would overflow u64"},
      {upsert_segment(1), 0, "first_lsn must be at least 1"},
  };
  for (const Case& c : cases) {
    const std::uint64_t generation = engine.indexes.at("docs").generation;
    EXPECT_EQ(expect_error(engine.fold_wal_segment("docs", c.segment, c.first_lsn)).message,
              c.message);
    EXPECT_EQ(engine.indexes.at("docs").generation, generation);
  }
  EXPECT_EQ(expect_error(engine.fold_wal_segment("other", three, 100)).message,
            "index not found");

  CoreEngine wal_mode = expect_ok(CoreEngine::open(open_options(dir.path() / "w", "wal")));
  expect_ok(wal_mode.create_index_with_options(create_options("docs")));
  EXPECT_NE(expect_error(wal_mode.fold_wal_segment("docs", three, 1)).message.find(
                "requires generation commit mode"),
            std::string::npos);
  CoreEngine memory;
  EXPECT_NE(expect_error(memory.fold_wal_segment("docs", three, 1)).message.find("in-memory"),
            std::string::npos);
}

// A writer logs a vector document and a text document with their texts and
// tokens, and dies. Whatever the switches of the handle that recovers the
// log, the acknowledged texts and tokens are committed as logged, and a
// handle that stores and indexes text finds them after.
TEST(ReplaySwitches, ARecoveryUnderOtherSwitchesKeepsWhatWasAcknowledged) {
  for_each_text_switch_pair("replay-switches", [](const fs::path& store, bool store_text,
                                                  bool index_text) {
    std::mt19937 rng(7);
    {
      CoreEngine writer = writer_with_logged_docs(store, 1);  // "d0", "text 0"
      CoreDocument doc;
      doc.document_id = "t";
      doc.text = "quick brown fox";
      ingest_texts(writer, {doc}, rng);
      writer.discard();  // dies with both writes only in the log
    }
    expect_ok(
        expect_ok(CoreEngine::open(open_options(store, "wal", store_text, index_text))).close());
    CoreEngine reader = expect_ok(CoreEngine::open(open_options(store, "wal")));
    const auto& documents = reader.indexes.at("docs").documents;
    EXPECT_EQ(documents.at("d0").text, std::optional<std::string>("text 0"));
    EXPECT_EQ(documents.at("d0").chunk_tokens, (TokenLists{{"text", "0"}}));
    EXPECT_EQ(documents.at("t").text, std::optional<std::string>("quick brown fox"));
    EXPECT_EQ(documents.at("t").chunk_tokens, (TokenLists{{"quick", "brown"}, {"fox"}}));
  });
}

// ---- refresh ----

TEST(Refresh, ReaderFollowsAppendsAndCommitsAndKeepsItsIndexesOnAFailedReload) {
  ScratchDir dir("refresh");
  const fs::path store = dir.path() / "store";
  CoreEngine writer = writer_with_logged_docs(store, 1);
  CoreEngine reader = expect_ok(CoreEngine::open_readonly(store, open_options(store, "wal")));
  expect_ok(reader.set_session_overrides("docs", 3, std::nullopt));
  EXPECT_TRUE(reader.indexes.at("docs").documents.empty());

  expect_ok(reader.refresh());  // the first refresh always reloads: the logged write shows
  EXPECT_TRUE(reader.indexes.at("docs").documents.contains("d0"));
  EXPECT_EQ(reader.indexes.at("docs").applied_lsn, committed_generation(store) + 1);
  EXPECT_EQ(reader.indexes.at("docs").session_nprobe, std::optional<std::uint64_t>(3));

  const std::vector<CoreVectorDocument> more{vector_doc("d1", axis(1)), vector_doc("d2", axis(2))};
  expect_ok(writer.upsert_vectors("docs", more));
  expect_ok(reader.refresh());
  EXPECT_EQ(reader.indexes.at("docs").documents.size(), 3u);

  expect_ok(writer.persist());  // the commit removes the log
  expect_ok(reader.refresh());
  EXPECT_EQ(reader.indexes.at("docs").documents.size(), 3u);

  // A damaged commit appears: the refresh fails and the reader keeps answering.
  const fs::path manifest = store / "docs.commit.json";
  const fs::path saved = dir.path() / "saved.commit.json";
  fs::copy_file(manifest, saved);
  const std::vector<CoreVectorDocument> late{vector_doc("d3", axis(3))};
  expect_ok(writer.upsert_vectors("docs", late));
  {
    std::string text;
    std::ifstream(manifest) >> std::noskipws >> text;
    std::ifstream in(manifest);
    text.assign(std::istreambuf_iterator<char>(in), {});
    text[text.find("\"body\"") + 10] ^= 1;
    std::ofstream(manifest, std::ios::trunc) << text;
  }
  EXPECT_FALSE(reader.refresh().has_value());
  EXPECT_EQ(reader.indexes.at("docs").documents.size(), 3u);
  EXPECT_EQ(reader.indexes.at("docs").session_nprobe, std::optional<std::uint64_t>(3));

  // A reload that throws (memory running out) keeps them as well.
  fs::copy_file(saved, manifest, fs::copy_options::overwrite_existing);
  reader.refresh_pass_hook_for_testing = [] { throw std::bad_alloc(); };
  EXPECT_THROW((void)reader.refresh(), std::bad_alloc);
  reader.refresh_pass_hook_for_testing = nullptr;
  ASSERT_TRUE(reader.indexes.contains("docs"));
  EXPECT_EQ(reader.indexes.at("docs").documents.size(), 3u);
  EXPECT_EQ(reader.indexes.at("docs").session_nprobe, std::optional<std::uint64_t>(3));

  fs::copy_file(saved, manifest, fs::copy_options::overwrite_existing);
  expect_ok(reader.refresh());
  EXPECT_EQ(reader.indexes.at("docs").documents.size(), 4u);
  // Nothing changed since: a refresh that reloads nothing keeps the handle.
  reader.indexes.at("docs").session_oversample = 7.0f;
  expect_ok(reader.refresh());
  EXPECT_EQ(reader.indexes.at("docs").session_oversample, std::optional<float>(7.0f));
}

// A commit lands in every reload pass, between the pass's read of the logs
// and its load of the commits, and a write is logged after it: a store that
// takes longer to load than a checkpointer's interval sees this at every
// refresh. Each pass still reads a state the store held: what its log read
// lacks, the commit it loads has folded. The handle takes the last pass,
// which holds every write made before the refresh (it used to pair each
// commit with a later log, keep its old state and report success). A record
// without a stamp cannot show that it follows its commit: the handle keeps
// what it held, and the refresh says so. Either way the next quiet refresh
// catches up.
TEST(Refresh, CommitsUnderEveryPassLeaveTheLastPassOrAnError) {
  enum class After { kLogged, kUnstamped, kNothing };
  for (const After after : {After::kLogged, After::kUnstamped, After::kNothing}) {
    SCOPED_TRACE(static_cast<int>(after));
    ScratchDir dir("refresh-churn");
    const fs::path store = dir.path() / "store";
    CoreEngine writer = writer_with_logged_docs(store, 1);
    expect_ok(writer.persist());
    CoreEngine reader = expect_ok(CoreEngine::open_readonly(store, open_options(store, "wal")));
    ASSERT_EQ(reader.indexes.at("docs").documents.size(), 1u);

    const std::vector<CoreVectorDocument> trigger{vector_doc("trigger", axis(3))};
    expect_ok(writer.upsert_vectors("docs", trigger));
    int passes = 0;
    reader.refresh_pass_hook_for_testing = [&] {
      const std::string n = std::to_string(passes++);
      const std::vector<CoreVectorDocument> folded{vector_doc("folded" + n, axis(1))};
      const std::vector<CoreVectorDocument> logged{vector_doc("logged" + n, axis(2))};
      expect_ok(writer.upsert_vectors("docs", folded));
      expect_ok(writer.persist());
      if (after == After::kLogged) expect_ok(writer.upsert_vectors("docs", logged));
      if (after == After::kUnstamped) {
        // As an older writer logged, behind this one's back.
        const Mutation write(
            UpsertVectors{{VectorDocumentChange{"raw" + n, axis(2), {}, {}, {}, {}}}});
        const fs::path log = storage::wal::wal_path(store, "docs");
        const std::string head = fs::exists(log) ? "" : storage::wal::header_bytes();
        std::ofstream(log, std::ios::binary | std::ios::app)
            << head
            << expect_ok(storage::wal::encode_frame(operation_name(write), encode_payload(write),
                                                    std::nullopt));
      }
    };
    const CoreResult<void> refreshed = reader.refresh();
    EXPECT_EQ(passes, 8);
    std::set<std::string> held;
    for (const auto& [id, doc] : reader.indexes.at("docs").documents) held.insert(id);
    std::set<std::string> expected{"d0"};
    if (after == After::kUnstamped) {
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error().code, CoreErrorCode::Internal);
      EXPECT_NE(refreshed.error().message.find("refresh did not catch up"), std::string::npos);
    } else {
      ASSERT_TRUE(refreshed) << refreshed.error().to_string();
      // The eighth pass loaded the eighth commit; the write logged after it
      // came after that pass read the log.
      expected.insert("trigger");
      for (int i = 0; i < 8; ++i) expected.insert("folded" + std::to_string(i));
      for (int i = 0; after == After::kLogged && i < 7; ++i) {
        expected.insert("logged" + std::to_string(i));
      }
    }
    EXPECT_EQ(held, expected);

    reader.refresh_pass_hook_for_testing = nullptr;
    expect_ok(reader.refresh());
    // Each commit removed the log, and with it an earlier unstamped record.
    const std::size_t logged = after == After::kLogged ? 8 : after == After::kUnstamped ? 1 : 0;
    EXPECT_EQ(reader.indexes.at("docs").documents.size(), 2u + 8u + logged);
  }
}

// A commit under a pass empties the log and logs a write on a document only
// the new commit holds. The pass read the log before the commit, so it
// replays nothing of the new log onto the new commit; the next pass, with
// no commit under it, reads both. When such commits land under every pass,
// the handle takes the last pass's commit.
TEST(Refresh, ALogOfALaterCommitIsReadWithThatCommit) {
  for (const bool every_pass : {false, true}) {
    SCOPED_TRACE(every_pass);
    ScratchDir dir("refresh-later-log");
    const fs::path store = dir.path() / "store";
    CoreEngine writer = writer_with_logged_docs(store, 1);
    expect_ok(writer.persist());
    CoreEngine reader = expect_ok(CoreEngine::open_readonly(store, open_options(store, "wal")));
    const std::vector<CoreVectorDocument> trigger{vector_doc("trigger", axis(3))};
    expect_ok(writer.upsert_vectors("docs", trigger));
    int passes = 0;
    reader.refresh_pass_hook_for_testing = [&] {
      if (passes++ > 0 && !every_pass) return;
      const std::string id = "fresh" + std::to_string(passes);
      expect_ok(writer.upsert_vectors("docs", std::vector{vector_doc(id, axis(1))}));
      expect_ok(writer.persist());
      expect_ok(writer.update_document_payload("docs", id, Metadata{{"k", "v"}},
                                               TextChange::unchanged()));
    };
    expect_ok(reader.refresh());
    const VectorOnlyIndex& index = reader.indexes.at("docs");
    if (every_pass) {
      EXPECT_EQ(passes, 8);
      // d0, the trigger and the eight fresh documents; the last one's
      // update was logged after its pass read the log.
      EXPECT_EQ(index.documents.size(), 10u);
      EXPECT_EQ(index.documents.at("fresh7").metadata, (Metadata{{"k", "v"}}));
      EXPECT_TRUE(index.documents.at("fresh8").metadata.empty());
      continue;
    }
    EXPECT_EQ(index.documents.size(), 3u);
    ASSERT_TRUE(index.documents.contains("fresh1"));
    EXPECT_EQ(index.documents.at("fresh1").metadata, (Metadata{{"k", "v"}}));
  }
}

// A writer of a new store whose index "docs" rescores in float32.
CoreEngine writer_of_rescored_index(const fs::path& store) {
  CoreEngine writer = expect_ok(CoreEngine::open(open_options(store)));
  CoreIndexCreateOptions options = create_options("docs");
  options.rescore = CoreRescoreOptions{"original", "float32", std::nullopt};
  expect_ok(writer.create_index_with_options(options));
  return writer;
}

// Upserts d<first> to d<first + 3>, on the axes from `first_axis`, and
// commits them (as a base when `compact`).
void commit_four(CoreEngine& writer, int first, int first_axis, bool compact) {
  std::vector<CoreVectorDocument> batch;
  for (int i = 0; i < 4; ++i) {
    batch.push_back(vector_doc("d" + std::to_string(first + i), axis(first_axis + i)));
  }
  expect_ok(writer.upsert_vectors("docs", batch));
  if (compact) expect_ok(writer.compact("docs"));
  expect_ok(writer.persist());
}

// A read-only open or refresh takes no lock. A writer that commits bases
// and folds its full-precision store while the load reads collects files of
// the commit the load chose: the load read them as damage (a missing base,
// rescoring dropped). It reads again; a load that found its files whole
// stands.
TEST(ReadOnlyLoad, ReadsAgainWhenCommitsCollectTheFilesItChose) {
  for (const bool refresh : {false, true}) {
    for (std::uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(refresh ? "refresh, step " : "open, step ") + std::to_string(nth));
      ScratchDir dir("readonly-load-race");
      const fs::path store = dir.path() / "store";
      CoreEngine writer = writer_of_rescored_index(store);
      int next = 0;
      auto commit_more = [&] {
        commit_four(writer, next, next, /*compact=*/true);
        next += 4;
      };
      commit_more();
      std::optional<CoreEngine> reader;
      if (refresh) {
        reader.emplace(expect_ok(CoreEngine::open_readonly(store, open_options(store))));
        commit_more();
      }
      const std::uint64_t first = writer.indexes.at("docs").generation;
      const std::size_t first_count = next;
      bool raced = false;
      const auto plan = base::file::FaultPlan::run_before_open(nth, [&] {
        raced = true;
        for (int round = 0; round < 5; ++round) commit_more();
      });
      {
        base::file::FaultInjector racing(plan);
        if (refresh) {
          expect_ok(reader->refresh());
        } else {
          reader.emplace(expect_ok(CoreEngine::open_readonly(store, open_options(store))));
        }
      }
      // Every file the load reads has had its turn to vanish.
      if (!raced) break;
      // The commit the load started from whole, or the last one.
      const VectorOnlyIndex& index = reader->indexes.at("docs");
      const bool last = index.generation == writer.indexes.at("docs").generation;
      EXPECT_TRUE(last || index.generation == first) << index.generation;
      EXPECT_EQ(index.documents.size(), last ? static_cast<std::size_t>(next) : first_count);
      EXPECT_FALSE(index.rescore_disabled);
    }
  }
}

// When commits land under every pass, the last pass may find the full
// precision rows of its commit collected. Taking it would leave a handle
// ranking by quantized scores alone, a state the store never held: the open
// and the refresh say they did not catch up instead, and a refresh keeps
// the handle as it was.
TEST(ReadOnlyLoad, CommitsCollectingTheRowsUnderEveryPassAreReportedNotTaken) {
  for (const bool refresh : {false, true}) {
    SCOPED_TRACE(refresh ? "refresh" : "open");
    ScratchDir dir("readonly-load-churn");
    const fs::path store = dir.path() / "store";
    CoreEngine writer = writer_of_rescored_index(store);
    // Each commit rewrites every document: it folds the full precision
    // store and collects the epochs before the last.
    int round = 0;
    auto commit_again = [&] { commit_four(writer, 0, round++, /*compact=*/false); };
    commit_again();
    std::optional<CoreEngine> reader;
    if (refresh) {
      reader.emplace(expect_ok(CoreEngine::open_readonly(store, open_options(store))));
      commit_again();
    }
    const int before = round;
    const std::uint64_t held = reader ? reader->indexes.at("docs").generation : 0;
    // Two commits before each open of a full precision file, after the load
    // read the commit that names it.
    base::file::FaultPlan plan = base::file::FaultPlan::run_before_open(0, nullptr);
    plan.sticky = true;
    plan.only_opening = [](const fs::path& path) {
      const std::string name = path.filename().string();
      return name.starts_with("vf") && name.ends_with(".spvf");
    };
    bool committing = false;
    plan.before_nth = [&] {
      if (committing) return;
      committing = true;
      commit_again();
      commit_again();
      committing = false;
    };
    CoreResult<void> loaded;
    {
      base::file::FaultInjector racing(plan);
      if (refresh) {
        loaded = reader->refresh();
      } else if (auto opened = CoreEngine::open_readonly(store, open_options(store))) {
        reader.emplace(std::move(*opened));
      } else {
        loaded = base::fail(opened.error());
      }
    }
    EXPECT_EQ(round - before, 16);  // in each of the eight passes
    if (loaded) {
      EXPECT_FALSE(reader->indexes.at("docs").rescore_disabled);
    } else {
      EXPECT_EQ(loaded.error().code, CoreErrorCode::Internal) << loaded.error().to_string();
      EXPECT_NE(loaded.error().message.find("did not catch up"), std::string::npos)
          << loaded.error().to_string();
    }
    if (refresh && !loaded) {
      // The handle as it was: the first commit, rescored.
      EXPECT_FALSE(reader->indexes.at("docs").rescore_disabled);
      EXPECT_EQ(reader->indexes.at("docs").generation, held);
    }
  }
}

TEST(Refresh, FloorIsTheRebuiltGenerationForTheWholeTail) {
  // Records stamped 2..4 beside a commit at generation 1: each applied write
  // raises the generation, which must not make the next record look old.
  ScratchDir dir("refresh-floor");
  const fs::path store = dir.path() / "store";
  CoreEngine writer = writer_with_committed_doc(store, "a");
  for (int i = 0; i < 3; ++i) {
    const std::vector<CoreVectorDocument> batch{vector_doc("b" + std::to_string(i), axis(i))};
    expect_ok(writer.upsert_vectors("docs", batch));
  }
  CoreEngine reader = expect_ok(CoreEngine::open_readonly(store, open_options(store, "wal")));
  expect_ok(reader.refresh());
  EXPECT_EQ(reader.indexes.at("docs").documents.size(), 4u);
}

// A persist writes its commit, then removes the log. A refresh between the
// two re-applies the log's last record, the commit's own: an update, which
// raises the generation of any write, must leave the reader at the commit's
// generation, not one above it to fall back to once the log is gone.
TEST(Refresh, TheCommitsOwnLastRecordLeftInItsLogKeepsTheGeneration) {
  ScratchDir dir("refresh-window");
  const fs::path store = dir.path() / "store";
  CoreEngine writer = writer_with_logged_docs(store, 1);
  expect_ok(writer.persist());
  expect_ok(writer.update_document_payload("docs", "d0", Metadata{{"n", "changed"}},
                                           TextChange::unchanged()));
  const fs::path log = store / "docs.wal";
  const fs::path kept = dir.path() / "kept.wal";
  fs::copy_file(log, kept);
  expect_ok(writer.persist());
  const std::uint64_t generation = committed_generation(store);
  ASSERT_FALSE(fs::exists(log));
  fs::copy_file(kept, log);  // the moment between the commit and the log's removal

  CoreEngine reader = expect_ok(CoreEngine::open_readonly(store, open_options(store, "wal")));
  expect_ok(reader.refresh());
  const VectorOnlyIndex& seen = reader.indexes.at("docs");
  EXPECT_EQ(seen.generation, generation);
  EXPECT_EQ(seen.applied_lsn, generation);
  EXPECT_EQ(seen.documents.at("d0").metadata, (Metadata{{"n", "changed"}}));
  fs::remove(log);
  expect_ok(reader.refresh());
  EXPECT_EQ(reader.indexes.at("docs").generation, generation);

  // A writable open in that window folds the record into a commit of its own.
  writer = CoreEngine();
  fs::copy_file(kept, log);
  CoreEngine reopened = expect_ok(CoreEngine::open(open_options(store, "wal")));
  EXPECT_EQ(committed_generation(store), generation + 1);
  EXPECT_EQ(reopened.indexes.at("docs").documents.at("d0").metadata,
            (Metadata{{"n", "changed"}}));
}

// A log path that is not a regular file reads as no records, in a refresh
// as in a load.
TEST(Refresh, ALogPathThatIsNotAFileReadsAsNoRecords) {
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"directory", [](const fs::path& path) { fs::create_directory(path); }},
      {"fifo", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"link to itself", [](const fs::path& path) { fs::create_symlink(path.filename(), path); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    ScratchDir dir("refresh-odd-log");
    const fs::path store = dir.path() / "store";
    writer_with_committed_doc(store, "d0");
    make(wal::wal_path(store, "docs"));
    CoreEngine reader = expect_ok(CoreEngine::open_readonly(store, open_options(store, "wal")));
    expect_ok(reader.refresh());
    EXPECT_EQ(reader.indexes.at("docs").documents.size(), 1u);
  }
}

// A log can go and grow back to the size a reader last saw under the same
// commit: a forced pull of the commit the store holds removes it, and a
// writer's open cuts a torn frame that held no record. A writer's records
// move no counter. The reader must still read the new log.
TEST(Refresh, ALogGrownBackToItsSizeUnderTheSameCommitIsReadAgain) {
  // Logs `id` alone and dies without a commit.
  const auto log_alone = [](const fs::path& store, const std::string& id, std::size_t pad) {
    CoreEngine writer = expect_ok(CoreEngine::open(open_options(store, "wal")));
    const std::vector<CoreVectorDocument> batch{
        vector_doc(id, axis(1), {{"pad", std::string(pad, 'x')}})};
    expect_ok(writer.upsert_vectors("docs", batch));
    writer.discard();
  };
  struct Case {
    const char* name;
    // Leaves a log the reader reads as holding `seen`; then makes room for
    // a log of `size` bytes under the same commit.
    const char* seen;
    std::function<void(const fs::path& store, std::uintmax_t size)> before, after;
  };
  const Case cases[] = {
      {"removed", "a",
       [&](const fs::path& store, std::uintmax_t) { log_alone(store, "a", 1); },
       [](const fs::path& store, std::uintmax_t) { fs::remove(wal::wal_path(store, "docs")); }},
      {"torn frame cut", "",
       [&](const fs::path& store, std::uintmax_t size) {
         log_alone(store, "a", 4096);
         fs::resize_file(wal::wal_path(store, "docs"), size);
       },
       [](const fs::path&, std::uintmax_t) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("refresh-regrown-log");
    const fs::path sized = dir.path() / "sized";
    writer_with_committed_doc(sized, "d0");
    log_alone(sized, "b", 1);
    const std::uintmax_t size = fs::file_size(wal::wal_path(sized, "docs"));

    const fs::path store = dir.path() / "store";
    writer_with_committed_doc(store, "d0");
    c.before(store, size);
    ASSERT_EQ(fs::file_size(wal::wal_path(store, "docs")), size);
    CoreEngine reader = expect_ok(CoreEngine::open_readonly(store, open_options(store, "wal")));
    expect_ok(reader.refresh());
    EXPECT_EQ(reader.indexes.at("docs").documents.contains("a"), *c.seen != '\0');

    // A log rewritten within one tick of the file clock would keep its times.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.after(store, size);
    log_alone(store, "b", 1);
    ASSERT_EQ(fs::file_size(wal::wal_path(store, "docs")), size);
    expect_ok(reader.refresh());
    EXPECT_TRUE(reader.indexes.at("docs").documents.contains("b"));
    EXPECT_FALSE(reader.indexes.at("docs").documents.contains("a"));
  }
}

TEST(Refresh, WritableAndInMemoryHandlesAreLeftAlone) {
  ScratchDir dir("refresh-writable");
  CoreEngine writer = writer_with_logged_docs(dir.path() / "store", 1);
  expect_ok(writer.refresh());
  EXPECT_EQ(writer.indexes.at("docs").documents.size(), 1u);
  CoreEngine memory;
  expect_ok(memory.refresh());
}

// ---- killed writers ----

constexpr int kPool = 24;

struct StepWrite {
  int kind;  // 0 delete, 1 payload update, else upsert
  std::string id;
  std::string value;
  std::vector<float> vector;
};

StepWrite step_write(std::uint32_t seed, std::uint64_t i) {
  std::mt19937 rng(seed * 7919u + static_cast<std::uint32_t>(i));
  StepWrite w;
  w.id = "d" + std::to_string(rng() % kPool);
  w.value = std::to_string(i);
  w.kind = static_cast<int>(rng() % 4);
  w.vector = axis(rng() % 8, 8, 1.0f + static_cast<float>(i % 5));
  return w;
}

// Document id to its "v" metadata after steps 1..n.
std::map<std::string, std::string> model_after(std::uint32_t seed, std::uint64_t n) {
  std::map<std::string, std::string> model;
  for (std::uint64_t i = 1; i <= n; ++i) {
    const StepWrite w = step_write(seed, i);
    if (w.kind == 0) {
      model.erase(w.id);
    } else if (w.kind != 1 || model.contains(w.id)) {
      model[w.id] = w.value;
    }
  }
  return model;
}

// Child: steps from `from` on, appending each step number to "acks" once
// its write returned; persists now and then. With `kill_at`, the child kills
// itself the moment the write of that step returns.
[[noreturn]] void writer_loop(const fs::path& store, const fs::path& acks, std::uint32_t seed,
                              std::uint64_t from, bool fsync,
                              std::optional<std::uint64_t> kill_at = std::nullopt) {
  CoreOpenOptions options = open_options(store, "wal");
  if (fsync) options.durability = "fsync";
  auto opened = CoreEngine::open(options);
  if (!opened) ::_exit(10);
  CoreEngine engine = std::move(opened).value();
  if (!engine.indexes.contains("docs")) {
    if (!engine.create_index_with_options(create_options("docs")) || !engine.persist()) ::_exit(11);
  }
  const int ack = ::open(acks.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  for (std::uint64_t i = from; i < from + 2000; ++i) {
    const StepWrite w = step_write(seed, i);
    bool ok = true;
    if (w.kind == 0) {
      const std::vector<std::string> ids{w.id};
      ok = engine.delete_documents("docs", ids).has_value();
    } else if (w.kind == 1) {
      if (engine.indexes.at("docs").documents.contains(w.id)) {
        ok = engine.update_document_payload("docs", w.id, Metadata{{"v", w.value}},
                                            TextChange::unchanged())
                 .has_value();
      }
    } else {
      const std::vector<CoreVectorDocument> batch{vector_doc(w.id, w.vector, {{"v", w.value}})};
      ok = engine.upsert_vectors("docs", batch).has_value();
    }
    if (!ok) ::_exit(12);
    if (kill_at == i) ::kill(::getpid(), SIGKILL);
    if (i % 97 == 0 && !engine.persist()) ::_exit(13);
    const std::string line = std::to_string(i) + "\n";
    if (::write(ack, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(14);
  }
  ::_exit(0);
}

// Child: a fresh process opens (and so replays) the store and reports which
// of the step counts low..high it holds (index, 100 for none).
int verify_in_child(const fs::path& store, std::uint32_t seed, std::uint64_t low,
                    std::uint64_t high) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto opened = CoreEngine::open(open_options(store, "wal"));
    if (!opened) ::_exit(101);
    std::map<std::string, std::string> held;
    for (const auto& [id, doc] : opened->indexes.at("docs").documents) {
      held[id] = doc.metadata.count("v") ? doc.metadata.at("v") : "?";
    }
    for (std::uint64_t k = low; k <= high; ++k) {
      if (held == model_after(seed, k)) ::_exit(static_cast<int>(k - low));
    }
    ::_exit(100);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

// Rounds of a writer killed at a random time; with `self_kill`, every other
// round the writer is killed right as a write returns instead, and the
// store must then hold exactly that write.
void kill_loop(bool fsync, std::uint32_t seed, bool self_kill) {
  ScratchDir dir(fsync ? "replay-kill-fsync" : "replay-kill");
  const fs::path store = dir.path() / "store";
  const fs::path acks = dir.path() / "acks";
  std::mt19937 rng(seed);
  std::uint64_t held = 0;
  int exact_rounds = 0;
  for (int round = 0; round < (self_kill ? 16 : 10); ++round) {
    fs::remove(acks);
    std::optional<std::uint64_t> kill_at;
    if (self_kill && round % 2 == 1) kill_at = held + 1 + rng() % 60;
    const pid_t pid = ::fork();
    if (pid == 0) writer_loop(store, acks, seed, held + 1, fsync, kill_at);
    if (!kill_at) {
      // Odd rounds kill at any moment, the open's replay included; even
      // rounds only once the writer has made progress, so the loop tests
      // something on a loaded machine too.
      if (round % 2 == 0) wait_for_acks(acks, pid, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "writer failed with " << WEXITSTATUS(status);
    if (!fs::exists(store / "docs.commit.json")) continue;
    if (kill_at) {
      ASSERT_TRUE(WIFSIGNALED(status));
      ASSERT_EQ(verify_in_child(store, seed, *kill_at, *kill_at), 0)
          << "round " << round << ": the write of step " << *kill_at << " was lost";
      held = *kill_at;
      ++exact_rounds;
      continue;
    }
    const std::uint64_t acked = last_ack(acks, held);
    // The kill may have come after the record of the next step was logged.
    const int found = verify_in_child(store, seed, acked, acked + 1);
    ASSERT_LT(found, 2) << "round " << round << ": the store holds neither step " << acked
                        << " nor " << acked + 1 << " (status " << found << ")";
    held = acked + static_cast<std::uint64_t>(found);
  }
  EXPECT_GT(held, 20u) << "the writers made too little progress to test anything";
  if (self_kill) {
    EXPECT_GT(exact_rounds, 4);
  }
}

TEST(ReplayCrash, KilledWalWriterLosesNoAcknowledgedWrite) { kill_loop(false, 20261212, false); }

TEST(ReplayCrash, KilledFsyncWalWriterLosesNoAcknowledgedWrite) {
  kill_loop(true, 424242, true);
}

}  // namespace
}  // namespace mirldb::engine
