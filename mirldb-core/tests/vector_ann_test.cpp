#include "mirldb-core/src/vector/ann.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/src/cpu.h"
#include "base/src/pool.h"
#include "mirldb-core/src/vector/ann_kernels.h"

namespace mirldb::vector {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// The bits of a number, or one mark for every NaN: which NaN a sum of two NaN
// operands gives depends on the operand order the compiler picks, and no rule
// reads a NaN's sign or payload (a NaN score never wins).
std::uint32_t value_bits(float f) { return std::isnan(f) ? 0x7fc00000u : bits(f); }

// Restores the pool's default size when a test changes it.
class PoolSize {
 public:
  explicit PoolSize(std::size_t n) { base::pool::set_size(n); }
  ~PoolSize() { base::pool::set_size(0); }
};

ClusterSource random_source(std::size_t n, std::size_t dim, std::uint32_t seed,
                            std::size_t blobs = 0, float spread = 0.1f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> blob_centres;
  for (std::size_t b = 0; b < blobs; ++b) {
    std::vector<float> c(dim);
    for (float& x : c) x = 8.0f * normal(rng);
    blob_centres.push_back(c);
  }
  ClusterSource source;
  source.dim = dim;
  for (std::size_t i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "doc%06zu:0000", i);
    source.chunk_ids.push_back(name);
    source.stable_ids.push_back(1000 + i * 7);
    for (std::size_t d = 0; d < dim; ++d) {
      float x = normal(rng);
      if (blobs > 0) x = blob_centres[i % blobs][d] + spread * x;
      source.vectors.push_back(x);
    }
  }
  return source;
}

// Equal postings and bit-identical centres (NaN centres compare unequal with ==).
bool same_bits(const ClusterIndex& a, const ClusterIndex& b) {
  if (a.postings() != b.postings() || a.dim() != b.dim() || a.rotation() != b.rotation() ||
      a.centres().size() != b.centres().size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.centres().size(); ++i) {
    if (bits(a.centres()[i]) != bits(b.centres()[i])) return false;
  }
  return true;
}

// The build written the plain way, one entry and one centre at a time.
ClusterIndex reference_build(const ClusterSource& source, std::size_t k) {
  const auto entries = source.entries();
  const std::size_t n = entries.size();
  const std::size_t dim = source.dim;
  std::vector<float> best(n, -kInf);
  std::vector<bool> chosen(n, false);
  std::vector<std::size_t> seeds{0};
  chosen[0] = true;
  while (seeds.size() < k && seeds.size() < n) {
    for (std::size_t e = 0; e < n; ++e) {
      const float s = dot_f32(entries[seeds.back()].vector, entries[e].vector);
      if (s > best[e]) best[e] = s;
    }
    std::optional<std::size_t> pick;
    for (std::size_t e = 0; e < n; ++e) {
      if (!chosen[e] && (!pick || best[e] < best[*pick])) pick = e;
    }
    seeds.push_back(*pick);
    chosen[*pick] = true;
  }
  const std::size_t count = seeds.size();
  std::vector<float> centres;
  for (std::size_t s : seeds) {
    centres.insert(centres.end(), entries[s].vector.begin(), entries[s].vector.end());
  }
  auto assign = [&] {
    std::vector<std::uint32_t> a(n, 0);
    for (std::size_t e = 0; e < n; ++e) {
      float top = -kInf;
      for (std::size_t c = 0; c < count; ++c) {
        const float s =
            dot_f32(entries[e].vector, std::span<const float>(centres.data() + c * dim, dim));
        if (s > top) {
          top = s;
          a[e] = static_cast<std::uint32_t>(c);
        }
      }
    }
    return a;
  };
  std::vector<std::uint32_t> previous(n, 0xFFFFFFFFu);
  for (int r = 0; r < 10; ++r) {
    auto a = assign();
    if (a == previous) break;
    previous = a;
    for (std::size_t c = 0; c < count; ++c) {
      std::vector<double> sum(dim, 0.0);
      std::size_t members = 0;
      for (std::size_t e = 0; e < n; ++e) {
        if (a[e] != c) continue;
        ++members;
        for (std::size_t d = 0; d < dim; ++d) sum[d] += entries[e].vector[d];
      }
      if (members == 0) continue;
      for (std::size_t d = 0; d < dim; ++d) {
        centres[c * dim + d] = static_cast<float>(sum[d] / static_cast<double>(members));
      }
    }
  }
  std::vector<float> kept_centres;
  std::vector<std::vector<std::uint64_t>> postings;
  for (std::size_t c = 0; c < count; ++c) {
    std::vector<std::uint64_t> list;
    for (std::size_t e = 0; e < n; ++e) {
      if (previous[e] == c) list.push_back(entries[e].stable_id);
    }
    if (list.empty()) continue;
    kept_centres.insert(kept_centres.end(), centres.begin() + c * dim,
                        centres.begin() + (c + 1) * dim);
    postings.push_back(list);
  }
  return ClusterIndex(kept_centres, postings, source.rotation, dim);
}

