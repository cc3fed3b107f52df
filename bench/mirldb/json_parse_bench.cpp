// Parsing and freeing a large JSON text (a store's state snapshot), side by
// side on the worker pool against one thread, and both against reading the
// same text from the page cache, all measured in the same run. Freeing is
// timed for the value read on one thread and, on one thread and side by
// side, for the value read side by side (its memory lies in the workers'
// heaps). `bench/run.py --json-only` builds and runs it.
//
//   MIRLDB_JSON_BENCH_FILE  a JSON file to read (default: a state-like text
//                           built in memory)
//   MIRLDB_JSON_BENCH_DOCS  documents of the built text (default 200000)
//   MIRLDB_JSON_BENCH_REPS  repetitions; the best of each is kept (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/src/file_io.h"
#include "base/src/pool.h"
#include "mirldb-core/src/json/parallel_parse.h"
#include "mirldb-core/src/json/reader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mirldb::json::Value;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::stoul(value) : fallback;
}

// The shape of a state snapshot: a few large members of small elements
// among scalar members.
std::string state_like_text(std::size_t docs) {
  auto hex = [](std::size_t seed) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(64, '0');
    std::size_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (char& c : out) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = kDigits[x & 15];
    }
    return out;
  };
  std::string chunks, hashes, chunk_ids, metadata;
  for (std::size_t i = 0; i < docs; ++i) {
    const std::string id = "\"doc-" + std::to_string(i) + "\"";
    const char* sep = i ? ", " : "";
    chunks += sep + std::string("{\"chunk_id\": ") + id + ", \"content_hash\": \"" + hex(i) +
              "\", \"document_id\": " + id + "}";
    hashes += sep + id + ": \"" + hex(i + docs) + "\"";
    chunk_ids += sep + id + ": [" + id + "]";
    metadata += sep + id + ": {\"shard\": \"" + std::to_string(i % 16) + "\"}";
  }
  return "{\"cache_reuse_count\": 0, \"chunks\": [" + chunks +
         "], \"client_id_hash\": \"docs\", \"document_chunk_ids\": {" + chunk_ids +
         "}, \"document_hashes\": {" + hashes + "}, \"document_metadata\": {" + metadata +
         "}, \"native_dim\": 128, \"status\": \"ready\"}";
}

template <typename F>
double best_of(std::size_t reps, F&& run) {
  double best = 1e30;
  for (std::size_t r = 0; r < reps; ++r) best = std::min(best, run());
  return best;
}

}  // namespace

int main() {
  const std::size_t reps = std::max<std::size_t>(1, env_size("MIRLDB_JSON_BENCH_REPS", 5));
  const char* file = std::getenv("MIRLDB_JSON_BENCH_FILE");
  std::string text;
  if (file != nullptr) {
    if (int err = base::file::read_whole_file(file, text); err != 0) {
      std::fprintf(stderr, "cannot read %s: %s\n", file, base::file::errno_text(err).c_str());
      return 1;
    }
  } else {
    text = state_like_text(env_size("MIRLDB_JSON_BENCH_DOCS", 200000));
  }
  const double mib = static_cast<double>(text.size()) / (1 << 20);
  std::printf("json parse: %.1f MiB (%s), %zu workers, best of %zu\n", mib,
              file ? file : "built state-like text", base::pool::size(), reps);

  // The physical reference: the same bytes read from the page cache (or,
  // for a built text, copied).
  const double read_s = best_of(reps, [&] {
    std::string copy;
    const auto start = Clock::now();
    if (file != nullptr) {
      (void)base::file::read_whole_file(file, copy);  // read once above already
    } else {
      copy.assign(text);
    }
    return seconds_since(start);
  });

  auto time_parse = [&](auto&& parse_fn, auto&& destroy_fn, double& destroy_s) {
    destroy_s = 1e30;
    return best_of(reps, [&] {
      const auto start = Clock::now();
      auto parsed = parse_fn(std::string_view(text));
      const double s = seconds_since(start);
      if (!parsed) {
        std::fprintf(stderr, "parse failed: %s\n", parsed.error().description.c_str());
        std::exit(1);
      }
      const auto freed = Clock::now();
      destroy_fn(std::move(parsed).value());
      destroy_s = std::min(destroy_s, seconds_since(freed));
      return s;
    });
  };
  double seq_free_s = 0, par_free_s = 0, par_seq_free_s = 0;
  const double seq_s = time_parse([](std::string_view t) { return mirldb::json::parse(t); },
                                  [](Value v) { (void)v; }, seq_free_s);
  const double par_s =
      time_parse([](std::string_view t) { return mirldb::json::parse_parallel(t); },
                 [](Value v) { mirldb::json::destroy_in_parallel(std::move(v)); }, par_free_s);
  // The same value freed on one thread: its memory lies in the workers' heaps.
  (void)time_parse([](std::string_view t) { return mirldb::json::parse_parallel(t); },
                   [](Value v) { (void)v; }, par_seq_free_s);

  {
    auto a = mirldb::json::parse(text);
    auto b = mirldb::json::parse_parallel(text);
    if (!a || !b || !(*a == *b)) {
      std::fprintf(stderr, "parallel parse differs from the sequential one\n");
      return 1;
    }
  }

  std::printf("  read the bytes        %8.1f ms  %7.0f MiB/s\n", read_s * 1e3, mib / read_s);
  std::printf("  parse, one thread     %8.1f ms  %7.0f MiB/s  %6.1fx the read\n", seq_s * 1e3,
              mib / seq_s, seq_s / read_s);
  std::printf("  parse_parallel        %8.1f ms  %7.0f MiB/s  %6.1fx the read  %5.2fx faster\n",
              par_s * 1e3, mib / par_s, par_s / read_s, seq_s / par_s);
  std::printf("  free the value read on one thread, on one thread       %8.1f ms\n",
              seq_free_s * 1e3);
  std::printf("  free the value read side by side, on one thread        %8.1f ms\n",
              par_seq_free_s * 1e3);
  std::printf("  free the value read side by side, destroy_in_parallel %8.1f ms  %5.2fx faster\n",
              par_free_s * 1e3, par_seq_free_s / par_free_s);
  return 0;
}
