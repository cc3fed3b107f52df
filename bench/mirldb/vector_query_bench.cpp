// Vector query throughput and recall over one in-memory index: the full
// quantized scan, exact rescoring, ANN clusters at their default nprobe, and
// a 1%-selective filtered query against an unfiltered one. Build with
// -DSPINDREL_BUILD_BENCH=ON; run build/.../bench/mirldb/mirldb_vector_query_bench.
//
//   VQ_BENCH_ROWS (default 200000), VQ_BENCH_DIM (384), VQ_BENCH_QUERIES (200)
//
// Rows are drawn around n / 200 centres (embeddings cluster); recall@10
// is measured against the exact float32 top 10. The reference is an exact
// float32 scan of the same rows, one query at a time over the worker pool;
// every mode prints its rate against it. Each rate is the median of three
// rounds that take turns, so a change of load on the machine hits all alike.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/src/pool.h"
#include "mirldb-core/src/engine/ann_clusters.h"
#include "mirldb-core/src/engine/vector_query.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/vector/ann.h"

namespace {

using namespace mirldb;
using Clock = std::chrono::steady_clock;

// Builds one synthetic data set, loads it into four indexes and times the same queries against
// each of them. main draws the Data once, works out the true top 10 from it, and passes both
// read-only to the later steps. The clusters are built before any timing, once, and then given to
// the second ANN index. In each round the exact scan and every Mode take a turn, and run appends a
// rate to its Mode. Only the medians of those rates are printed.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Data {
  std::size_t n, dim;
  std::vector<float> rows;
  std::vector<std::vector<float>> queries;
};

// Rows and queries come from one generator with a fixed seed, so equal sizes give equal data,
// while a different n also changes the queries. 200000 rows give 1000 centres, about 200 rows
// each; below 200 rows the max keeps one centre, since draw takes a remainder by that count.
Data make_data(std::size_t n, std::size_t dim, std::size_t nq) {
  Data d{n, dim, {}, {}};
  std::mt19937 rng(42);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::size_t centres = std::max<std::size_t>(1, n / 200);
  std::vector<float> c(centres * dim);
  for (float& x : c) x = normal(rng);
  auto draw = [&](std::vector<float>& out) {
    const std::size_t at = rng() % centres;
    float norm = 0.0f;
    for (std::size_t j = 0; j < dim; ++j) {
      // Centre coordinates have variance 1 and the noise 0.36, so two rows of one centre have a
      // cosine near 1 / 1.36, about 0.74, while rows of different centres are near 0.
      out[j] = c[at * dim + j] + 0.6f * normal(rng);
      norm += out[j] * out[j];
    }
    // At unit length the dot product equals the cosine, so ranking by either gives the same order.
    norm = std::sqrt(norm);
    for (float& x : out) x /= norm;
  };
  d.rows.resize(n * dim);
  std::vector<float> v(dim);
  for (std::size_t i = 0; i < n; ++i) {
    draw(v);
    std::copy(v.begin(), v.end(), d.rows.begin() + i * dim);
  }
  for (std::size_t q = 0; q < nq; ++q) {
    draw(v);
    d.queries.push_back(v);
  }
  return d;
}

std::string doc_id(std::size_t i) {
  // Row 42 becomes "d00000042". Longer numbers widen the field, and even 20 digits with the prefix
  // and terminator need only 22 bytes.
  char id[24];
  std::snprintf(id, sizeof id, "d%08zu", i);
  return id;
}

