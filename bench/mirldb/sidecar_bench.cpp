// Sidecar benchmarks, each against a physical reference measured in the
// same run. Build with -DSPINDREL_BUILD_BENCH=ON; bench/run.py runs it
// (--sidecar-only).
//
// 1. Loading a stored quantized index (base .spim plus two delta segments)
//    with load_id_map_with_manifest, from the page cache, against reading
//    the same files' bytes into memory.
// 2. The document-text base at zstd level 19: compression ratio and write
//    time against the uncompressed write of the same texts.
//
//   MIRLDB_SIDECAR_BENCH_ROWS   rows of the index (default 1000000)
//   MIRLDB_SIDECAR_BENCH_DIM    dimension (default 384), 4-bit codes
//   MIRLDB_SIDECAR_BENCH_TEXTS  texts of the text base (default 100000)
//   MIRLDB_SIDECAR_BENCH_DIR    scratch directory (default the system's temp)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/file_io.h"
#include "mirldb-core/src/storage/spim_delta.h"
#include "mirldb-core/src/storage/text_store.h"
#include "mirldb-core/src/text/chunk.h"
#include "mirldb-core/src/vector/spindrel_load.h"
#include "spindrel/src/id_map.h"

namespace {

namespace fs = std::filesystem;
namespace json = mirldb::json;
using Clock = std::chrono::steady_clock;
using spindrel::id_map::IdMapIndex;

// Builds an on-disk index and a text store in a scratch directory, then times the library's loads
// and writes against plain reads or uncompressed writes of the same data. main makes the
// directory, runs the text benchmark, then the index benchmark, and deletes everything. The index
// benchmark keeps an in-memory index in step with each delta it records, so the reloaded one has
// something to be compared with. Seeds are fixed and file lists are sorted, so repeated runs work
// on the same input.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::stoul(value) : fallback;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Median of `rounds` timings of `run`.
template <typename F>
double median_seconds(int rounds, F&& run) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  // Takes the upper middle value: index 2 of 5 timings, 0 of 1. At least one round is required, or
  // there is nothing to index.
  return times[times.size() / 2];
}

// Row-major, n * dim values. The generator is taken by reference, so successive batches continue
// one random stream instead of repeating the same rows.
std::vector<float> random_rows(std::size_t n, std::size_t dim, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> rows(n * dim);
  for (float& v : rows) v = normal(rng);
  return rows;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sidecar_bench: %s\n", what.c_str());
  std::exit(1);
}