TEST(AnnMath, DotAccumulatesInSinglePrecisionInOrder) {
  // 1 + 2^-24 + 2^-24 in order loses both small terms; any other grouping or
  // a wider accumulator keeps them.
  const std::vector<float> a{1.0f, 1.0f, 1.0f};
  const std::vector<float> b{1.0f, std::ldexp(1.0f, -24), std::ldexp(1.0f, -24)};
  EXPECT_EQ(dot_f32(a, b), 1.0f);
  // No fused multiply-add: the product is rounded before it is added.
  const float x = 1.0f + std::ldexp(1.0f, -12);
  const std::vector<float> p{x, -1.0f};
  const std::vector<float> q{x, 1.0f + std::ldexp(1.0f, -11)};
  EXPECT_EQ(dot_f32(p, q), 0.0f);
  // Starts from negative zero and stops at the shorter vector.
  EXPECT_EQ(bits(dot_f32({}, {})), bits(-0.0f));
  const std::vector<float> longer{2.0f, 3.0f, 100.0f};
  const std::vector<float> shorter{1.0f, 1.0f};
  EXPECT_EQ(dot_f32(longer, shorter), 5.0f);
}

TEST(AnnMath, RotateIsTheMatrixTimesTheVector) {
  const std::vector<float> m{0, 1, 0,  //
                             2, 0, 0,  //
                             0, 0, -1};
  EXPECT_EQ(rotate(std::vector<float>{1, 2, 3}, m, 3), (std::vector<float>{2, 2, -3}));
  // A short vector contributes only its own components; zero sums are +0.
  const auto short_out = rotate(std::vector<float>{1}, m, 3);
  EXPECT_EQ(short_out, (std::vector<float>{0, 2, 0}));
  EXPECT_EQ(bits(short_out[0]), bits(0.0f));
}

TEST(AnnMath, ClusterCountAndNprobeRules) {
  struct Case {
    std::optional<std::uint64_t> clusters;
    std::size_t n;
    std::uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 100, 10}, {std::nullopt, 3, 2},  {std::nullopt, 2, 1},
      {std::nullopt, 6, 2},    {std::nullopt, 7, 3},  {std::nullopt, 10000, 100},
      {std::nullopt, 0, 1},    {0, 50, 1},            {1, 50, 1},
      {500, 20, 20},           {100000, 10000000, 4096},
      {8, 0, 1},  // no rows still counts one cluster, as statistics report
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ann_cluster_count(c.clusters, c.n), c.want)
        << "clusters " << (c.clusters ? std::to_string(*c.clusters) : "none") << " n " << c.n;
  }
  EXPECT_EQ(ann_nprobe(std::nullopt, std::nullopt, 10), 4u);
  EXPECT_EQ(ann_nprobe(std::nullopt, std::nullopt, 100), 10u);
  EXPECT_EQ(ann_nprobe(std::nullopt, std::nullopt, 2), 2u);
  EXPECT_EQ(ann_nprobe(std::nullopt, 7, 100), 7u);
  EXPECT_EQ(ann_nprobe(3, 7, 100), 3u);
  EXPECT_EQ(ann_nprobe_effective(0, 10), 1u);
  EXPECT_EQ(ann_nprobe_effective(12, 10), 10u);
  EXPECT_EQ(ann_nprobe_effective(3, 10), 3u);
}