// The ann flag only sets the option here; main builds the clusters afterwards through
// ensure_cluster_index.
engine::VectorOnlyIndex make_index(const Data& d, bool rescore, bool ann) {
  CoreIndexCreateOptions o = CoreIndexCreateOptions::native_default(d.dim);
  o.index_id = "bench";
  o.index_key = "bench";
  if (rescore) o.rescore = CoreRescoreOptions{"original", std::nullopt, std::nullopt};
  if (ann) o.ann = CoreAnnOptions{"kmeans", std::nullopt, std::nullopt};
  engine::VectorOnlyIndex index(o);
  std::set<std::string> touched;
  std::vector<vector::CoreVectorChunk> chunks;
  chunks.reserve(d.n);
  for (std::size_t i = 0; i < d.n; ++i) {
    engine::DocumentRecord record;
    // Bucket "42" holds rows 42, 142, 242 and so on: 2000 of 200000, the 1% that the filter
    // selects.
    record.metadata["bucket"] = std::to_string(i % 100);
    const std::string id = doc_id(i);
    std::vector<float> v(d.rows.begin() + i * d.dim, d.rows.begin() + (i + 1) * d.dim);
    // The record takes a copy of v, so this must come before the line that moves v into the chunk
    // list.
    record.chunks.push_back(engine::ChunkRecord{id + ":0000", v});
    chunks.push_back(vector::CoreVectorChunk{id + ":0000", id, std::move(v)});
    auto [slot, _] = index.documents.emplace(id, std::move(record));
    // Reads metadata and chunks from the stored slot, because record has been moved from by now.
    index.add_document_indexes(id, slot->second.metadata, slot->second.chunks, touched);
  }
  // All vectors go in as one batch after the documents are in place.
  if (!index.sync_vector_index_upsert(chunks)) std::abort();
  return index;
}

std::vector<std::set<std::string>> exact_top10(const Data& d) {
  std::vector<std::set<std::string>> truth(d.queries.size());
  // Each query writes only its own truth[q], so the workers need no lock.
  base::pool::parallel_for(d.queries.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t q = b; q < e; ++q) {
      std::vector<std::pair<float, std::size_t>> scored(d.n);
      for (std::size_t i = 0; i < d.n; ++i) {
        // The score is negated so that an ascending sort puts the largest dot product first; equal
        // scores fall back to the lower row number.
        scored[i] = {-vector::dot_f32(d.queries[q],
                                      std::span<const float>(d.rows.data() + i * d.dim, d.dim)),
                     i};
      }
      // Needs at least ten rows, as both the sorted range and the loop below take ten entries.
      std::partial_sort(scored.begin(), scored.begin() + 10, scored.end());
      for (int j = 0; j < 10; ++j) truth[q].insert(doc_id(scored[j].second));
    }
  });
  return truth;
}

// One query at a time: every row scored in float32 over the pool, the top 10
// of each block merged.
double exact_scan_rate(const Data& d) {
  const auto start = Clock::now();
  for (const std::vector<float>& query : d.queries) {
    std::vector<std::pair<float, std::size_t>> best;
    std::mutex merge;
    base::pool::parallel_for(d.n, 4096, [&](std::size_t b, std::size_t e) {
      std::vector<std::pair<float, std::size_t>> scored;
      scored.reserve(e - b);
      for (std::size_t i = b; i < e; ++i) {
        scored.emplace_back(
            -vector::dot_f32(query, std::span<const float>(d.rows.data() + i * d.dim, d.dim)), i);
      }
      // A block can hold fewer than ten rows, and partial_sort must not be given a middle past the
      // end.
      const std::size_t keep = std::min<std::size_t>(10, scored.size());
      std::partial_sort(scored.begin(), scored.begin() + keep, scored.end());
      // Taken only after scoring and sorting, so workers wait on each other just for a short
      // append.
      const std::lock_guard<std::mutex> lock(merge);
      // A row among the overall top 10 is also among the top 10 of its own block, so the merged
      // candidates lose none of them.
      best.insert(best.end(), scored.begin(), scored.begin() + keep);
    });
    std::partial_sort(best.begin(), best.begin() + std::min<std::size_t>(10, best.size()),
                      best.end());
  }
  return static_cast<double>(d.queries.size()) / seconds_since(start);
}

