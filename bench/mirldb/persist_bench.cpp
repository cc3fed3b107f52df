// Persist and reopen benchmarks, each against a reference measured in the
// same run. Build with -DSPINDREL_BUILD_BENCH=ON; `bench/run.py
// --persist-only` builds and runs it.
//
// 1. Persisting a 1% change of an index as a delta generation (the median of
//    five rounds), against writing the same index as a base generation
//    (compact), and 1% of the documents deleted as a delta. The writeback of
//    earlier commits settles before each.
// 2. Reopening the committed store (read-only, and writable with its vectors
//    rebuilt), against reading all of the store's files from the page cache
//    and against reading the files the open reads (each read the median of
//    three): in this process, then in fresh processes (the median of three
//    each), as a program opening a store meets it; and, in the writer's
//    process, a read-only reopen of the base with the deltas' journal,
//    against reading the files it opens.
// 3. Resident memory the open index adds (VmRSS after the build, and after
//    each reopen, less VmRSS before it), per document and against the bytes
//    its quantized codes take; "held" counts after freed heap pages went back
//    to the system (malloc_trim).
//
//   MIRLDB_PERSIST_BENCH_ROWS  documents of the index (default 1000000)
//   MIRLDB_PERSIST_BENCH_DIM   dimension (default 128), 4-bit codes
//   MIRLDB_PERSIST_BENCH_DIR   scratch directory (default the system's temp)
//   MIRLDB_PERSIST_BENCH_KEEP  set: keep the store afterwards (for profiling)
//   MIRLDB_PERSIST_BENCH_STORE an existing store: time its reopens only (set
//                              ROWS to its documents for the per-document figures)
//   MIRLDB_PERSIST_BENCH_FRESH with STORE: "read-only" or "writable", print the
//                              seconds of that one open (the fresh-process runs)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mirldb::CoreIndexCreateOptions;
using mirldb::CoreOpenOptions;
using mirldb::CoreVectorDocument;
using mirldb::engine::CoreEngine;

// The process's resident set, from /proc/self/status; 0 where unavailable.
std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void print_resident(const char* what, std::uint64_t before, std::uint64_t after,
                    std::size_t rows, std::size_t dim) {
  const double added = after > before ? static_cast<double>(after - before) : 0.0;
  const double codes = static_cast<double>(rows) * static_cast<double>(dim) / 2;  // 4-bit
  std::printf("  resident %-22s %8.1f MiB  %7.1f bytes/document  %.2fx the codes\n", what,
              added / (1 << 20), rows ? added / static_cast<double>(rows) : 0.0,
              codes > 0 ? added / codes : 0.0);
}

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::stoul(value) : fallback;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename T>
T expect(mirldb::CoreResult<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().to_string().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

// Each commit is timed on its own: the writeback of the commits before it
// (hundreds of megabytes after a base) would otherwise stall its renames.
void settle_writeback() { ::sync(); }

CoreOpenOptions options(const fs::path& dir) {
  CoreOpenOptions o;
  o.path = dir.string();
  o.durability = "none";
  o.commit_mode = "generation";
  o.store_text = false;
  o.index_text = false;
  return o;
}

void upsert(CoreEngine& engine, std::size_t first, std::size_t count, std::size_t dim,
            std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  constexpr std::size_t kBatch = 20000;
  for (std::size_t start = first; start < first + count; start += kBatch) {
    std::vector<CoreVectorDocument> docs;
    for (std::size_t i = start; i < std::min(first + count, start + kBatch); ++i) {
      CoreVectorDocument doc;
      doc.document_id = "doc-" + std::to_string(i);
      doc.vector.resize(dim);
      for (float& x : doc.vector) x = normal(rng);
      doc.metadata = {{"shard", std::to_string(i % 16)}};
      docs.push_back(std::move(doc));
    }
    expect(engine.upsert_vectors("docs", docs), "upsert");
  }
}

// Reads every file under `dir` for which `wanted(path)` holds into memory;
// returns the bytes read.
template <typename Wanted>
std::uint64_t read_all(const fs::path& dir, Wanted wanted) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || !wanted(entry.path())) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<char> whole(entry.file_size());
    in.read(whole.data(), static_cast<std::streamsize>(whole.size()));
    total += static_cast<std::uint64_t>(in.gcount());
  }
  return total;
}

std::uint64_t read_all(const fs::path& dir) {
  return read_all(dir, [](const fs::path&) { return true; });
}

// Whether `path` belongs to the newest generation of the store in `dir` (its
// files and delta directories in `<key>.gen`, "g<N>." for the highest N) or
// lies outside the generation directories: what an open reads. The store
// also keeps the generation before it, which the open never reads.
struct NewestGeneration {
  explicit NewestGeneration(const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.size() < 7 || name[0] != 'g' ||
          !name.ends_with(".json") || !entry.path().parent_path().string().ends_with(".gen")) {
        continue;
      }
      newest = std::max<std::uint64_t>(newest, std::strtoull(name.c_str() + 1, nullptr, 10));
    }
  }
  bool operator()(const fs::path& path) const {
    for (fs::path at = path; at.has_parent_path() && at != at.parent_path();
         at = at.parent_path()) {
      if (!at.parent_path().string().ends_with(".gen")) continue;
      return at.filename().string().starts_with(prefix());
    }
    return true;
  }
  std::string prefix() const {
    std::string text = std::to_string(newest);
    text.insert(text.begin(), 'g');
    text.push_back('.');
    return text;
  }
  std::uint64_t newest = 0;
};

