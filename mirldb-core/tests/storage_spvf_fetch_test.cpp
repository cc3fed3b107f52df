// Row fetches from an open full-precision store: the newest segment wins,
// one entry per requesting position, and damaged rows are counted one by one
// while the others still come back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <map>
#include <random>

#include "base/src/file_io.h"
#include "base/src/pool.h"
#include "mirldb-core/src/storage/spvf_fetch.h"
#include "mirldb-core/src/storage/spvf_reader.h"
#include "mirldb-core/src/storage/spvf_writer.h"
#include "mirldb-core/tests/storage_spvf_test_support.h"

namespace mirldb::storage::spvf_store {
namespace {

namespace fs = std::filesystem;
using namespace spvf_testing;
using storage::testing::ScratchDir;

constexpr std::uint64_t kDim = 4;

// float32 row whose values name the id and the write that produced it.
std::string row_for(std::uint64_t id, std::uint32_t tag) {
  std::string out;
  for (std::uint64_t i = 0; i < kDim; ++i) {
    out += le32(std::bit_cast<std::uint32_t>(static_cast<float>(id * 100 + tag * 10 + i)));
  }
  return out;
}
std::vector<float> values_for(std::uint64_t id, std::uint32_t tag) {
  std::vector<float> out;
  for (std::uint64_t i = 0; i < kDim; ++i) out.push_back(static_cast<float>(id * 100 + tag * 10 + i));
  return out;
}

// Writes one segment's rows from (id, tag) pairs.
struct Batch {
  std::vector<std::string> bytes;
  std::vector<EncodedRow> rows;
  explicit Batch(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& items) {
    bytes.reserve(items.size());
    for (auto [id, tag] : items) {
      bytes.push_back(row_for(id, tag));
      rows.push_back({id, bytes_of(bytes.back())});
    }
  }
};

// Base 0..9 (tag 0); delta 0 rewrites 3 and adds 12 (tag 1) and deletes 4;
// delta 1 deletes 3 and writes 4 again (tag 2).
json::Value small_store(const fs::path& dir) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> base;
  for (std::uint64_t id = 0; id < 10; ++id) base.push_back({id, 0});
  Batch b(base);
  auto manifest =
      record_encoded_base_with_fsync(dir, "idx", 0, SpvfDtype::Float32, kDim, b.rows, false);
  Batch d0({{3, 1}, {12, 1}});
  const std::uint64_t t0[] = {4};
  manifest = append_encoded_delta_with_fsync(dir, "idx", 0, d0.rows, t0, false);
  Batch d1({{4, 2}});
  const std::uint64_t t1[] = {3};
  manifest = append_encoded_delta_with_fsync(dir, "idx", 0, d1.rows, t1, false);
  if (!manifest) std::abort();
  return *manifest;
}

TEST(SpvfFetch, NewestSegmentWinsAndEachPositionGetsItsEntry) {
  ScratchDir dir;
  auto reader = SpvfReader::open(dir.path(), small_store(dir.path()));
  ASSERT_TRUE(reader) << reader.error();
  const std::uint64_t ids[] = {3, 4, 12, 7, 99, 7, 4};
  const std::vector<FetchedRow> got = reader->fetch_rows(ids);
  // Base first (7 at positions 3 and 5), then delta 0 (12), then delta 1 (4).
  ASSERT_EQ(got.size(), 5u);
  const std::size_t positions[] = {3, 5, 2, 1, 6};
  const std::vector<float> values[] = {values_for(7, 0), values_for(7, 0), values_for(12, 1),
                                       values_for(4, 2), values_for(4, 2)};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].position, positions[i]) << i;
    ASSERT_TRUE(got[i].row) << i;
    EXPECT_EQ(*got[i].row, values[i]) << i;
  }
  EXPECT_TRUE(reader->fetch_rows({}).empty());
  const std::uint64_t absent[] = {3, 99, 1000};
  EXPECT_TRUE(reader->fetch_rows(absent).empty());
  EXPECT_EQ(reader->corrupt_rows_seen(), 0u);
}

// Flips one byte of the base file at the given offset.
void flip_byte(const fs::path& path, std::uint64_t offset) {
  std::string bytes = storage::testing::read_file(path);
  bytes[offset] ^= 0x40;
  storage::testing::write_file(path, bytes);
}