TEST(AnnAssign, FirstStrictlyBestCentreWins) {
  const std::vector<float> centres{1, 0,   //
                                   0, 1,   //
                                   1, 0,   //
                                   kNaN, 0};
  ClusterSource source;
  source.dim = 2;
  source.chunk_ids = {"a", "b", "c", "d"};
  source.stable_ids = {1, 2, 3, 4};
  source.vectors = {2, 0,      // ties centres 0 and 2: the first
                    0, 3,      // centre 1
                    kNaN, 1,   // every score NaN: cluster 0
                    -kInf, 0}; // -inf and NaN only: cluster 0
  const auto entries = source.entries();
  EXPECT_EQ(assign_all(entries, centres, 4, 2), (std::vector<std::uint32_t>{0, 1, 0, 0}));
}

TEST(AnnAssign, MatchesThePlainLoopOnManyCentres) {
  // More centres than one block of lanes, and a count that is not a multiple.
  const ClusterSource source = random_source(300, 24, 5);
  const ClusterSource centre_rows = random_source(37, 24, 6);
  const auto entries = source.entries();
  const auto got = assign_all(entries, centre_rows.vectors, 37, 24);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    float top = -kInf;
    std::uint32_t want = 0;
    for (std::uint32_t c = 0; c < 37; ++c) {
      const float s = dot_f32(entries[e].vector,
                              std::span<const float>(centre_rows.vectors.data() + c * 24, 24));
      if (s > top) {
        top = s;
        want = c;
      }
    }
    ASSERT_EQ(got[e], want) << "entry " << e;
  }
}

// Rows and centres with NaN, infinities, signed zeros, subnormals and values
// whose products overflow or cancel, among ordinary ones.
std::vector<float> awkward_values(std::size_t count, std::uint32_t seed) {
  const float specials[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1e-41f, -1e-41f, 3e38f, -3e38f,
                            1e20f, 1.0f, -1.0f};
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 15);
  std::vector<float> out(count);
  for (float& x : out) {
    const int p = pick(rng);
    x = p < 12 && pick(rng) < 3 ? specials[p] : normal(rng);
  }
  return out;
}

std::vector<ann_kernels::ScoreFn> compiled_kernels() {
  using namespace ann_kernels;
  std::vector<ScoreFn> kernels{&score_portable};
  if (base::cpu::detected_level() != base::cpu::KernelLevel::kPortable) {
    kernels.push_back(&score_avx2);
  }
  if (base::cpu::detected_level() == base::cpu::KernelLevel::kAvx512) {
    kernels.push_back(&score_avx512);
  }
  return kernels;
}

TEST(AnnKernels, EveryCompiledKernelEqualsThePlainDot) {
  using namespace ann_kernels;
  struct Case {
    std::size_t dim, centres, rows;
    bool awkward;
  };
  // Dims off the register widths, centre counts that leave partial blocks and
  // partial tiles of blocks, row counts off the row tiles.
  const Case cases[] = {{24, 37, 4, false}, {13, 16, 1, true},  {8, 150, 9, true},
                        {37, 70, 3, true},  {64, 129, 6, false}, {5, 1, 2, true}};
  std::uint32_t seed = 31;
  for (const Case& c : cases) {
    const std::size_t blocks = (c.centres + kLanes - 1) / kLanes;
    const std::vector<float> centres =
        c.awkward ? awkward_values(c.centres * c.dim, ++seed)
                  : random_source(c.centres, c.dim, ++seed).vectors;
    const std::vector<float> row_values = c.awkward ? awkward_values(c.rows * c.dim, ++seed)
                                                    : random_source(c.rows, c.dim, ++seed).vectors;
    std::vector<float> transposed(blocks * c.dim * kLanes, 0.0f);
    for (std::size_t k = 0; k < c.centres; ++k) {
      for (std::size_t i = 0; i < c.dim; ++i) {
        transposed[(k / kLanes) * c.dim * kLanes + i * kLanes + k % kLanes] =
            centres[k * c.dim + i];
      }
    }
    std::vector<const float*> rows;
    for (std::size_t r = 0; r < c.rows; ++r) rows.push_back(row_values.data() + r * c.dim);
    // Scoring from a block past the first, as seeding does, gives the same.
    const std::size_t skip = blocks > 1 ? 1 : 0;
    for (ScoreFn kernel : compiled_kernels()) {
      const std::size_t stride = blocks * kLanes + 3;
      std::vector<float> scores(c.rows * stride, 1.0f);
      kernel(rows.data(), c.rows, transposed.data() + skip * c.dim * kLanes, blocks - skip,
             c.dim, scores.data(), stride);
      for (std::size_t r = 0; r < c.rows; ++r) {
        for (std::size_t k = skip * kLanes; k < c.centres; ++k) {
          const float want =
              dot_f32(std::span<const float>(rows[r], c.dim),
                      std::span<const float>(centres.data() + k * c.dim, c.dim));
          ASSERT_EQ(value_bits(scores[r * stride + k - skip * kLanes]), value_bits(want))
              << "dim " << c.dim << " row " << r << " centre " << k;
        }
      }
    }
  }
}

