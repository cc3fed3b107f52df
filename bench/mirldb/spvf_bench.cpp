// Full-precision vector store: row fetch for rescoring, base write and fold,
// each against a physical reference measured in the same run. Build with
// -DSPINDREL_BUILD_BENCH=ON; `bench/run.py --spvf-only` builds and runs it.
//
//   SPVF_BENCH_ROWS (default 1000000), SPVF_BENCH_DIM (384),
//   SPVF_BENCH_FETCH (ids per fetch, 400), SPVF_BENCH_ROUNDS (fetch rounds, 200),
//   SPVF_BENCH_DIR (scratch directory, default the system temporary directory)
//
// Fetch: decoding the float16 rows of random ids from the page cache, against
// one thread issuing plain pread calls for the same checksums and rows.
// Write and fold: against `cp` of the written base on the same file system.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/src/pool.h"
#include "mirldb-core/src/storage/spvf_fold.h"
#include "mirldb-core/src/storage/spvf_reader.h"
#include "mirldb-core/src/storage/spvf_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace mirldb::storage::spvf_store;
using Clock = std::chrono::steady_clock;
using mirldb::json::Value;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename T>
T must(SpvfResult<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

// Seconds `cp` takes to copy `from` to `to` (the best of three).
double cp_seconds(const fs::path& from, const fs::path& to) {
  std::vector<double> runs;
  const std::string command = "cp '" + from.string() + "' '" + to.string() + "'";
  for (int i = 0; i < 3; ++i) {
    fs::remove(to);
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "cp failed\n");
      std::exit(1);
    }
    runs.push_back(seconds_since(start));
  }
  fs::remove(to);
  return *std::min_element(runs.begin(), runs.end());
}

}  // namespace

int main() {
  const std::size_t rows = env_size("SPVF_BENCH_ROWS", 1000000);
  const std::size_t dim = env_size("SPVF_BENCH_DIM", 384);
  const std::size_t per_fetch = env_size("SPVF_BENCH_FETCH", 400);
  const std::size_t rounds = env_size("SPVF_BENCH_ROUNDS", 200);
  const char* dir_env = std::getenv("SPVF_BENCH_DIR");
  std::string pattern =
      ((dir_env ? fs::path(dir_env) : fs::temp_directory_path()) / "spvf-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const std::size_t stride = 2 * dim;

  std::printf("spvf bench: %zu rows of %zu float16 values (%.0f MiB), %zu pool threads\n", rows,
              dim, rows * stride / 1048576.0, base::pool::size());

  // Rows: random finite halves in [-2, 2].
  std::vector<std::uint8_t> data(rows * stride);
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i < data.size(); i += 2) {
    const std::uint64_t r = rng();
    const std::uint16_t half = static_cast<std::uint16_t>((r & 0x3FFF) | ((r >> 14 & 1) << 15));
    data[i] = static_cast<std::uint8_t>(half);
    data[i + 1] = static_cast<std::uint8_t>(half >> 8);
  }
  std::vector<EncodedRow> encoded(rows);
  for (std::size_t i = 0; i < rows; ++i) encoded[i] = {i, {data.data() + i * stride, stride}};

  // Base write, against cp of the file it wrote.
  std::vector<double> writes;
  Value manifest;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    manifest = must(record_encoded_base_with_fsync(dir, "bench", 0, SpvfDtype::Float16, dim,
                                                   encoded, false),
                    "write");
    writes.push_back(seconds_since(start));
  }
  const Value base_manifest = manifest;
  const fs::path base = base_path(dir, "bench", 0);
  const double cp_base = cp_seconds(base, dir / "copy.spvf");
  const double write_s = *std::min_element(writes.begin(), writes.end());
  std::printf("write base    %8.3f s   cp %8.3f s   ratio %.2f\n", write_s, cp_base,
              write_s / cp_base);

  // Fold of the base and one delta rewriting 1% of the rows and deleting 1%.
  std::vector<EncodedRow> upserts;
  std::vector<std::uint64_t> tombstones;
  for (std::size_t i = 0; i < rows; i += 50) {
    upserts.push_back(encoded[i]);
    if (i + 25 < rows) tombstones.push_back(i + 25);
  }
  manifest = must(append_encoded_delta_with_fsync(dir, "bench", 0, upserts, tombstones, false),
                  "delta");
  std::vector<double> folds;
  for (int i = 0; i < 3; ++i) {
    fs::remove_all(delta_dir(base_path(dir, "bench", 1)));
    const auto start = Clock::now();
    must(fold_with_fsync(dir, "bench", 0, false), "fold");
    folds.push_back(seconds_since(start));
  }
  const double cp_folded = cp_seconds(base_path(dir, "bench", 1), dir / "copy.spvf");
  const double fold_s = *std::min_element(folds.begin(), folds.end());
  std::printf("fold          %8.3f s   cp %8.3f s   ratio %.2f\n", fold_s, cp_folded,
              fold_s / cp_folded);
  fs::remove(base_path(dir, "bench", 1));
  data.clear();
  data.shrink_to_fit();

  // Fetch from the base alone (in the page cache: it was just written and
  // copied), so that every id has a row at a known offset.
  SpvfReader reader = must(SpvfReader::open(dir, base_manifest), "open");
  const SegmentIndex& segment = reader.base();
  const int fd = ::open(base.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<std::uint8_t> checksum(4);
  std::vector<std::uint8_t> row(stride);
  std::uniform_int_distribution<std::uint64_t> pick(0, rows - 1);
  std::vector<double> fetch_ms;
  std::vector<double> pread_ms;
  std::size_t fetched = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    std::vector<std::uint64_t> ids(per_fetch);
    for (std::uint64_t& id : ids) id = pick(rng);
    auto time_fetch = [&] {
      const auto start = Clock::now();
      fetched += reader.fetch_rows(ids).size();
      fetch_ms.push_back(seconds_since(start) * 1e3);
    };
    auto time_pread = [&] {
      const auto start = Clock::now();
      for (std::uint64_t id : ids) {
        if (::pread(fd, checksum.data(), 4, segment.checksums_offset + 4 * id) != 4 ||
            ::pread(fd, row.data(), stride, segment.rows_offset + stride * id) !=
                static_cast<ssize_t>(stride)) {
          std::exit(1);
        }
      }
      pread_ms.push_back(seconds_since(start) * 1e3);
    };
    // Alternate the order so that neither always runs on warmer caches.
    if (round % 2 == 0) {
      time_fetch();
      time_pread();
    } else {
      time_pread();
      time_fetch();
    }
  }
  ::close(fd);
  if (fetched != rounds * per_fetch || reader.corrupt_rows_seen() != 0) {
    std::fprintf(stderr, "fetch returned %zu rows\n", fetched);
    return 1;
  }
  const double fetch = median(fetch_ms);
  const double plain = median(pread_ms);
  std::printf("fetch %zu ids  %8.3f ms   pread loop %8.3f ms   ratio %.2f\n", per_fetch, fetch,
              plain, fetch / plain);
  fs::remove_all(dir);
  return 0;
}