TEST(SpvfFetch, DamagedRowsAreCountedOneByOneAndNeighboursStillRead) {
  ScratchDir dir;
  const json::Value manifest = small_store(dir.path());
  auto reader = SpvfReader::open(dir.path(), manifest);
  ASSERT_TRUE(reader);
  const fs::path base = dir / "idx.gen/vf0.spvf";
  const SegmentIndex& segment = reader->base();
  // Row 5's stored checksum and a byte inside row 8.
  flip_byte(base, segment.checksums_offset + 4 * 5 + 1);
  flip_byte(base, segment.rows_offset + segment.stride * 8 + 3);

  const std::uint64_t ids[] = {4 + 2, 5, 5, 8, 9, 6};  // 6, 5, 5, 8, 9, 6
  std::vector<FetchedRow> got = reader->fetch_rows(ids);
  EXPECT_EQ(reader->corrupt_rows_seen(), 2u);
  std::map<std::size_t, std::optional<std::vector<float>>> by_position;
  for (FetchedRow& entry : got) by_position[entry.position] = std::move(entry.row);
  ASSERT_EQ(by_position.size(), 6u);
  EXPECT_EQ(by_position[0], values_for(6, 0));
  EXPECT_EQ(by_position[5], values_for(6, 0));
  EXPECT_EQ(by_position[1], std::nullopt);
  EXPECT_EQ(by_position[2], std::nullopt);
  EXPECT_EQ(by_position[3], std::nullopt);
  EXPECT_EQ(by_position[4], values_for(9, 0));

  // Each fetch counts again.
  const std::uint64_t again[] = {8};
  reader->fetch_rows(again);
  EXPECT_EQ(reader->corrupt_rows_seen(), 3u);
}

TEST(SpvfFetch, TruncationAfterOpenFailsWholeRunsBeyondTheEnd) {
  ScratchDir dir;
  auto reader = SpvfReader::open(dir.path(), small_store(dir.path()));
  ASSERT_TRUE(reader);
  const SegmentIndex& segment = reader->base();
  fs::resize_file(dir / "idx.gen/vf0.spvf", segment.rows_offset + segment.stride * 7 + 1);
  // Runs 1-2 and 7-9 of the base; 7-9 now lies past the end.
  const std::uint64_t ids[] = {9, 1, 8, 2, 7};
  std::map<std::size_t, std::optional<std::vector<float>>> by_position;
  for (FetchedRow& entry : reader->fetch_rows(ids)) by_position[entry.position] = std::move(entry.row);
  ASSERT_EQ(by_position.size(), 5u);
  EXPECT_EQ(by_position[1], values_for(1, 0));
  EXPECT_EQ(by_position[3], values_for(2, 0));
  EXPECT_EQ(by_position[0], std::nullopt);
  EXPECT_EQ(by_position[2], std::nullopt);
  EXPECT_EQ(by_position[4], std::nullopt);
  EXPECT_EQ(reader->corrupt_rows_seen(), 3u);
}

// Neighbouring rows are read together: two positional reads per run, at
// most 16 chunks (one descriptor duplicate each) per segment.
TEST(SpvfFetch, ReadsTwicePerRunOfNeighbouringRows) {
  ScratchDir dir;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> base;
  for (std::uint64_t id = 0; id < 200; ++id) base.push_back({id, 0});
  Batch b(base);
  auto manifest =
      record_encoded_base_with_fsync(dir.path(), "idx", 0, SpvfDtype::Float32, kDim, b.rows, false);
  ASSERT_TRUE(manifest);
  auto reader = SpvfReader::open(dir.path(), *manifest);
  ASSERT_TRUE(reader);
  auto reads_for = [&](std::vector<std::uint64_t> ids) {
    base::file::FaultPlan count_only;
    count_only.only = base::file::Step::kRead;
    base::file::FaultInjector counter(count_only);
    const std::size_t entries = reader->fetch_rows(ids).size();
    EXPECT_EQ(entries, ids.size());
    return counter.steps();
  };
  EXPECT_EQ(reads_for({9, 5, 4, 6}), 4u);  // runs 4-6 and 9
  EXPECT_EQ(reads_for({7}), 2u);
  std::vector<std::uint64_t> scattered;
  for (std::uint64_t id = 0; id < 200; id += 2) scattered.push_back(id);
  EXPECT_EQ(reads_for(scattered), 200u);  // 100 runs of one row
  EXPECT_EQ(reads_for({}), 0u);
}

