// Lexical and hybrid ranking over real text: chunks cut from the text files
// on this machine (plain and gzip-compressed documentation, Python sources),
// 100k chunks of 900 characters by default. Build with
// -DSPINDREL_BUILD_BENCH=ON; run build/.../bench/mirldb/mirldb_text_search_bench.
//
//   MIRLDB_TEXT_BENCH_ROOTS   colon-separated directories to read
//                             (default /usr/share/doc:/usr/lib/python3.11)
//   MIRLDB_TEXT_BENCH_CHUNKS  number of chunks (default 100000)
//
// References measured in the same run: query benchmarks print "x_exhaustive",
// how many times faster they answer than scoring every posting of the query
// terms (BM_LexicalExhaustive's work); the snapshot build and the fusion print
// "x_copy", their rate against copying what they read; the long rewrite
// prints its apply against the first ingest's ("rewrite/ingest").
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/mirldb/reference.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/hybrid.h"
#include "mirldb-core/src/engine/lexical_search.h"
#include "mirldb-core/src/engine/text_ingest.h"
#include "mirldb-core/src/engine/text_query.h"
#include "mirldb-core/src/engine/text_search.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/lexical/bm25.h"
#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/text/chunk.h"

namespace {

using mirldb::bench::median_seconds;
using mirldb::bench::times_faster_than;

namespace fs = std::filesystem;
using mirldb::lexical::Bm25Index;
using mirldb::lexical::Slot;

// Measures ranking, snapshot building, hybrid fusion and document rewrites on text found on this
// machine. corpus() reads the files once, groups their chunks into documents, indexes them and
// draws sample queries from them; the index benchmarks work on that result directly. engine()
// feeds the same documents to an in-memory engine for the engine-level queries. Both are built on
// first use and shared for the rest of the process, so benchmarks fetch them before their timed
// loops, and the one that writes to the shared index's data works on its own copy.
constexpr std::uint64_t kChunkCharacters = 900;
// An upper bound: a file of nine chunks becomes documents of 4, 4 and 1.
constexpr std::size_t kChunksPerDocument = 4;

// A file that cannot be opened yields an empty string on either path, so the caller needs no
// separate error case. For compressed files the loop ends at end of data or at a decoding error,
// and keeps what was decoded up to then.
std::string read_file(const fs::path& path) {
  if (path.extension() == ".gz") {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    std::string text;
    char buffer[1 << 15];
    int read = 0;
    while ((read = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, read);
    gzclose(file);
    return text;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rfind call with position 0 is a prefix test: README.Debian is accepted for its name, while
// old-README is not. Otherwise the last suffix decides, so changelog.Debian.gz counts as .gz.
bool readable_text(const fs::path& path) {
  static const std::vector<std::string> kExtensions = {".gz", ".txt", ".md", ".rst", ".py"};
  const std::string extension = path.extension().string();
  return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end() ||
         path.filename().string().rfind("README", 0) == 0;
}

// Document number d in documents is group "doc<d>" in the index, and its chunk c is unit
// "doc<d>:<c>". BM_QueryAfterWrite rebuilds these names to replace a group, so the numbering must
// stay in step.
struct Corpus {
  std::vector<std::vector<std::string>> documents;  // each a run of chunk texts
  Bm25Index index{1.2, 0.75};
  std::vector<std::string> queries;
  std::vector<Slot> tenth_of_slots;  // a filter admitting about 10% of the chunks
  std::size_t chunks = 0;
};

// The function-local static runs the loader once, on the first call, and later calls return the
// same object. It is handed out as const because all benchmarks share it.
const Corpus& corpus() {
  static const std::unique_ptr<Corpus> loaded = [] {
    auto out = std::make_unique<Corpus>();
    const char* roots_env = std::getenv("MIRLDB_TEXT_BENCH_ROOTS");
    const char* chunks_env = std::getenv("MIRLDB_TEXT_BENCH_CHUNKS");
    const std::string roots = roots_env ? roots_env : "/usr/share/doc:/usr/lib/python3.11";
    const std::size_t wanted = chunks_env ? std::stoul(chunks_env) : 100000;

    std::vector<fs::path> files;
    std::stringstream root_list(roots);
    for (std::string root; std::getline(root_list, root, ':');) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && readable_text(it->path())) files.push_back(it->path());
      }
    }
    // The order of files decides document numbers and which random draws fall on which chunk, so
    // it is sorted rather than left to the file system.
    std::sort(files.begin(), files.end());

    std::mt19937_64 rng(7);
    std::vector<std::string> document_chunks;
    std::size_t document = 0;
    // Turns the pending chunks into one document: indexes them, perhaps draws queries from them,
    // then stores them. With nothing pending it does nothing, which happens at the end of a file
    // whose chunk count is a multiple of four.
    auto flush = [&] {
      if (document_chunks.empty()) return;
      // The counter advances once per stored document, which keeps the group number equal to the
      // position in documents.
      const std::string group = "doc" + std::to_string(document++);
      for (std::size_t c = 0; c < document_chunks.size(); ++c) {
        const auto tokens = mirldb::lexical::tokenize(document_chunks[c]);
        out->index.add_unit(group + ":" + std::to_string(c), tokens, group);
        // About one chunk in 200 gives a query, so 100000 chunks give roughly 500. Chunks under
        // three tokens are ruled out first and use up no random number.
        if (tokens.size() >= 3 && rng() % 200 == 0) {
          // Queries are short spans of real chunks: two to four tokens.
          const std::size_t length = 2 + rng() % 3;
          // Keeps the span inside the chunk. With 10 tokens and length 3 the start is 0 to 7, the
          // last span being tokens 7 to 9; with 3 tokens and length 4 the start can only be 0 and
          // the query is all three tokens.
          const std::size_t start = rng() % (tokens.size() - std::min(length, tokens.size()) + 1);
          std::string query;
          for (std::size_t t = start; t < std::min(start + length, tokens.size()); ++t) {
            query += tokens[t] + " ";
          }
          out->queries.push_back(query);
        }
      }
      // Moved only after indexing, which still reads the texts. A moved-from vector has
      // unspecified contents, so the clear that follows is what makes it ready for the next
      // document.
      out->documents.push_back(std::move(document_chunks));
      document_chunks.clear();
    };
    for (const fs::path& file : files) {
      if (out->chunks >= wanted) break;
      auto cuts = mirldb::text::chunk_text(read_file(file), kChunkCharacters);
      if (!cuts) continue;
      for (std::string& cut : *cuts) {
        if (out->chunks >= wanted) break;
        document_chunks.push_back(std::move(cut));
        ++out->chunks;
        if (document_chunks.size() == kChunksPerDocument) flush();
      }
      // Flushing at the end of each file keeps a document from mixing text of two files.
      flush();
    }
    for (const auto& [slot, id] : out->index.slot_unit_ids()) {
      // Each indexed slot is kept with a chance of one in ten, so the share is about a tenth, not
      // exactly one.
      if (rng() % 10 == 0) out->tenth_of_slots.push_back(slot);
    }
    std::sort(out->tenth_of_slots.begin(), out->tenth_of_slots.end());
    // Keeps the queries drawn first, which come from the files that sort earliest.
    if (out->queries.size() > 512) out->queries.resize(512);
    return out;
  }();
  return *loaded;
}

// Scores every posting of the query's terms: top_k above the unit count, so
// the heap never fills and nothing is pruned.
std::size_t rank_exhaustively(const Corpus& c, const std::string& query) {
  // The terms gathered below are pointers into this snapshot, so the index must not be changed
  // before ranking is done.
  const auto& snapshot = mirldb::engine::serving_snapshot(c.index);
  auto tokens = mirldb::lexical::tokenize(query);
  std::sort(tokens.begin(), tokens.end());
  // A word repeated in the query is looked up once: "the cat the" leaves cat and the.
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  std::vector<const mirldb::lexical::ServingTerm*> terms;
  for (const auto& token : tokens) {
    // Tokens the index does not know have no postings and are left out.
    if (auto it = snapshot.find(token); it != snapshot.end()) terms.push_back(&it->second);
  }
  // With 100000 chunks this asks for 100001 results, more than there are units to return. The null
  // pointer means no filter.
  return mirldb::engine::rank_maxscore(c.index, terms, c.chunks + 1, nullptr).size();
}

// Seconds per query of exhaustive scoring, over every query of the corpus.
double exhaustive_seconds_per_query() {
  // Measured once per process and then reused, so the benchmarks that print x_exhaustive are
  // compared with the same figure.
  static const double seconds = [] {
    const Corpus& c = corpus();
    std::size_t ranked = 0;
    const double all = median_seconds([&] {
      for (const std::string& query : c.queries) ranked += rank_exhaustively(c, query);
    });
    benchmark::DoNotOptimize(ranked);
    // The maximum with 1 avoids dividing by zero when the corpus gave no queries.
    return all / static_cast<double>(std::max<std::size_t>(1, c.queries.size()));
  }();
  return seconds;
}

void BM_BuildServingSnapshot(benchmark::State& state) {
  const Corpus& c = corpus();
  const double copy_s = median_seconds([&] {
    // Copying the whole index is the reference, and since the copy is local, freeing it is
    // included in the time.
    Bm25Index copy(c.index);
    benchmark::DoNotOptimize(copy);
  });
  for (auto _ : state) {
    // Calls build_serving directly instead of serving_snapshot, so each iteration does the full
    // build.
    auto snapshot = mirldb::engine::build_serving(c.index);
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["chunks"] = static_cast<double>(c.chunks);
  state.counters["terms"] = static_cast<double>(c.index.term_postings().size());
  std::size_t postings = 0;
  // Counts term and chunk pairs: a term found in 3 chunks and another found in 5 add up to 8.
  for (const auto& [term, units] : c.index.term_postings()) postings += units.size();
  state.counters["postings"] = static_cast<double>(postings);
  state.counters["x_copy"] = times_faster_than(copy_s);
}
BENCHMARK(BM_BuildServingSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// One document rewritten (its group replaced with the same chunks), then one
// ranked query: the first query after a write brings the snapshot up to date.
void BM_QueryAfterWrite(benchmark::State& state) {
  const Corpus& c = corpus();
  // The library may call this function several times while it settles on an iteration count. The
  // static pointer keeps one copy across those calls, and the writes never reach the shared
  // corpus.
  static Bm25Index* index = new Bm25Index(c.index);  // written to: a copy
  // Builds the first snapshot before timing, so the loop measures bringing it up to date and not
  // creating it.
  mirldb::engine::serving_snapshot(*index);
  std::mt19937_64 rng(13);
  std::size_t q = 0;
  for (auto _ : state) {
    // Choosing the document, tokenizing and assembling the units stay outside the measured time,
    // which covers the group replacement and the query.
    state.PauseTiming();
    const std::size_t d = rng() % c.documents.size();
    std::string group = "doc";
    group += std::to_string(d);
    std::vector<std::vector<std::string>> tokens;
    std::vector<std::string> ids;
    for (std::size_t chunk = 0; chunk < c.documents[d].size(); ++chunk) {
      tokens.push_back(mirldb::lexical::tokenize(c.documents[d][chunk]));
      // The ids match those given out when the corpus was indexed, so the group is replaced by
      // equal contents and the index keeps its size however many iterations run.
      ids.push_back(group + ":" + std::to_string(chunk));
    }
    std::vector<mirldb::lexical::Bm25Unit> units;
    for (std::size_t chunk = 0; chunk < ids.size(); ++chunk) {
      units.push_back({ids[chunk], tokens[chunk]});
    }
    state.ResumeTiming();
    index->replace_group(group, units);
    const auto ranked =
        mirldb::engine::rank_query(*index, c.queries[q++ % c.queries.size()], 10, nullptr);
    benchmark::DoNotOptimize(ranked);
  }
  state.counters["chunks"] = static_cast<double>(c.chunks);
  state.counters["x_exhaustive"] = times_faster_than(exhaustive_seconds_per_query());
}
BENCHMARK(BM_QueryAfterWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// args: top_k, filtered (0/1)
void BM_LexicalTopK(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto top_k = static_cast<std::uint64_t>(state.range(0));
  const bool filtered = state.range(1) != 0;
  mirldb::engine::serving_snapshot(c.index);  // built once, outside the timing
  std::size_t q = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    // Queries are taken in turn and start over at the end, so the time is an average over the
    // query set.
    const auto ranked = mirldb::engine::rank_query(c.index, c.queries[q++ % c.queries.size()],
                                                   top_k, filtered ? &c.tenth_of_slots : nullptr);
    hits += ranked.size();
    benchmark::DoNotOptimize(ranked);
  }
  state.counters["chunks"] = static_cast<double>(c.chunks);
  const auto iterations = std::max<std::int64_t>(1, state.iterations());
  // Shows how full the results are: a filtered query may match fewer chunks than top_k.
  state.counters["hits/query"] = static_cast<double>(hits) / static_cast<double>(iterations);
  state.counters["x_exhaustive"] = times_faster_than(exhaustive_seconds_per_query());
  state.SetItemsProcessed(state.iterations());
}
// The product of the two lists gives six runs, each top_k with and without the filter.
BENCHMARK(BM_LexicalTopK)
    ->ArgsProduct({{10, 50, 250}, {0, 1}})
    ->ArgNames({"top_k", "filtered"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Scoring every posting of the query terms: what MaxScore saves.
void BM_LexicalExhaustive(benchmark::State& state) {
  const Corpus& c = corpus();
  std::size_t q = 0;
  for (auto _ : state) {
    // One query per iteration through the same function that exhaustive_seconds_per_query times.
    benchmark::DoNotOptimize(rank_exhaustively(c, c.queries[q++ % c.queries.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LexicalExhaustive)->Unit(benchmark::kMicrosecond);

// Fusion of two candidate lists of max(5 * top_k, 50) hits each.
void BM_HybridFusion(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto top_k = static_cast<std::uint64_t>(state.range(0));
  // A top_k of 10 gives 50 candidates, the lower bound, and 100 gives 500.
  const std::uint64_t candidates = mirldb::engine::hybrid_candidate_count(top_k);
  mirldb::engine::serving_snapshot(c.index);
  std::vector<std::vector<mirldb::CoreSearchHit>> lists;
  // Up to 64 result lists are ranked in advance, so the loop below times no searching.
  for (std::size_t q = 0; q < 64 && q < c.queries.size(); ++q) {
    std::vector<mirldb::CoreSearchHit> hits;
    for (const auto& unit : mirldb::engine::rank_query(c.index, c.queries[q], candidates,
                                                       nullptr)) {
      // The hit gets its own string for the unit id, so the lists do not depend on the ranking
      // result, which is gone after this loop.
      hits.push_back({"doc", std::string(unit.unit_id), static_cast<float>(unit.score),
                      {{"source", "bench"}}});
    }
    lists.push_back(std::move(hits));
  }
  // The reference: copying the two lists, which every iteration does first.
  const double copy_s = median_seconds([&] {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      auto first = lists[i];
      auto second = lists[(i + 1) % lists.size()];
      benchmark::DoNotOptimize(first);
      benchmark::DoNotOptimize(second);
    }
  }) / static_cast<double>(lists.size());
  std::size_t q = 0;
  for (auto _ : state) {
    auto vector_hits = lists[q % lists.size()];
    // The next query's hits stand in for the lexical side, and the last list is paired with the
    // first. Both are copied because the fusion consumes its inputs.
    mirldb::CoreSearchResults lexical{lists[(q + 1) % lists.size()], 0};
    ++q;
    auto fused =
        mirldb::engine::fuse_hybrid_hits(std::move(vector_hits), std::move(lexical), top_k);
    benchmark::DoNotOptimize(fused);
  }
  state.counters["x_copy"] = times_faster_than(copy_s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HybridFusion)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same corpus in an in-memory engine: four-chunk documents, each with a
// "group" metadata field of ten values, and small random embeddings.
mirldb::engine::CoreEngine& engine() {
  // Built once like the corpus. The engine benchmarks only query it, so they all see the same
  // contents.
  static const std::unique_ptr<mirldb::engine::CoreEngine> built = [] {
    auto out = std::make_unique<mirldb::engine::CoreEngine>();
    // The 8 is the embedding dimension and has to agree with the eight values generated per row
    // here and in BM_EngineHybrid.
    mirldb::CoreIndexCreateOptions options = mirldb::CoreIndexCreateOptions::native_default(8);
    options.index_id = options.index_key = options.client_id_hash = "bench";
    if (!out->create_index_with_options(options)) std::abort();
    const Corpus& c = corpus();
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    constexpr std::size_t kBatch = 1000;
    for (std::size_t first = 0; first < c.documents.size(); first += kBatch) {
      std::vector<mirldb::CoreDocument> batch;
      for (std::size_t d = first; d < std::min(first + kBatch, c.documents.size()); ++d) {
        std::string text;
        // Joins the chunks back into one text, because the engine takes whole documents and cuts
        // them itself.
        for (const std::string& cut : c.documents[d]) text += cut;
        // The last digit of the document number picks the group: documents 3, 13 and 23 are in g3,
        // the one the filtered runs ask for.
        batch.push_back({"doc" + std::to_string(d), std::move(text),
                         {{"group", "g" + std::to_string(d % 10)}}});
      }
      auto plan = mirldb::engine::prepare_text_upsert(*out, "bench", batch, false, true,
                                                      kChunkCharacters);
      if (!plan) std::abort();
      // The plan says which chunks need a vector; one row is made for each, in the plan's order,
      // before the plan is applied.
      std::vector<std::vector<float>> embeddings(plan->chunks_to_embed.size());
      for (auto& row : embeddings) {
        for (int i = 0; i < 8; ++i) row.push_back(normal(rng));
      }
      if (!out->apply_text_upsert(*plan, embeddings, 0.0)) std::abort();
    }
    return out;
  }();
  return *built;
}

// args: top_k, filtered (0/1: a metadata filter admitting a tenth of the documents)
void BM_EngineLexical(benchmark::State& state) {
  const Corpus& c = corpus();
  mirldb::engine::CoreEngine& e = engine();
  const auto top_k = static_cast<std::uint64_t>(state.range(0));
  const mirldb::json::Value filter = *mirldb::json::parse(R"({"group":"g3"})");
  const mirldb::json::Value* applied = state.range(1) != 0 ? &filter : nullptr;
  // An untimed query first, so that work done only once, on the first search, stays out of the
  // loop.
  if (!mirldb::engine::query_lexical_text(e.indexes, "bench", "warm", 1, nullptr)) std::abort();
  std::size_t q = 0;
  for (auto _ : state) {
    auto results = mirldb::engine::query_lexical_text(e.indexes, "bench",
                                                      c.queries[q++ % c.queries.size()], top_k,
                                                      applied);
    benchmark::DoNotOptimize(results);
  }
  // Read from the engine and not from the corpus, since the engine cut the joined texts itself and
  // may hold a different number of chunks.
  state.counters["chunks"] = static_cast<double>(e.indexes.at("bench").chunk_documents.size());
  state.counters["x_exhaustive"] = times_faster_than(exhaustive_seconds_per_query());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineLexical)
    ->ArgsProduct({{10, 50}, {0, 1}})
    ->ArgNames({"top_k", "filtered"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// args: top_k, filtered (0/1); both searches with max(5 * top_k, 50) candidates.
void BM_EngineHybrid(benchmark::State& state) {
  const Corpus& c = corpus();
  mirldb::engine::CoreEngine& e = engine();
  const auto top_k = static_cast<std::uint64_t>(state.range(0));
  const mirldb::json::Value filter = *mirldb::json::parse(R"({"group":"g3"})");
  const mirldb::json::Value* applied = state.range(1) != 0 ? &filter : nullptr;
  std::vector<mirldb::engine::QueryPlan> plans;
  for (const std::string& query : c.queries) {
    // Plans are prepared once, before timing, so the loop measures the search and not the handling
    // of the query text.
    plans.push_back(*mirldb::engine::prepare_query_text(query, "hybrid"));
  }
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> embeddings(plans.size());
  for (auto& row : embeddings) {
    for (int i = 0; i < 8; ++i) row.push_back(normal(rng));
  }
  std::size_t q = 0;
  for (auto _ : state) {
    // One index selects both plan and embedding, so a query always runs with the same random
    // vector.
    const std::size_t i = q++ % plans.size();
    auto results = mirldb::engine::search_embedded_text(e, "bench", plans[i], embeddings[i],
                                                        top_k, applied);
    if (!results) std::abort();
    benchmark::DoNotOptimize(results);
  }
  state.counters["chunks"] = static_cast<double>(e.indexes.at("bench").chunk_documents.size());
  state.counters["x_exhaustive"] = times_faster_than(exhaustive_seconds_per_query());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineHybrid)
    ->ArgsProduct({{10, 50}, {0, 1}})
    ->ArgNames({"top_k", "filtered"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One long document of real text rewritten with one more word at its end:
// every chunk but the last is reused. "rewrite/ingest" is the rewrite's apply
// against the first ingest's apply of the same document, in the same run;
// both should grow with the chunks alone.
// args: chunks (of 100 characters)
void BM_RewriteLongDocument(benchmark::State& state) {
  constexpr std::uint64_t kSmallChunks = 100;
  const Corpus& c = corpus();
  const auto wanted = static_cast<std::size_t>(state.range(0));
  std::string text;
  for (const auto& document : c.documents) {
    for (const std::string& cut : document) text += cut;
    // Whole documents are added until the size is reached: 20000 chunks need 2000000 bytes. A
    // small corpus can run out before that, which is why the counter at the end is computed from
    // the actual text.
    if (text.size() >= wanted * kSmallChunks) break;
  }
  std::mt19937 rng(17);
  std::normal_distribution<float> normal;
  // Plans, embeds and applies one version of the document, and returns the seconds of the apply
  // alone. Both versions use the id "long", so the second call replaces the first.
  auto apply = [&](mirldb::engine::CoreEngine& e, const std::string& body) {
    const std::vector<mirldb::CoreDocument> batch{{"long", body, {}}};
    auto plan = mirldb::engine::prepare_text_upsert(e, "bench", batch, false, true, kSmallChunks);
    if (!plan) std::abort();
    std::vector<std::vector<float>> embeddings(plan->chunks_to_embed.size());
    for (auto& row : embeddings) {
      for (int i = 0; i < 8; ++i) row.push_back(normal(rng));
    }
    const auto start = std::chrono::steady_clock::now();
    if (!e.apply_text_upsert(*plan, embeddings, 0.0)) std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double ingest_s = 0;
  double rewrite_s = 0;
  for (auto _ : state) {
    // A new engine for each iteration makes the first apply a real ingest; in a reused one it
    // would be another rewrite.
    mirldb::engine::CoreEngine e;
    mirldb::CoreIndexCreateOptions options = mirldb::CoreIndexCreateOptions::native_default(8);
    options.index_id = options.index_key = options.client_id_hash = "bench";
    if (!e.create_index_with_options(options)) std::abort();
    ingest_s += apply(e, text);
    const double rewrite = apply(e, text + " tail");
    rewrite_s += rewrite;
    // Reports only the rewrite as the iteration's time; the ingest before it is kept for the
    // ratio.
    state.SetIterationTime(rewrite);
  }
  state.counters["chunks"] = static_cast<double>(text.size() / kSmallChunks);
  // A ratio of sums over the iterations: ingests of 2 s and 2 s with rewrites of 0.5 s and 0.3 s
  // give 0.2.
  state.counters["rewrite/ingest"] = rewrite_s / ingest_s;
}
// The iteration count is fixed because only the rewrite is reported as time. Left to itself, the
// library would repeat until the rewrites alone filled its minimum time, with a full ingest before
// each.
BENCHMARK(BM_RewriteLongDocument)
    ->Arg(20000)
    ->Arg(80000)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