TEST(AnnKernels, EachLevelGetsItsKernel) {
  using base::cpu::KernelLevel;
  const std::pair<KernelLevel, ann_kernels::ScoreFn> levels[] = {
      {KernelLevel::kPortable, &ann_kernels::score_portable},
      {KernelLevel::kAvx2, &ann_kernels::score_avx2},
      {KernelLevel::kAvx512, &ann_kernels::score_avx512}};
  for (const auto& [level, kernel] : levels) {
    if (!base::cpu::force_level(level)) continue;  // above this CPU
    EXPECT_EQ(ann_kernels::score_for_active_level(), kernel);
  }
  ASSERT_TRUE(base::cpu::force_level(std::nullopt));
}

TEST(AnnBuild, EqualsThePlainAlgorithmWhateverThePoolSize) {
  struct Case {
    std::size_t n, dim, k;
    std::size_t blobs;
    bool awkward = false;  // some rows zero (+0.0 or -0.0) or holding NaN and infinities
    float spread = 0.1f;   // of rows around their blob's centre
  };
  // Tight blobs with more clusters than blobs put near-equal centres side by
  // side, whose scores the sequential sums must decide; the awkward rows tie
  // at signed zeros or cannot be screened at all.
  const Case cases[] = {{2500, 16, 50, 0},
                        {1800, 8, 12, 12},
                        {40, 8, 40, 0},
                        {5, 8, 3, 0},
                        {301, 13, 9, 0},
                        {6000, 24, 120, 40},
                        {1500, 32, 40, 10, false, 1e-5f},
                        {3000, 40, 60, 20, true},
                        {700, 19, 33, 0, true}};
  for (const Case& c : cases) {
    ClusterSource source = random_source(c.n, c.dim, static_cast<std::uint32_t>(c.n + c.k),
                                         c.blobs, c.spread);
    if (c.awkward) {
      const std::vector<float> specials = awkward_values(c.dim * 5, static_cast<std::uint32_t>(c.n));
      for (std::size_t e = 3; e < c.n; e += 97) {
        float* row = source.vectors.data() + e * c.dim;
        if (e % 3 == 0) {
          std::fill_n(row, c.dim, e % 2 ? 0.0f : -0.0f);
        } else {
          std::copy_n(specials.begin() + static_cast<std::ptrdiff_t>(e % 5 * c.dim), c.dim, row);
        }
      }
    }
    const ClusterIndex want = reference_build(source, c.k);
    std::optional<ClusterIndex> one;
    {
      PoolSize pool(1);
      one = ClusterIndex::build(source, c.k);
    }
    std::optional<ClusterIndex> eight;
    {
      PoolSize pool(8);
      eight = ClusterIndex::build(source, c.k);
    }
    EXPECT_TRUE(same_bits(*one, want)) << "n " << c.n << " k " << c.k;
    EXPECT_TRUE(same_bits(*eight, want)) << "n " << c.n << " k " << c.k;

    // Every row in exactly one non-empty list.
    std::multiset<std::uint64_t> posted;
    for (const auto& list : one->postings()) {
      EXPECT_FALSE(list.empty());
      posted.insert(list.begin(), list.end());
    }
    EXPECT_EQ(posted, std::multiset<std::uint64_t>(source.stable_ids.begin(),
                                                   source.stable_ids.end()));
    EXPECT_LE(one->cluster_count(), c.k);
    EXPECT_EQ(one->centres().size(), one->cluster_count() * c.dim);
  }
}