// Many segments, scattered and neighbouring rows, repeated ids: every fetch
// equals the model of the newest write per id.
TEST(SpvfFetch, MatchesAModelOverManyDeltas) {
  ScratchDir dir;
  std::mt19937_64 rng(21);
  std::map<std::uint64_t, std::uint32_t> model;  // id -> tag of its live row
  std::vector<std::pair<std::uint64_t, std::uint32_t>> base;
  for (std::uint64_t id = 0; id < 3000; ++id) {
    if (rng() % 4 == 0) continue;
    base.push_back({id, 0});
    model[id] = 0;
  }
  std::shuffle(base.begin(), base.end(), rng);
  Batch b(base);
  auto manifest =
      record_encoded_base_with_fsync(dir.path(), "idx", 1, SpvfDtype::Float32, kDim, b.rows, false);
  ASSERT_TRUE(manifest);
  for (std::uint32_t tag = 1; tag <= 6; ++tag) {
    std::map<std::uint64_t, bool> touched;  // id -> upserted
    for (int i = 0; i < 400; ++i) touched[rng() % 3500] = rng() % 3 != 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> upserts;
    std::vector<std::uint64_t> tombstones;
    for (auto [id, up] : touched) {
      if (up) {
        upserts.push_back({id, tag});
        model[id] = tag;
      } else {
        tombstones.push_back(id);
        model.erase(id);
      }
    }
    Batch d(upserts);
    manifest = append_encoded_delta_with_fsync(dir.path(), "idx", 1, d.rows, tombstones, false);
    ASSERT_TRUE(manifest) << manifest.error();
  }
  auto reader = SpvfReader::open(dir.path(), *manifest);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->sidecar_rows(), model.size());

  for (std::size_t size : {1u, 17u, 400u, 4000u}) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < size; ++i) ids.push_back(rng() % 3600);
    std::vector<int> seen(ids.size(), 0);
    for (const FetchedRow& entry : reader->fetch_rows(ids)) {
      ASSERT_LT(entry.position, ids.size());
      ++seen[entry.position];
      auto it = model.find(ids[entry.position]);
      ASSERT_NE(it, model.end()) << ids[entry.position];
      ASSERT_TRUE(entry.row);
      ASSERT_EQ(*entry.row, values_for(it->first, it->second));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(seen[i], model.count(ids[i]) ? 1 : 0) << ids[i];
    }
  }
  EXPECT_EQ(reader->corrupt_rows_seen(), 0u);
}

// ---- too many open files, in a child process ----------------------------

// Caps the process's descriptors at those already open, so the next open
// fails with EMFILE; the destructor lifts the cap.
class DescriptorCap {
 public:
  DescriptorCap() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit capped = saved_;
    capped.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &capped);
  }
  ~DescriptorCap() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Runs in the child only (the parent sets SPVF_EMFILE_STORE).
TEST(SpvfFetchChild, TooManyOpenFiles) {
  const char* store = std::getenv("SPVF_EMFILE_STORE");
  if (store == nullptr) GTEST_SKIP() << "runs as a child of SpvfFetch.TooManyOpenFilesIsTransient";
  const json::Value manifest = json_of(storage::testing::read_file(manifest_path(store, "idx", 0)));
  // The worker pool is up long before descriptors run out in a real process.
  base::pool::parallel_for(64, 1, [](std::size_t, std::size_t) {});
  {
    DescriptorCap cap;
    auto reader = SpvfReader::open(store, manifest);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind, SpvfErrorKind::Io);
    EXPECT_EQ(reader.error().os_error, EMFILE);
    EXPECT_TRUE(is_transient(reader.error()));
  }
  auto reader = SpvfReader::open(store, manifest);
  ASSERT_TRUE(reader) << reader.error();
  const std::uint64_t ids[] = {1, 2, 12};
  {
    // A fetch that cannot duplicate its descriptor counts the chunk's rows.
    DescriptorCap cap;
    const std::vector<FetchedRow> got = reader->fetch_rows(ids);
    ASSERT_EQ(got.size(), 3u);
    for (const FetchedRow& entry : got) EXPECT_FALSE(entry.row);
    EXPECT_EQ(reader->corrupt_rows_seen(), 3u);
  }
  const std::vector<FetchedRow> got = reader->fetch_rows(ids);
  ASSERT_EQ(got.size(), 3u);
  for (const FetchedRow& entry : got) EXPECT_TRUE(entry.row);
}

TEST(SpvfFetch, TooManyOpenFilesIsTransient) {
  ScratchDir dir;
  small_store(dir.path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("SPVF_EMFILE_STORE", dir.path().c_str(), 1);
    ::execl("/proc/self/exe", "spvf-emfile-child", "--gtest_filter=SpvfFetchChild.TooManyOpenFiles",
            "--gtest_brief=1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // A damaged store is not transient: rescoring stays off for it.
  ScratchDir other;
  const json::Value manifest = small_store(other.path());
  storage::testing::write_file(other / "idx.gen/vf0.spvf", "QZVFB001");
  auto reader = SpvfReader::open(other.path(), manifest);
  ASSERT_FALSE(reader);
  EXPECT_FALSE(is_transient(reader.error()));
  fs::remove(other / "idx.gen/vf0.spvf");
  reader = SpvfReader::open(other.path(), manifest);
  ASSERT_FALSE(reader);
  EXPECT_FALSE(is_transient(reader.error())) << "a missing segment does not come back by itself";
}

}  // namespace
}  // namespace mirldb::storage::spvf_store
