// The rows of an index with ANN clusters are laid out cluster after cluster
// before each base: which postings move rows, what postings that are no
// permutation of the live rows leave behind, and that the store answers
// every query as it did before, in memory and after a reopen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/ann_clusters.h"
#include "mirldb-core/src/engine/persist.h"
#include "mirldb-core/src/engine/vector_query.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/vector/ann.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::engine {
namespace {

namespace fs = std::filesystem;
namespace cm = storage::commit_manifest;
using testing::create_options;
using testing::open_options;
using testing::ScratchDir;
using testing::vector_doc;
using Ids = std::vector<std::uint64_t>;

constexpr std::uint64_t kDim = 16;

CoreIndexCreateOptions ann_options(const std::string& id, bool rescore) {
  CoreIndexCreateOptions options = create_options(id, kDim);
  options.ann = CoreAnnOptions{"cluster", 8, 2};
  if (rescore) {
    options.rescore = CoreRescoreOptions{"original", std::string("float32"), std::nullopt};
  }
  return options;
}

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return v;
}

void fill(CoreEngine& engine, const std::string& id, int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<CoreVectorDocument> docs;
  for (int i = 0; i < count; ++i) {
    docs.push_back(vector_doc("d" + std::to_string(i), random_vector(rng),
                              {{"group", "g" + std::to_string(i % 5)}}));
  }
  ASSERT_TRUE(engine.upsert_vectors(id, docs).has_value());
  auto warmed = warm_ann(engine.indexes.at(id));
  ASSERT_TRUE(warmed.has_value() && *warmed);
}

Ids posted_order(const VectorOnlyIndex& index) {
  Ids out;
  for (const auto& posting : index.cluster_index->postings()) {
    out.insert(out.end(), posting.begin(), posting.end());
  }
  return out;
}

const SpindrelNativeIndex& native(const VectorOnlyIndex& index) { return *index.native_index; }

// A device copy that is never asked anything: only whether it is kept.
class IdleSession final : public vector::GpuScanSession {
 public:
  std::optional<vector::GpuScanHits> search(std::span<const float>, std::size_t,
                                            std::size_t) override {
    return std::nullopt;
  }
  std::optional<std::string> patch(std::span<const std::uint64_t>, std::span<const float>,
                                   std::span<const float>) override {
    return std::nullopt;
  }
};

class ClusterOrderTest : public ::testing::Test {
 protected:
  ClusterOrderTest() { ::setenv("TMPDIR", scratch_.path().c_str(), 1); }
  ~ClusterOrderTest() override { ::unsetenv("TMPDIR"); }

  CoreEngine open(const fs::path& path) {
    auto engine = CoreEngine::open(open_options(path, "generation"));
    EXPECT_TRUE(engine.has_value()) << engine.error().to_string();
    return std::move(engine).value();
  }

  ScratchDir dir_{"cluster-order"};
  ScratchDir scratch_{"cluster-order-tmp"};
};

// What the cluster index posts before the base.
enum class Postings {
  kFresh,          // k-means clusters over rows in insertion order
  kInSlotOrder,    // the rows already are in posting order
  kNotLive,        // one posted id names no row
  kCountDiffers,   // one live id is not posted
  kRepeated,       // one id posted twice, another not at all
};

TEST_F(ClusterOrderTest, PostingsThatAreNoPermutationLeaveTheRowsAndTheDeviceCopy) {
  struct Case {
    Postings postings;
    const char* error;  // empty: the base commits
    bool rows_move;
    bool device_dropped;
  };
  const Case cases[] = {
      {Postings::kFresh, "", true, true},
      {Postings::kInSlotOrder, "", false, true},
      {Postings::kNotLive, "CorruptStore: ANN cluster posting references a stable id absent "
                           "from the live index", false, false},
      {Postings::kCountDiffers, "", false, false},
      {Postings::kRepeated, "", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.postings));
    CoreEngine engine = open(dir_.path() / std::to_string(n++));
    ASSERT_TRUE(engine.create_index_with_options(ann_options("docs", false)).has_value());
    fill(engine, "docs", 300, 1);
    VectorOnlyIndex& index = engine.indexes.at("docs");
    if (c.postings != Postings::kFresh) {
      ASSERT_TRUE(engine.persist().has_value());
      ASSERT_EQ(native(index).index().slot_to_id(), posted_order(index));
      index.force_base = true;
    }
    const vector::ClusterIndex& held = *index.cluster_index;
    std::vector<std::vector<std::uint64_t>> postings = held.postings();
    switch (c.postings) {
      case Postings::kNotLive:
        postings[1][0] = 12345;
        break;
      case Postings::kCountDiffers:
        postings.back().pop_back();
        break;
      case Postings::kRepeated:
        postings[1][0] = postings[0][0];
        break;
      default:
        break;
    }
    index.cluster_index = std::make_shared<const vector::ClusterIndex>(
        held.centres(), postings, held.rotation(), held.dim());
    const Ids before = native(index).index().slot_to_id();
    const std::uint64_t stamp = native(index).rows_stamp();
    const std::uint64_t epoch = index.base_epoch;
    index.native_index->gpu_mut().session = std::make_unique<IdleSession>();
    if (c.rows_move) {
      ASSERT_NE(before, posted_order(index));
    }

    auto persisted = engine.persist();
    if (*c.error == '\0') {
      ASSERT_TRUE(persisted.has_value()) << persisted.error().to_string();
      EXPECT_GT(index.base_epoch, epoch);
    } else {
      ASSERT_FALSE(persisted.has_value());
      EXPECT_EQ(persisted.error().to_string(), c.error);
      EXPECT_EQ(index.base_epoch, epoch);
    }
    EXPECT_EQ(native(index).index().slot_to_id(), c.rows_move ? posted_order(index) : before);
    EXPECT_EQ(native(index).rows_stamp() != stamp, c.rows_move);
    EXPECT_EQ(native(index).gpu().session == nullptr, c.device_dropped);
  }
}