double median_of_three(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

// The median of three reads of the files under `dir` that `wanted` picks.
template <typename Wanted>
double median_read(const fs::path& dir, Wanted wanted, std::uint64_t& bytes) {
  std::vector<double> seconds;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    bytes = read_all(dir, wanted);
    seconds.push_back(seconds_since(start));
  }
  return median_of_three(std::move(seconds));
}

// One open of the store in `dir` by a fresh run of this program; its seconds.
double fresh_process_open(const fs::path& dir, const char* mode) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("MIRLDB_PERSIST_BENCH_STORE", dir.c_str(), 1);
    ::setenv("MIRLDB_PERSIST_BENCH_FRESH", mode, 1);
    ::execl("/proc/self/exe", "mirldb_persist_bench", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return std::strtod(text.c_str(), nullptr);
}

// The fresh-process side: one timed open, its seconds on standard output.
int open_once(const fs::path& dir, std::string_view mode) {
  const auto start = Clock::now();
  if (mode == "read-only") {
    CoreEngine reader = expect(CoreEngine::open_readonly(dir, options(dir)), "read-only open");
    std::printf("%.6f\n", seconds_since(start));
  } else {
    CoreEngine writer = expect(CoreEngine::open(options(dir)), "writable open");
    std::printf("%.6f\n", seconds_since(start));
  }
  return 0;
}

// Times the reopens of the committed store in `dir` against reading its files.
int reopen(const fs::path& dir, std::size_t rows, std::size_t dim) {
  std::uint64_t bytes = read_all(dir);  // warm the page cache
  const double read_s = median_read(dir, [](const fs::path&) { return true; }, bytes);
  const NewestGeneration newest(dir);
  std::uint64_t own_bytes = 0;
  const double own_read_s = median_read(dir, newest, own_bytes);
  Clock::time_point start;
  // The open alone: tearing the engine down belongs to its close.
  double open_ro_s = 0;
  double open_rw_s = 0;
  std::uint64_t ro_before = 0;
  std::uint64_t rw_before = 0;
  std::uint64_t ro_resident = 0;
  std::uint64_t rw_resident = 0;
  // The same after freed heap pages went back: what the open index holds.
  std::uint64_t ro_held = 0;
  std::uint64_t rw_held = 0;
  {
    ::malloc_trim(0);
    ro_before = resident_bytes();
    start = Clock::now();
    CoreEngine reader = expect(CoreEngine::open_readonly(dir, options(dir)), "read-only open");
    open_ro_s = seconds_since(start);
    ro_resident = resident_bytes();
    ::malloc_trim(0);
    ro_held = resident_bytes();
  }
  {
    // Pages the reader freed go back first, so that the writer's count is its own.
    ::malloc_trim(0);
    rw_before = resident_bytes();
    start = Clock::now();
    CoreEngine writer = expect(CoreEngine::open(options(dir)), "writable open");
    open_rw_s = seconds_since(start);
    rw_resident = resident_bytes();
    ::malloc_trim(0);
    rw_held = resident_bytes();
  }
  std::printf("  read the store's files %8.3f s (%.1f MiB from the page cache)\n", read_s,
              static_cast<double>(bytes) / (1 << 20));
  std::printf("  read the files it opens %7.3f s (%.1f MiB: the newest generation)\n", own_read_s,
              static_cast<double>(own_bytes) / (1 << 20));
  std::printf(
      "  read-only reopen       %8.3f s  ratio %.2f; %.2f of its own files (target within 3)\n",
      open_ro_s, open_ro_s / read_s, open_ro_s / own_read_s);
  std::printf(
      "  writable reopen        %8.3f s  ratio %.2f (vectors rebuilt from codes); %.2f of its "
      "own files\n",
      open_rw_s, open_rw_s / read_s, open_rw_s / own_read_s);
  for (const char* mode : {"read-only", "writable"}) {
    std::vector<double> seconds;
    for (int round = 0; round < 3; ++round) seconds.push_back(fresh_process_open(dir, mode));
    if (*std::min_element(seconds.begin(), seconds.end()) < 0) {
      std::printf("  %s reopen in a fresh process failed\n", mode);
      continue;
    }
    const double open_s = median_of_three(seconds);
    std::printf("  %-9s reopen, fresh process %.3f s (%.3f %.3f %.3f)  ratio %.2f; %.2f of its "
                "own files\n",
                mode, open_s, seconds[0], seconds[1], seconds[2], open_s / read_s,
                open_s / own_read_s);
  }
  print_resident("after read-only open", ro_before, ro_resident, rows, dim);
  print_resident("after writable open", rw_before, rw_resident, rows, dim);
  print_resident("held read-only", ro_before, ro_held, rows, dim);
  print_resident("held writable", rw_before, rw_held, rows, dim);
  return 0;
}

}  // namespace