TEST(AnnBuild, SeparatedBlobsBecomeTheClusters) {
  const ClusterSource source = random_source(600, 16, 11, 6);
  const ClusterIndex index = ClusterIndex::build(source, 6);
  ASSERT_EQ(index.cluster_count(), 6u);
  for (const auto& list : index.postings()) {
    ASSERT_EQ(list.size(), 100u);
    // Rows of blob b have ids 1000 + 7i with i % 6 == b.
    const std::uint64_t blob = ((list.front() - 1000) / 7) % 6;
    for (std::uint64_t id : list) EXPECT_EQ(((id - 1000) / 7) % 6, blob);
  }
}

TEST(AnnBuild, IdenticalRowsCollapseIntoOneCluster) {
  ClusterSource source;
  source.dim = 8;
  for (int i = 0; i < 5; ++i) {
    source.chunk_ids.push_back(std::string(1, static_cast<char>('a' + i)));
    source.stable_ids.push_back(10 + i);
    for (int d = 0; d < 8; ++d) source.vectors.push_back(0.5f);
  }
  const ClusterIndex index = ClusterIndex::build(source, 3);
  ASSERT_EQ(index.cluster_count(), 1u);
  EXPECT_EQ(index.postings()[0], (std::vector<std::uint64_t>{10, 11, 12, 13, 14}));
}

TEST(AnnBuild, KeepsTheRotationAndDim) {
  ClusterSource source = random_source(10, 8, 3);
  source.rotation = std::vector<float>(64, 0.25f);
  const ClusterIndex index = ClusterIndex::build(source, 3);
  EXPECT_EQ(index.rotation(), source.rotation);
  EXPECT_EQ(index.dim(), 8u);
}

// Eight clusters of ten ids; with an all-ones query, cluster c scores 8 - c.
ClusterIndex eight_clusters(bool tie_first_two = false) {
  std::vector<float> centres(8 * 8, 0.0f);
  std::vector<std::vector<std::uint64_t>> postings(8);
  for (std::size_t c = 0; c < 8; ++c) {
    centres[c * 8 + c] = static_cast<float>(8 - c);
    for (std::uint64_t i = 0; i < 10; ++i) postings[c].push_back(c * 100 + i);
  }
  if (tie_first_two) centres[1 * 8 + 1] = 8.0f;
  return ClusterIndex(centres, postings, std::nullopt, 8);
}

TEST(AnnCandidates, TakesClustersUntilNprobeAndTheMinimum) {
  const ClusterIndex index = eight_clusters();
  const std::vector<float> query(8, 1.0f);
  struct Case {
    std::uint64_t nprobe;
    std::size_t minimum;
    std::size_t clusters_taken;
  };
  const Case cases[] = {{2, 25, 3}, {2, 0, 2}, {0, 0, 1}, {3, 5, 3}, {20, 0, 8}, {1, 80, 8},
                        {1, 200, 8}};
  for (const Case& c : cases) {
    const auto got = index.candidate_stable_ids(query, c.nprobe, c.minimum);
    std::vector<std::uint64_t> want;
    for (std::size_t j = 0; j < c.clusters_taken; ++j) {
      for (std::uint64_t i = 0; i < 10; ++i) want.push_back(j * 100 + i);
    }
    EXPECT_EQ(got, want) << "nprobe " << c.nprobe << " minimum " << c.minimum;
  }
}

TEST(AnnCandidates, EqualScoresKeepClusterOrder) {
  const ClusterIndex index = eight_clusters(true);
  // Cluster 1 now scores 8 like cluster 0, and a query that favours it on the
  // second component only ties them.
  const auto got = index.candidate_stable_ids(std::vector<float>(8, 1.0f), 1, 0);
  EXPECT_EQ(got.front(), 0u);
  const auto nan_query = index.candidate_stable_ids(std::vector<float>(8, kNaN), 2, 0);
  ASSERT_EQ(nan_query.size(), 20u);
  EXPECT_EQ(nan_query.front(), 0u);
  EXPECT_EQ(nan_query.back(), 109u);
}