// Three stages: build and write the base, change the index twice while recording each change as a
// delta, then time the loads. The manifest is passed along from call to call and must describe all
// files before timing starts.
void bench_index_load(const fs::path& dir) {
  const std::size_t rows = env_size("MIRLDB_SIDECAR_BENCH_ROWS", 1000000);
  const std::size_t dim = env_size("MIRLDB_SIDECAR_BENCH_DIM", 384);
  const fs::path base = dir / "g1.spim";
  std::mt19937 rng(5);

  IdMapIndex index = IdMapIndex::create(dim, 4).value();
  // Bounds the temporary floats: 50000 rows of 384 values take about 77 MB, where a million rows
  // at once would take 1.5 GB.
  const std::size_t batch = 50000;
  for (std::size_t start = 0; start < rows; start += batch) {
    const std::size_t n = std::min(batch, rows - start);
    std::vector<std::uint64_t> ids(n);
    // Ids equal row positions, 0 to rows - 1, which lets the deltas below pick existing ids by
    // arithmetic.
    for (std::size_t i = 0; i < n; ++i) ids[i] = start + i;
    if (!index.add_with_ids_2d(random_rows(n, dim, rng), dim, ids)) die("add failed");
  }
  if (!index.write(base.string())) die("write failed");
  json::Value manifest =
      mirldb::storage::spim_delta::record_base(base, rows, index.calibration_fingerprint(), false)
          .value();

  // Two deltas: 1% of the rows rewritten and 1% added, then 1% removed.
  for (int step = 0; step < 2; ++step) {
    mirldb::storage::spim_delta::SpimDeltaWrite d;
    const std::size_t changed = std::max<std::size_t>(rows / 100, 1);
    if (step == 0) {
      // Steps of 97 spread the rewritten ids over the base: with a million rows they are 0, 97,
      // 194 and so on up to 969903.
      for (std::size_t i = 0; i < changed; ++i) d.upsert_stable_ids.push_back(i * 97 % rows);
      std::sort(d.upsert_stable_ids.begin(), d.upsert_stable_ids.end());
      d.upsert_stable_ids.erase(
          std::unique(d.upsert_stable_ids.begin(), d.upsert_stable_ids.end()),
          d.upsert_stable_ids.end());
      // The new ids start at rows, above each id already in the list, so it stays ascending and
      // free of duplicates without another sort.
      for (std::size_t i = 0; i < changed; ++i) d.upsert_stable_ids.push_back(rows + i);
      if (!index.upsert_with_ids_2d(random_rows(d.upsert_stable_ids.size(), dim, rng), dim,
                                    d.upsert_stable_ids)) {
        die("upsert failed");
      }
      // The delta stores codes and scales taken from the index itself, so the upsert has to come
      // first.
      auto [codes, scales] = index.export_encoded(d.upsert_stable_ids).value();
      d.upsert_codes = std::move(codes);
      d.upsert_scales = std::move(scales);
    } else {
      // Some of these ids were rewritten by the first delta, which makes replay order matter: 7566
      // is 78 * 97 there and 85 * 89 + 1 here, so it must end up removed.
      for (std::size_t i = 0; i < changed; ++i) d.removed_stable_ids.push_back(i * 89 % rows + 1);
      std::sort(d.removed_stable_ids.begin(), d.removed_stable_ids.end());
      d.removed_stable_ids.erase(
          std::unique(d.removed_stable_ids.begin(), d.removed_stable_ids.end()),
          d.removed_stable_ids.end());
      index.remove_many(d.removed_stable_ids);
    }
    // Row count and fingerprint are read after the change, because they describe the index as it
    // stands once this delta is applied.
    d.rows_after = index.n_vectors();
    d.calibration_fingerprint = index.calibration_fingerprint();
    // Each append returns the manifest that replaces the previous one; the last one lists both
    // deltas and is what the loader gets.
    manifest =
        mirldb::storage::spim_delta::append_delta_arrays(base, d, 2 + step, false).value();
  }

  std::vector<fs::path> files = {base};
  std::uint64_t total_bytes = fs::file_size(base);
  for (const json::Value& entry : manifest.find("deltas")->as_array()) {
    files.push_back(mirldb::storage::spim_delta::delta_dir(base) /
                    entry.find("file_name")->as_string());
    total_bytes += fs::file_size(files.back());
  }

  // Warm the page cache, then time.
  std::string sink;
  for (const fs::path& f : files) base::file::read_whole_file(f, sink);
  const double read_s = median_seconds(5, [&] {
    for (const fs::path& f : files) {
      // A new string per file puts its allocation and release into the reference time.
      std::string bytes;
      if (base::file::read_whole_file(f, bytes) != 0) die("read failed");
    }
  });
  std::size_t loaded_rows = 0;
  const double load_s = median_seconds(5, [&] {
    // The loaded index is destroyed inside the timed call, so releasing it counts too. Only its
    // row count is carried out, for the check below.
    auto loaded = mirldb::vector::load_id_map_with_manifest(base, &manifest);
    if (!loaded) die(loaded.error().to_string());
    loaded_rows = loaded->n_vectors();
  });
  const double base_s = median_seconds(5, [&] {
    if (!IdMapIndex::load(base.string())) die("base load failed");
  });
  const double validate_s = median_seconds(5, [&] {
    if (!mirldb::storage::spim_delta::validate(base, &manifest)) die("validate failed");
  });
  // Compares counts only, not the contents of the rows.
  if (loaded_rows != index.n_vectors()) die("replayed row count differs");

  std::printf("quantized index load: %zu rows, dim %zu, 4-bit, base + 2 deltas, %.1f MB\n", rows,
              dim, total_bytes / 1e6);
  std::printf("  read files' bytes (reference)   %8.3f s  %7.0f MB/s\n", read_s,
              total_bytes / 1e6 / read_s);
  std::printf("  load_id_map_with_manifest       %8.3f s  %.2fx the reference\n", load_s,
              load_s / read_s);
  std::printf("    of which the base .spim alone %8.3f s\n", base_s);
  std::printf("  spim_delta::validate (at open)  %8.3f s  %.2fx the reference\n", validate_s,
              validate_s / read_s);
}