int main() {
  const std::size_t rows = env_size("MIRLDB_PERSIST_BENCH_ROWS", 1000000);
  const std::size_t dim = env_size("MIRLDB_PERSIST_BENCH_DIM", 128);
  const char* base_dir = std::getenv("MIRLDB_PERSIST_BENCH_DIR");
  const char* existing = std::getenv("MIRLDB_PERSIST_BENCH_STORE");
  const fs::path dir =
      existing ? fs::path(existing)
               : fs::path(base_dir ? base_dir : fs::temp_directory_path().string()) /
                     ("mirldb-persist-bench-" + std::to_string(::getpid()));
  if (existing) {
    if (const char* mode = std::getenv("MIRLDB_PERSIST_BENCH_FRESH")) return open_once(dir, mode);
    return reopen(dir, rows, dim);
  }
  fs::remove_all(dir);
  std::printf("persist bench: %zu documents, dim %zu, 4-bit codes, store %s\n", rows, dim,
              dir.c_str());

  double base_s = 0;
  double delta_s = 0;
  double delete_s = 0;
  const std::uint64_t empty_resident = resident_bytes();
  {
    CoreEngine engine = expect(CoreEngine::open(options(dir)), "open");
    CoreIndexCreateOptions index = CoreIndexCreateOptions::native_default(dim);
    index.index_id = index.index_key = index.client_id_hash = "docs";
    expect(engine.create_index_with_options(index), "create");
    auto start = Clock::now();
    upsert(engine, 0, rows, dim, 1);
    std::printf("  load      %.2f s\n", seconds_since(start));
    print_resident("after the writes", empty_resident, resident_bytes(), rows, dim);
    ::malloc_trim(0);
    print_resident("held after the writes", empty_resident, resident_bytes(), rows, dim);
    start = Clock::now();
    expect(engine.persist(), "first persist");
    std::printf("  first persist (base)  %.3f s\n", seconds_since(start));

    // 1% of the documents change, other documents in each of five rounds:
    // the median delta counts, one commit alone varies too much (a free
    // that makes the allocator tidy its bins can take a quarter second).
    constexpr std::size_t kRounds = 5;
    std::vector<double> deltas;
    for (std::size_t round = 0; round < kRounds; ++round) {
      upsert(engine, round * (rows / 100), rows / 100, dim, static_cast<std::uint32_t>(2 + round));
      settle_writeback();
      start = Clock::now();
      expect(engine.persist(), "delta persist");
      deltas.push_back(seconds_since(start));
    }
    std::printf("  1%% change as a delta, %zu rounds  ", kRounds);
    for (const double seconds : deltas) std::printf(" %.3f", seconds);
    std::printf(" s\n");
    std::sort(deltas.begin(), deltas.end());
    delta_s = deltas[kRounds / 2];

    // The store as the deltas left it, a base and its journal, opened beside
    // the writer: a reopen replays the journal.
    {
      const NewestGeneration newest(dir);
      read_all(dir, newest);  // warm the page cache
      start = Clock::now();
      const std::uint64_t own_bytes = read_all(dir, newest);
      const double own_read_s = seconds_since(start);
      start = Clock::now();
      CoreEngine reader =
          expect(CoreEngine::open_readonly(dir, options(dir)), "read-only open with deltas");
      const double open_s = seconds_since(start);
      std::printf("  read-only reopen of the base and %zu deltas %.3f s; %.2f of reading its "
                  "%.1f MiB (%.3f s)\n",
                  kRounds, open_s, open_s / own_read_s, static_cast<double>(own_bytes) / (1 << 20),
                  own_read_s);
    }

    // 1% of the documents deleted, then written back (untimed) so that the
    // reopens below meet every document.
    {
      std::vector<std::string> doomed;
      for (std::size_t i = 0; i < rows / 100; ++i) doomed.push_back("doc-" + std::to_string(i));
      expect(engine.delete_documents("docs", doomed), "delete");
      settle_writeback();
      start = Clock::now();
      expect(engine.persist(), "delete persist");
      delete_s = seconds_since(start);
      upsert(engine, 0, rows / 100, dim, 2);
      expect(engine.persist(), "persist of the documents written back");
    }

    // The same index written whole, as `compact` asks.
    engine.indexes.at("docs").force_base = true;
    settle_writeback();
    start = Clock::now();
    expect(engine.persist(), "base persist");
    base_s = seconds_since(start);
    expect(engine.close(), "close");
  }
  std::printf("  1%% change as a delta   %8.3f s (median)\n", delta_s);
  std::printf("  whole index as a base  %8.3f s\n", base_s);
  std::printf("  delta / base           %8.4f  (target below 0.05)\n", delta_s / base_s);
  std::printf("  1%% deleted as a delta  %8.3f s, %.4f of the base\n", delete_s,
              delete_s / base_s);

  const int status = reopen(dir, rows, dim);
  if (std::getenv("MIRLDB_PERSIST_BENCH_KEEP") == nullptr) fs::remove_all(dir);
  return status;
}