// Borrows its index and filter, which must outlive it. rates gains one entry per round, while
// recall is overwritten by each round.
struct Mode {
  const char* label;
  engine::VectorOnlyIndex* index;
  const json::Value* filter;
  std::vector<double> rates;
  double recall = 0.0;
};

void run(Mode& mode, const Data& d, const std::vector<std::set<std::string>>& truth) {
  const engine::VectorQueryContext context;
  std::size_t found = 0;
  const auto start = Clock::now();
  for (std::size_t q = 0; q < d.queries.size(); ++q) {
    auto r = engine::query_index_vector(*mode.index, context, d.queries[q], 10, mode.filter);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", mode.label, r.error().to_string().c_str());
      std::exit(1);
    }
    // Matches by document id, which works as a row number because make_index gives every document
    // exactly one chunk.
    for (const auto& hit : r->hits) found += truth[q].count(hit.document_id);
  }
  mode.rates.push_back(static_cast<double>(d.queries.size()) / seconds_since(start));
  // With 200 queries there are 2000 true hits to find, so 1900 found gives 0.95.
  mode.recall = static_cast<double>(found) / (10.0 * d.queries.size());
}

// Takes a copy because it sorts. The list must not be empty; three values give index 1, the middle
// one.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const std::size_t n = env_size("VQ_BENCH_ROWS", 200000);
  const std::size_t dim = env_size("VQ_BENCH_DIM", 384);
  const std::size_t nq = env_size("VQ_BENCH_QUERIES", 200);
  std::printf("rows %zu, dim %zu, queries %zu, pool %zu\n", n, dim, nq, base::pool::size());
  const Data d = make_data(n, dim, nq);
  const auto truth = exact_top10(d);

  auto start = Clock::now();
  engine::VectorOnlyIndex plain = make_index(d, false, false);
  // This time covers the whole of make_index, including ids, records and metadata, not quantizing
  // alone.
  std::printf("quantized build                    %10.2f s\n", seconds_since(start));
  engine::VectorOnlyIndex rescored = make_index(d, true, false);
  engine::VectorOnlyIndex ann = make_index(d, false, true);
  engine::VectorOnlyIndex ann_rescored = make_index(d, true, true);
  start = Clock::now();
  if (!engine::ensure_cluster_index(ann)) return 1;
  std::printf("k-means build (%4zu clusters)       %10.2f s\n",
              ann.cluster_index->cluster_count(), seconds_since(start));
  // Both indexes hold the same rows under the same ids, so one clustering fits both, and the two
  // ANN modes differ by rescoring rather than by their clusters.
  ann_rescored.cluster_index = ann.cluster_index;

  // The value is a string because make_index stores the bucket with std::to_string.
  const json::Value one_percent = *json::parse(R"({"bucket": "42"})");
  std::vector<Mode> modes = {{"full scan", &plain, nullptr, {}},
                             {"full scan, rescored", &rescored, nullptr, {}},
                             {"ANN", &ann, nullptr, {}},
                             {"ANN, rescored", &ann_rescored, nullptr, {}},
                             {"full scan, 1% filter", &plain, &one_percent, {}},
                             {"full scan, rescored, 1% filter", &rescored, &one_percent, {}}};
  std::vector<double> exact;
  for (int round = 0; round < 3; ++round) {
    exact.push_back(exact_scan_rate(d));
    for (Mode& mode : modes) run(mode, d, truth);
  }
  const double reference = median(exact);
  std::printf("%-34s %10.1f qps   (the reference)\n", "exact float32 scan", reference);
  for (const Mode& mode : modes) {
    const double rate = median(mode.rates);
    std::printf("%-34s %10.1f qps %8.2fx the exact scan", mode.label, rate, rate / reference);
    // A filter's hits are not the unfiltered truth: no recall for them.
    if (mode.filter == nullptr) std::printf("   recall@10 %.3f", mode.recall);
    std::printf("\n");
  }
  return 0;
}