// About three sentences: 100k texts fit in the documentation and sources of a
// stock machine.
constexpr std::uint64_t kTextCharacters = 270;

// Looks at the last suffix only and is case-sensitive, so changelog.gz and files without a suffix
// are passed over.
bool readable_text(const fs::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".txt" || extension == ".md" || extension == ".rst" || extension == ".py";
}

void bench_text_base(const fs::path& dir) {
  const std::size_t wanted = env_size("MIRLDB_SIDECAR_BENCH_TEXTS", 100000);
  std::vector<fs::path> files;
  for (const char* root : {"/usr/lib/python3.11", "/usr/share/doc"}) {
    // The error code keeps the walk from throwing: a missing root or a failed step ends that root,
    // and the next one is still tried.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && readable_text(it->path())) files.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting makes the same files yield the same texts.
  std::sort(files.begin(), files.end());
  mirldb::storage::text_store::DocumentTextMap texts;
  std::uint64_t text_bytes = 0;
  for (const fs::path& file : files) {
    if (texts.size() >= wanted) break;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    auto cuts = mirldb::text::chunk_text(content.str(), kTextCharacters);
    if (!cuts) continue;
    for (std::string& cut : *cuts) {
      // Checked here as well as per file, since the limit can be reached in the middle of a file.
      if (texts.size() >= wanted) break;
      char id[32];
      // The map's size serves as the counter, so ids are distinct: doc0000000, doc0000001 and so
      // on.
      std::snprintf(id, sizeof id, "doc%07zu", texts.size());
      // The size has to be read before the text is moved away.
      text_bytes += cut.size();
      texts.emplace(id, std::move(cut));
    }
  }
  const fs::path plain = dir / "plain" / "g1.sptext";
  const fs::path packed = dir / "zstd" / "g1.sptext";
  const double plain_s = median_seconds(3, [&] {
    if (!mirldb::storage::text_store::record_base(plain, texts, false, false)) die("plain write");
  });
  // One round: at level 19 a round of 100k texts takes tens of seconds.
  const double packed_s = median_seconds(1, [&] {
    if (!mirldb::storage::text_store::record_base(packed, texts, false, true)) die("zstd write");
  });
  // The ratio compares the two files, not the raw text: 30 MB against 10 MB prints 3.00.
  const double plain_mb = fs::file_size(plain) / 1e6;
  const double packed_mb = fs::file_size(packed) / 1e6;
  std::printf("document-text base: %zu texts, %.1f MB of text\n", texts.size(), text_bytes / 1e6);
  std::printf("  uncompressed write (reference)  %8.3f s  %7.1f MB file\n", plain_s, plain_mb);
  std::printf("  zstd level 19 write             %8.3f s  %7.1f MB file, ratio %.2f, %.1fx the "
              "reference time%s\n",
              packed_s, packed_mb, plain_mb / packed_mb, packed_s / plain_s,
              packed_s > 2.0 ? "  (slower than 2 s)" : "");
}

}  // namespace

int main() {
  const char* scratch = std::getenv("MIRLDB_SIDECAR_BENCH_DIR");
  std::string pattern =
      (fs::path(scratch ? scratch : fs::temp_directory_path().string()) / "sidecar-bench-XXXXXX")
          .string();
  // mkdtemp writes the unique name over the X characters in place, so the path is taken from
  // pattern only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) die("no scratch directory");
  const fs::path dir = pattern;
  bench_text_base(dir);
  bench_index_load(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
