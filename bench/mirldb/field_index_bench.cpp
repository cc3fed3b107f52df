// Metadata field indexes at scale: building them for a whole index, and an
// ordered (range) condition right after a write, the pattern of an
// application that upserts a document and then queries. Build with
// -DSPINDREL_BUILD_BENCH=ON; run build/.../bench/mirldb/mirldb_field_index_bench.
//
//   MIRLDB_FILTER_BENCH_DOCUMENTS  number of documents (default 1000000)
//
// Every document has four fields: "price" (a distinct decimal number per
// document), "year" (50 numeric values), "category" (100 words) and "code"
// (a distinct word per document).
//
// References measured in the same run: the build prints "x_copy", its rate
// against copying the documents' metadata it reads; the range conditions print
// "x_scan", theirs against counting the matches by reading every document's
// value, as a store without field indexes would.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/mirldb/reference.h"
#include "mirldb-core/src/filter/field_index.h"

namespace {

using mirldb::bench::median_seconds;
using mirldb::bench::times_faster_than;

using mirldb::filter::FieldIndex;
using mirldb::filter::FieldIndexes;
using mirldb::filter::IdSet;
using mirldb::filter::Metadata;

std::size_t document_count() {
  const char* env = std::getenv("MIRLDB_FILTER_BENCH_DOCUMENTS");
  return env != nullptr ? std::stoul(env) : 1000000;
}

// Built by appending (operator+ chains trip a false -Wrestrict in GCC 12).
std::string document_id(std::size_t i) {
  const std::string number = std::to_string(i);
  std::string id = "doc";
  id.append(8 - std::min<std::size_t>(8, number.size()), '0');
  id += number;
  return id;
}

std::string price_of(std::uint64_t draw) {
  std::string price = std::to_string(draw % 100000000 / 100);
  price += '.';
  price += std::to_string(draw % 100);
  return price;
}

struct Documents {
  std::map<std::string, Metadata> metadata;
  std::vector<std::string> ids;
};

const Documents& documents() {
  static const std::unique_ptr<Documents> built = [] {
    auto out = std::make_unique<Documents>();
    std::mt19937_64 rng(3);
    const std::size_t count = document_count();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t draw = rng();
      std::string category = "cat";
      category += std::to_string(draw / 7 % 100);
      std::string code = "c";
      code += std::to_string(draw >> 20);
      Metadata metadata = {{"price", price_of(draw)},
                           {"year", std::to_string(1975 + draw % 50)},
                           {"category", std::move(category)},
                           {"code", std::move(code)}};
      out->ids.push_back(document_id(i));
      out->metadata.emplace(out->ids.back(), std::move(metadata));
    }
    return out;
  }();
  return *built;
}

void BM_BuildFieldIndexes(benchmark::State& state) {
  const Documents& docs = documents();
  const double copy_s = median_seconds([&] {
    std::map<std::string, Metadata> copy = docs.metadata;
    benchmark::DoNotOptimize(copy);
  });
  for (auto _ : state) {
    auto built = mirldb::filter::build_field_indexes(docs.metadata);
    benchmark::DoNotOptimize(built);
    state.PauseTiming();
    built = {};  // freeing is not part of the build
    state.ResumeTiming();
  }
  state.counters["documents"] = static_cast<double>(docs.ids.size());
  state.counters["x_copy"] = times_faster_than(copy_s);
}
BENCHMARK(BM_BuildFieldIndexes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The "price" field of every document, with every ordered view built.
struct PriceField {
  FieldIndex index;
  std::vector<std::string> values;  // by document
  std::mt19937_64 rng{17};
};

PriceField& price_field() {
  static const std::unique_ptr<PriceField> built = [] {
    auto out = std::make_unique<PriceField>();
    const Documents& docs = documents();
    for (const std::string& id : docs.ids) {
      out->values.push_back(docs.metadata.at(id).at("price"));
      out->index.insert(id, out->values.back());
    }
    out->index.count_ordered("$gte", "500");
    out->index.count_ordered("$gte", "c5");
    return out;
  }();
  return *built;
}

// Seconds to count the documents whose price is at least 500000 by reading
// every value.
double scan_seconds() {
  static const double seconds = [] {
    const PriceField& field = price_field();
    std::size_t counted = 0;
    const double s = median_seconds([&] {
      for (const std::string& value : field.values) counted += std::stod(value) >= 500000.0;
    });
    benchmark::DoNotOptimize(counted);
    return s;
  }();
  return seconds;
}

// One document's value replaced (removal, then insertion, as a write does),
// then one ordered count; arg 0: numeric operand, 1: non-numeric operand.
void BM_RangeCountAfterWrite(benchmark::State& state) {
  PriceField& field = price_field();
  const Documents& docs = documents();
  const bool numeric = state.range(0) == 0;
  std::size_t counted = 0;
  for (auto _ : state) {
    const std::size_t d = field.rng() % docs.ids.size();
    field.index.remove(docs.ids[d], field.values[d]);
    field.values[d] = price_of(field.rng());
    field.index.insert(docs.ids[d], field.values[d]);
    counted += field.index.count_ordered("$gte", numeric ? "500000" : "5");
  }
  benchmark::DoNotOptimize(counted);
  state.counters["x_scan"] = times_faster_than(scan_seconds());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangeCountAfterWrite)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("text_operand")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A batch of 1000 replaced values, then a narrow range resolved to ids.
void BM_RangeResolveAfterBatch(benchmark::State& state) {
  PriceField& field = price_field();
  const Documents& docs = documents();
  std::size_t resolved = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      const std::size_t d = field.rng() % docs.ids.size();
      field.index.remove(docs.ids[d], field.values[d]);
      field.values[d] = price_of(field.rng());
      field.index.insert(docs.ids[d], field.values[d]);
    }
    resolved += field.index.resolve_ordered("$lt", "100").size();
  }
  benchmark::DoNotOptimize(resolved);
  state.counters["x_scan"] = times_faster_than(scan_seconds());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangeResolveAfterBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Repeated counts with no write between them: the steady state.
void BM_RangeCountNoWrite(benchmark::State& state) {
  PriceField& field = price_field();
  std::size_t counted = 0;
  std::uint64_t x = 0;
  for (auto _ : state) {
    counted += field.index.count_ordered("$lt", std::to_string(++x % 1000000));
  }
  benchmark::DoNotOptimize(counted);
  state.counters["x_scan"] = times_faster_than(scan_seconds());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangeCountNoWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