TEST_F(ClusterOrderTest, RowsMoveOnlyWhileTheClustersAreKeptWithTheBase) {
  struct Case {
    std::optional<std::uint64_t> clusters;
    std::optional<std::uint64_t> nprobe;
    int rows;
    bool moves;
  };
  // C clusters: the option or round(sqrt(rows)), at most rows; P probes: the
  // option or ceil(sqrt(C)), at most C. Rows move only when P < C and C >= 2.
  const Case cases[] = {
      {8, 7, 300, true},
      {8, 8, 300, false},
      {8, 12, 300, false},
      {1, std::nullopt, 300, false},
      {0, std::nullopt, 300, false},
      {std::nullopt, std::nullopt, 3, false},  // C = 2, P = 2
      {std::nullopt, std::nullopt, 9, true},   // C = 3, P = 2
      {400, 19, 300, true},                    // C = 300, P = 19
  };
  for (const Case& c : cases) {
    VectorOnlyIndex index(ann_options("docs", false));
    index.options.ann = CoreAnnOptions{"ivf", c.clusters, c.nprobe};
    std::mt19937 rng(3);
    std::vector<CoreVectorChunk> chunks;
    for (int i = 0; i < c.rows; ++i) {
      const std::string id = "d" + std::to_string(i);
      chunks.push_back({id + ":0", id, random_vector(rng)});
      index.chunk_documents[id + ":0"] = id;
    }
    index.native_index = *SpindrelNativeIndex::build(chunks, kDim, 4);
    Ids reversed = index.native_index->index().slot_to_id();
    std::reverse(reversed.begin(), reversed.end());
    index.cluster_index = std::make_shared<const vector::ClusterIndex>(
        std::vector<float>(2 * kDim), std::vector<Ids>{Ids(reversed.begin(), reversed.begin() + 1),
                                                       Ids(reversed.begin() + 1, reversed.end())},
        std::nullopt, kDim);
    const Ids before = index.native_index->index().slot_to_id();
    order_rows_by_cluster(index);
    EXPECT_EQ(index.native_index->index().slot_to_id(), c.moves ? reversed : before)
        << c.rows << " rows, clusters " << c.clusters.value_or(0) << " nprobe "
        << c.nprobe.value_or(0);
  }
}

json::Value json_of(const char* text) { return json::parse(text).value(); }

// Every answer of the store's two indexes to a fixed set of queries: with
// and without ANN (an nprobe that probes every cluster), with and without a
// filter; the index "exact" rescores, "plain" does not.
std::vector<CoreSearchResults> answers(CoreEngine& engine) {
  std::mt19937 rng(11);
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 6; ++q) queries.push_back(random_vector(rng));
  const json::Value group = json_of(R"({"group": "g2"})");
  const json::Value groups = json_of(R"({"group": {"$in": ["g1", "g3"]}})");
  const json::Value* const filters[] = {nullptr, &group, &groups};
  std::vector<CoreSearchResults> out;
  for (const char* id : {"plain", "exact"}) {
    for (const std::optional<std::uint64_t> nprobe : {std::optional<std::uint64_t>(), {8}}) {
      engine.indexes.at(id).session_nprobe = nprobe;
      for (const json::Value* filter : filters) {
        for (const auto& query : queries) {
          auto found = query_vector(engine, id, query, 10, filter);
          EXPECT_TRUE(found.has_value()) << found.error().to_string();
          out.push_back(found.value_or(CoreSearchResults{}));
        }
      }
    }
  }
  return out;
}

TEST_F(ClusterOrderTest, TheBaseHoldsEachClusterTogetherAndAReopenAnswersAsBefore) {
  const fs::path store = dir_.path() / "store";
  std::vector<CoreSearchResults> before;
  std::map<std::string, Ids> posted;
  std::map<std::string, std::uint64_t> epochs;
  {
    CoreEngine engine = open(store);
    for (const char* id : {"plain", "exact"}) {
      ASSERT_TRUE(engine.create_index_with_options(ann_options(id, id == std::string("exact")))
                      .has_value());
      fill(engine, id, 3000, id == std::string("exact") ? 7 : 8);
    }
    before = answers(engine);
    ASSERT_TRUE(engine.persist().has_value());
    for (const char* id : {"plain", "exact"}) {
      const VectorOnlyIndex& index = engine.indexes.at(id);
      posted[id] = posted_order(index);
      epochs[id] = index.base_epoch;
      EXPECT_EQ(native(index).index().slot_to_id(), posted[id]) << id;
    }
    EXPECT_EQ(answers(engine), before) << "in memory, rows in cluster order";
    ASSERT_TRUE(engine.close().has_value());
  }
  for (const char* id : {"plain", "exact"}) {
    const fs::path base = cm::base_spim_path(store, id, epochs[id]);
    auto file = spindrel::id_map::IdMapIndex::load(base.string());
    ASSERT_TRUE(file.has_value()) << id;
    EXPECT_EQ(file->slot_to_id(), posted[id]) << id;
  }
  CoreEngine reopened = open(store);
  EXPECT_EQ(answers(reopened), before) << "reopened";
  for (const char* id : {"plain", "exact"}) {
    const VectorOnlyIndex& index = reopened.indexes.at(id);
    ASSERT_NE(index.cluster_index, nullptr);
    EXPECT_EQ(posted_order(index), posted[id]) << "the persisted clusters were adopted";
  }
}

}  // namespace
}  // namespace mirldb::engine