TEST(AnnCandidates, ScoresTheRotatedQuery) {
  // The rotation swaps the two halves, so a query on the last components
  // lands on the centres of the first ones.
  std::vector<float> rotation(64, 0.0f);
  for (std::size_t r = 0; r < 8; ++r) rotation[r * 8 + (r + 4) % 8] = 1.0f;
  std::vector<float> centres(2 * 8, 0.0f);
  centres[0] = 1.0f;      // cluster 0 on component 0
  centres[8 + 4] = 1.0f;  // cluster 1 on component 4
  const ClusterIndex index(centres, {{1}, {2}}, rotation, 8);
  std::vector<float> query(8, 0.0f);
  query[4] = 1.0f;  // rotates onto component 0
  EXPECT_EQ(index.candidate_stable_ids(query, 1, 0), (std::vector<std::uint64_t>{1}));
}

TEST(AnnCandidates, RankTheRotatedQueryByThePlainDot) {
  const std::size_t dim = 24;
  const std::size_t count = 53;
  ClusterSource centres = random_source(count, dim, 41);
  // Repeated centres tie on every query.
  for (std::size_t c : {4u, 18u, 40u}) {
    std::copy_n(centres.vectors.begin() + static_cast<std::ptrdiff_t>((c - 1) * dim), dim,
                centres.vectors.begin() + static_cast<std::ptrdiff_t>(c * dim));
  }
  const ClusterSource rotation_rows = random_source(dim, dim, 42);
  std::vector<std::vector<std::uint64_t>> postings(count);
  for (std::size_t c = 0; c < count; ++c) postings[c] = {c * 10, c * 10 + 1};
  const ClusterIndex index(centres.vectors, postings, rotation_rows.vectors, dim);
  const ClusterSource queries = random_source(20, dim, 43);
  struct Probe {
    std::uint64_t nprobe;
    std::size_t minimum;
  };
  for (const ClusterSourceEntry& q : queries.entries()) {
    const std::vector<float> rotated = rotate(q.vector, rotation_rows.vectors, dim);
    std::vector<std::pair<float, std::size_t>> scored;
    for (std::size_t c = 0; c < count; ++c) {
      scored.emplace_back(
          dot_f32(rotated, std::span<const float>(centres.vectors.data() + c * dim, dim)), c);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // The minimum beyond nprobe's clusters, and every cluster.
    for (const Probe& p : {Probe{7, 0}, Probe{1, 31}, Probe{53, 0}}) {
      std::vector<std::uint64_t> want;
      for (std::size_t j = 0; j < count && (j < p.nprobe || want.size() < p.minimum); ++j) {
        want.push_back(scored[j].second * 10);
        want.push_back(scored[j].second * 10 + 1);
      }
      EXPECT_EQ(index.candidate_stable_ids(q.vector, p.nprobe, p.minimum), want);
    }
  }
}

TEST(AnnCandidates, RestrictOnlyWhenItPrunes) {
  const ClusterIndex index = eight_clusters();
  const std::vector<float> query(8, 1.0f);
  // nprobe 2, minimum 25: 3 clusters, 30 ids, 30 < 80 / 2.
  auto got = index.restricting_candidates(query, std::nullopt, 2, 25);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 30u);
  // Minimum 45: 5 clusters, 50 ids, 2 x 50 >= 80: scan everything.
  EXPECT_FALSE(index.restricting_candidates(query, std::nullopt, 2, 45).has_value());
  // nprobe at or above the cluster count: none; 0 counts as 1.
  EXPECT_FALSE(index.restricting_candidates(query, std::nullopt, 8, 0).has_value());
  EXPECT_FALSE(index.restricting_candidates(query, 9, 1, 0).has_value());
  got = index.restricting_candidates(query, 0, std::nullopt, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 10u);
  // The session value wins over the option; the default is ceil(sqrt(8)) = 3.
  EXPECT_EQ(index.restricting_candidates(query, 1, 4, 0)->size(), 10u);
  EXPECT_EQ(index.restricting_candidates(query, std::nullopt, std::nullopt, 0)->size(), 30u);
  // One cluster never restricts.
  const ClusterIndex single({1, 0, 0, 0, 0, 0, 0, 0}, {{1, 2, 3}}, std::nullopt, 8);
  EXPECT_FALSE(single.restricting_candidates(query, 1, 1, 0).has_value());
}

}  // namespace
}  // namespace mirldb::vector
