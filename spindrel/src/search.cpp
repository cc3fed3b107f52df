#include "spindrel/src/search.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "base/src/cpu.h"
#include "base/src/float_text.h"
#include "base/src/pool.h"
#include "base/src/value_bound.h"
#include "spindrel/src/lib.h"
#include "spindrel/src/scan_kernels.h"
#include "spindrel/src/sgemm.h"

namespace spindrel::search {
namespace {

constexpr std::size_t kGroupSize = kernels::kMaxGroup;
// Rows are numbered in 32 bits during the scan.
constexpr std::size_t kMaxRows = 0xFFFFFFFFu;

SearchError invalid_query_value(std::size_t position, std::size_t dim, float value) {
  return SearchError{SearchError::Kind::kInvalidQueryValue,
                     "invalid query value at query " + std::to_string(position / dim) +
                         ", coord " + std::to_string(position % dim) + ": " +
                         base::shortest_positional(value) +
                         " (must be finite and |value| < 1e16 to avoid f32 overflow)"};
}

// Codes per tile of a tiled scan (cache-resident while every group of the
// task scans it), codes per task of a split scan, and its score buffer.
constexpr std::size_t kTileBytes = 256 * 1024;
constexpr std::size_t kTaskBytes = 512 * 1024;
constexpr std::size_t kWindowBytes = 8 * 1024 * 1024;
// Windows a split scan is cut into at least, when the buffers allow it.
constexpr std::size_t kMinWindows = 8;

// Blocks of regrouped runs per scoring task: a few tasks for a typical ANN
// query, each large enough to outweigh waking a worker.
constexpr std::size_t kRunTaskBlocks = 64;

// A mask allowing at most one row in kSparseRowRatio is scored row by row,
// kSparseTaskRows rows per task.
constexpr std::size_t kSparseRowRatio = 64;
constexpr std::size_t kSparseTaskRows = 128;

// The estimate of one row read from the blocked codes, with the arithmetic of
// the active kernel: exact integer table sums folded into the estimate once
// per kernels::kChunkBytes code bytes by one fused multiply-add (vector
// kernels), or entry-by-entry float accumulation (portable kernel).
float sparse_row_score(const BlockedCache& blocked, std::size_t B, const QueryNeonLut& table,
                       std::uint32_t row, bool portable) {
  const std::uint8_t* group =
      blocked.data.data() + (row / pack::kBlockRows) * B * pack::kGroupBytes;
  const std::size_t r = row % pack::kBlockRows;
  const std::size_t p = pack::kRowPosition[r & 15];
  const unsigned shift = r < 16 ? 0 : 4;
  const std::uint8_t* lut = table.lut.data();
  float est = table.bias;
  if (portable) {
    for (std::size_t i = 0; i < B; ++i, group += pack::kGroupBytes, lut += 32) {
      const unsigned hn = (group[p] >> shift) & 0x0F;
      const unsigned ln = (group[16 + p] >> shift) & 0x0F;
      const float t = est + table.scale * static_cast<float>(lut[hn]);
      est = table.scale * static_cast<float>(lut[16 + ln]) + t;
    }
    return est;
  }
  for (std::size_t begin = 0; begin < B; begin += kernels::kChunkBytes) {
    const std::size_t end = std::min(B, begin + kernels::kChunkBytes);
    std::uint32_t sum = 0;
    for (std::size_t i = begin; i < end; ++i, group += pack::kGroupBytes, lut += 32) {
      sum += lut[(group[p] >> shift) & 0x0F];
      sum += lut[16 + ((group[16 + p] >> shift) & 0x0F)];
    }
    est = std::fma(table.scale, static_cast<float>(sum), est);
  }
  return est;
}

std::size_t or_default(std::size_t value, std::size_t fallback) { return value != 0 ? value : fallback; }

// Nearest integer with halves away from zero, clamped to 0..127 (NaN to 0).
// x - trunc(x) is exact below 2^23, so this equals std::round without the call.
std::uint8_t quantize_entry(float x) {
  if (!(x > 0.0f)) return 0;
  if (x >= 127.0f) return 127;
  const int whole = static_cast<int>(x);
  return static_cast<std::uint8_t>(whole + (x - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

void count_skipped(std::uint64_t blocks) {
  if (blocks != 0) BLOCKS_SKIPPED_BY_MASK.fetch_add(blocks, std::memory_order_relaxed);
}

// A group of at most four queries with its selection buffers.
struct GroupScan {
  kernels::ScanArgs args;
  std::vector<QueryTopK> states;
};

void init_group(const ScanPlan& plan, std::size_t first, GroupScan& group) {
  const std::size_t nq = plan.tables.size();
  assert(first < nq && plan.k >= 1);
  const std::size_t G = std::min(first + kGroupSize, nq) - first;
  kernels::ScanArgs& args = group.args;
  args.blocked = plan.blocked->data.data();
  args.n_blocks = plan.blocked->n_blocks;
  args.code_bytes = plan.code_bytes;
  for (std::size_t s = 0; s < kGroupSize; ++s) {
    const QueryNeonLut& table = plan.tables[first + std::min(s, G - 1)];
    args.lut[s] = table.lut.data();
    args.scale[s] = table.scale;
    args.bias[s] = table.bias;
  }
  args.row_scales = plan.row_scales.data();
  args.n_rows = plan.n_rows;
  args.group_size = G;
  args.allow_bits = plan.allow_bits;
  group.states.assign(G, QueryTopK(plan.k));
  args.states = group.states.data();
  args.block_begin = 0;
  args.block_end = args.n_blocks;
}

void finalize_group(const GroupScan& group, RankedRows* out) {
  for (std::size_t s = 0; s < group.states.size(); ++s) out[s] = finalize(group.states[s]);
}

std::size_t even_at_least_two(std::size_t blocks) { return std::max<std::size_t>(2, blocks & ~std::size_t{1}); }

// Blocks whose codes fill about `bytes`; even, so that the 512-bit kernel's
// block pairs never straddle two ranges.
std::size_t blocks_for_bytes(std::size_t bytes, std::size_t code_bytes) {
  return even_at_least_two(bytes / (code_bytes * pack::kGroupBytes));
}

// Each task takes a share of the groups and walks the blocks tile by tile,
// scanning each tile for all its groups while the tile sits in its cache: the
// codes are read from memory once per task rather than once per group.
void scan_tiled_groups(const kernels::Kernel& kernel, const ScanPlan& plan, std::size_t n_groups,
                       std::size_t tasks, const ScanOptions& options,
                       std::vector<RankedRows>& out) {
  const std::size_t n_blocks = plan.blocked->n_blocks;
  const std::size_t tile =
      blocks_for_bytes(or_default(options.tile_bytes, kTileBytes), plan.code_bytes);
  base::pool::parallel_for(tasks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const std::size_t g0 = t * n_groups / tasks;
      const std::size_t g1 = (t + 1) * n_groups / tasks;
      std::vector<GroupScan> groups(g1 - g0);
      for (std::size_t g = g0; g < g1; ++g) init_group(plan, g * kGroupSize, groups[g - g0]);
      std::uint64_t skipped = 0;
      for (std::size_t b0 = 0; b0 < n_blocks; b0 += tile) {
        for (GroupScan& group : groups) {
          group.args.block_begin = b0;
          group.args.block_end = std::min(n_blocks, b0 + tile);
          skipped += kernel.search(group.args);
        }
      }
      count_skipped(skipped);
      for (std::size_t g = g0; g < g1; ++g) finalize_group(groups[g - g0], &out[g * kGroupSize]);
    }
  });
}

// Scores windows of blocks for every query on all workers (each task one tile
// of blocks for all groups, so the codes are read once), and offers each
// query's scores of a window in row order, one task per query. With fewer
// queries than half the workers, the offers of a window would leave most
// workers idle, so they run while the next window is scored: two score
// buffers then alternate. Each query's offers are exactly those of a one-task
// scan, in the same order, so are the results.
void scan_split_blocks(const kernels::Kernel& kernel, const ScanPlan& plan, std::size_t nq,
                       const ScanOptions& options, std::vector<RankedRows>& out) {
  const std::size_t n_blocks = plan.blocked->n_blocks;
  const std::size_t n_groups = (nq + kGroupSize - 1) / kGroupSize;
  std::vector<GroupScan> groups(n_groups);
  for (std::size_t g = 0; g < n_groups; ++g) init_group(plan, g * kGroupSize, groups[g]);

  // A score buffer keeps its size whatever the batch. Overlapped, a few
  // windows at least, so that most offers overlap scoring, but each large
  // enough to keep every worker busy.
  const std::size_t workers = base::pool::size();
  const bool overlap = 2 * nq < workers;
  const std::size_t window_bytes = or_default(options.window_bytes, kWindowBytes);
  const std::size_t task_blocks =
      blocks_for_bytes(or_default(options.task_bytes, kTaskBytes), plan.code_bytes);
  std::size_t window_blocks =
      std::min(even_at_least_two(n_blocks),
               even_at_least_two(window_bytes / (nq * pack::kBlockRows * sizeof(float))));
  if (overlap) {
    window_blocks = std::min(window_blocks, even_at_least_two(std::max(
                                                n_blocks / kMinWindows, workers * task_blocks)));
  }
  const std::size_t window_task_blocks = std::min(window_blocks, task_blocks);
  const std::size_t stride = window_blocks * pack::kBlockRows;
  std::vector<float> buffers[2] = {std::vector<float>(nq * stride),
                                   std::vector<float>(overlap ? nq * stride : 0)};
  std::atomic<std::uint64_t> skipped{0};

  auto score_task = [&](std::size_t window, std::size_t t, float* scores) {
    const std::size_t window_end = std::min(n_blocks, window + window_blocks);
    const std::size_t b0 = window + t * window_task_blocks;
    const std::size_t b1 = std::min(window_end, b0 + window_task_blocks);
    std::uint64_t count = 0;
    for (std::size_t g = 0; g < n_groups; ++g) {
      float* dst = scores + g * kGroupSize * stride + (b0 - window) * pack::kBlockRows;
      count += kernel.score(groups[g].args, b0, b1, dst, stride);
    }
    if (count != 0) skipped.fetch_add(count, std::memory_order_relaxed);
  };
  auto offer_task = [&](std::size_t window, std::size_t q, const float* scores) {
    const std::size_t window_end = std::min(n_blocks, window + window_blocks);
    QueryTopK& state = groups[q / kGroupSize].states[q % kGroupSize];
    const float* query_scores = scores + q * stride;
    for (std::size_t c = window; c < window_end; ++c) {
      if (plan.allow_bits != nullptr &&
          static_cast<std::uint32_t>(plan.allow_bits[c >> 1] >> ((c & 1) * 32)) == 0) {
        continue;
      }
      const auto first_row = static_cast<std::uint32_t>(c * pack::kBlockRows);
      const auto end_row = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(plan.n_rows, std::uint64_t{first_row} + pack::kBlockRows));
      offer_block_scores(query_scores + (c - window) * pack::kBlockRows, first_row, end_row,
                         plan.allow_bits, state);
    }
  };

  // Step w offers window w - 1 and scores window w, both at once when
  // overlapped. The pool runs contiguous runs of items on one worker, so the
  // offers are spread evenly over the items rather than queued behind each other.
  const std::size_t n_windows = (n_blocks + window_blocks - 1) / window_blocks;
  for (std::size_t w = 0; w <= n_windows; ++w) {
    const std::size_t offers = w > 0 ? nq : 0;
    std::size_t tasks = 0;
    if (w < n_windows) {
      const std::size_t window_end = std::min(n_blocks, (w + 1) * window_blocks);
      tasks = (window_end - w * window_blocks + window_task_blocks - 1) / window_task_blocks;
    }
    float* scoring = buffers[overlap ? w % 2 : 0].data();
    const float* offering = buffers[overlap ? (w + 1) % 2 : 0].data();
    if (!overlap) {
      base::pool::parallel_for(offers, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t q = begin; q < end; ++q) offer_task((w - 1) * window_blocks, q, offering);
      });
      base::pool::parallel_for(tasks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) score_task(w * window_blocks, t, scoring);
      });
      continue;
    }
    // Offer j is item j * period; score tasks fill the other items in order.
    const std::size_t period = offers > 0 ? (offers + tasks) / offers : 1;
    base::pool::parallel_for(offers + tasks, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (offers > 0 && i % period == 0 && i / period < offers) {
          offer_task((w - 1) * window_blocks, i / period, offering);
        } else {
          const std::size_t offers_before = offers > 0 ? std::min(offers, (i + period - 1) / period) : 0;
          score_task(w * window_blocks, i - offers_before, scoring);
        }
      }
    });
  }
  count_skipped(skipped.load(std::memory_order_relaxed));
  for (std::size_t g = 0; g < n_groups; ++g) finalize_group(groups[g], &out[g * kGroupSize]);
}

ScanStrategy choose_strategy(const ScanPlan& plan, std::size_t nq) {
  const std::size_t workers = base::pool::size();
  const std::size_t n_groups = (nq + kGroupSize - 1) / kGroupSize;
  // Too few blocks to be worth spreading, or nothing to spread them over.
  if (workers <= 1 || plan.blocked->n_blocks < 4 * workers) {
    return n_groups > 1 ? ScanStrategy::kTiledGroups : ScanStrategy::kGroupTasks;
  }
  // Fewer groups than workers: only a split scan keeps every worker busy.
  if (n_groups < workers) return ScanStrategy::kSplitBlocks;
  // Bytes moved per row: tiled groups read the codes once per task; a split
  // scan reads them once and writes and reads a 4-byte score per query.
  const std::size_t row_bytes = plan.code_bytes;
  const std::size_t tiled = workers * row_bytes;
  const std::size_t split = row_bytes + 8 * nq;
  return split < tiled ? ScanStrategy::kSplitBlocks : ScanStrategy::kTiledGroups;
}

}  // namespace

CalibratedQueries calibrate_queries(std::span<const float> rotated, std::size_t dim,
                                    std::span<const float> tqplus_scale,
                                    std::span<const float> tqplus_shift) {
  assert(dim > 0 && rotated.size() % dim == 0);
  const std::size_t nq = rotated.size() / dim;
  CalibratedQueries out;
  out.terms.assign(nq, 0.0f);
  if (tqplus_shift.empty()) {
    out.values.assign(rotated.begin(), rotated.end());
    return out;
  }
  assert(tqplus_shift.size() == dim && tqplus_scale.size() == dim);
  out.values.resize(rotated.size());
  base::pool::parallel_for(nq, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t q = begin; q < end; ++q) {
      const float* in = rotated.data() + q * dim;
      float* calibrated = out.values.data() + q * dim;
      double term = 0.0;
      for (std::size_t j = 0; j < dim; ++j) {
        calibrated[j] = in[j] / tqplus_scale[j];
        term -= static_cast<double>(tqplus_shift[j]) * static_cast<double>(in[j]);
      }
      out.terms[q] = static_cast<float>(term);
    }
  });
  return out;
}

QueryNeonLut build_query_lut(std::size_t query, std::span<const float> calibrated,
                             std::size_t dim, std::span<const float> centroids,
                             std::size_t bit_width, std::span<const float> terms) {
  assert(bit_width >= 2 && bit_width <= 4);
  assert(centroids.size() == (std::size_t{1} << bit_width));
  const std::size_t e = pack::codes_per_byte(bit_width);
  const std::size_t B = pack::code_bytes_per_row(dim, bit_width);
  const float* q = calibrated.data() + query * dim;
  const float* cent = centroids.data();

  std::vector<float> values(B * 32);
  std::vector<float> minima(B * 2);
  float range = 0.0f;
  float bias_sum = 0.0f;
  for (std::size_t i = 0; i < B; ++i) {
    float lo[2];
    float hi[2];
    for (std::size_t t = 0; t < 2; ++t) {
      const std::size_t c0 = e * i + t * (e / 2);
      float mn = FLT_MAX;
      float mx = -FLT_MAX;
      for (unsigned j = 0; j < 16; ++j) {
        float v = 0.0f;
        if (bit_width == 2) {
          v = v + q[c0] * cent[j >> 2];
          v = v + q[c0 + 1] * cent[j & 3];
        } else if (bit_width == 3) {
          v = v + q[c0] * cent[j & 7];
        } else {
          v = v + q[c0] * cent[j];
        }
        values[i * 32 + t * 16 + j] = v;
        if (v < mn) mn = v;
        if (v > mx) mx = v;
      }
      lo[t] = mn;
      hi[t] = mx;
      minima[i * 2 + t] = mn;
    }
    const float spread0 = hi[0] - lo[0];
    const float spread1 = hi[1] - lo[1];
    if (spread0 > range) range = spread0;
    if (spread1 > range) range = spread1;
    bias_sum = bias_sum + (lo[0] + lo[1]);
  }

  QueryNeonLut out;
  out.scale = range > 1e-10f ? range / 127.0f : 1.0f;
  const float inv = 1.0f / out.scale;
  out.lut.resize(B * 32);
  for (std::size_t x = 0; x < B * 32; ++x) {
    out.lut[x] = quantize_entry((values[x] - minima[x / 16]) * inv);
  }
  out.bias = bias_sum + terms[query];
  return out;
}

std::vector<RankedRows> scan_query_group(const ScanPlan& plan, std::size_t first) {
  GroupScan group;
  init_group(plan, first, group);
  count_skipped(kernels::active_kernel().search(group.args));
  std::vector<RankedRows> out(group.states.size());
  finalize_group(group, out.data());
  return out;
}

namespace {

// The caller-facing checks shared by every search, in their order: query
// length, query values, row count. Returns the number of queries.
SearchExpected<std::size_t> check_search(const IndexView& index, std::span<const float> queries) {
  const std::size_t dim = *index.dim;
  assert(dim > 0 && dim % 8 == 0);
  if (queries.size() % dim != 0) {
    return base::fail(SearchError{SearchError::Kind::kQueryLengthNotMultipleOfDim,
                                  "query buffer length " + std::to_string(queries.size()) +
                                      " is not a multiple of dim " + std::to_string(dim)});
  }
  for (std::size_t x = 0; x < queries.size(); ++x) {
    if (!base::within_value_bound(queries[x])) {
      return base::fail(invalid_query_value(x, dim, queries[x]));
    }
  }
  const std::size_t n = index.n_vectors;
  if (n > kMaxRows) {
    return base::fail(SearchError{SearchError::Kind::kTooManyRows,
                                  "index holds " + std::to_string(n) +
                                      " rows; a search supports at most " +
                                      std::to_string(kMaxRows)});
  }
  return queries.size() / dim;
}

// The first 64-byte boundary at or after `p`.
float* align_floats(float* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<float*>((address + 63) & ~std::uintptr_t{63});
}

// Every query's lookup tables.
std::vector<QueryNeonLut> query_tables(const IndexView& index, std::span<const float> queries,
                                       std::size_t nq, std::span<const float> rotation,
                                       std::span<const float> centroids) {
  const std::size_t dim = *index.dim;
  std::vector<float> rotated(nq * dim, 0.0f);
  // One product per query, the one a query searched alone makes, from and
  // into buffers of one alignment: the library's sums change with the rows
  // of a product, and a query's scores must not depend on its batch.
  base::pool::parallel_for(nq, 4, [&](std::size_t begin, std::size_t end) {
    constexpr std::size_t kAlign = 64 / sizeof(float);
    std::vector<float> buffer(2 * dim + 2 * kAlign);
    float* const in = align_floats(buffer.data());
    float* const out = align_floats(in + dim);
    for (std::size_t q = begin; q < end; ++q) {
      std::copy_n(queries.data() + q * dim, dim, in);
      dense::multiply_transposed(in, rotation.data(), out, 1, dim, dim);
      std::copy_n(out, dim, rotated.data() + q * dim);
    }
  });
  const CalibratedQueries calibrated =
      calibrate_queries(rotated, dim, index.tqplus_scale, index.tqplus_shift);
  std::vector<QueryNeonLut> tables(nq);
  base::pool::parallel_for(nq, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t q = begin; q < end; ++q) {
      tables[q] = build_query_lut(q, calibrated.values, dim, centroids, index.bit_width,
                                  calibrated.terms);
    }
  });
  return tables;
}

SearchResults flatten(std::vector<RankedRows>& ranked, std::size_t nq, std::size_t k_eff) {
  SearchResults results;
  results.nq = nq;
  results.k = k_eff;
  results.scores.assign(nq * k_eff, -std::numeric_limits<float>::infinity());
  results.indices.assign(nq * k_eff, 0);
  for (std::size_t q = 0; q < nq; ++q) {
    std::copy(ranked[q].scores.begin(), ranked[q].scores.end(), results.scores.begin() + q * k_eff);
    std::copy(ranked[q].rows.begin(), ranked[q].rows.end(), results.indices.begin() + q * k_eff);
  }
  return results;
}

}  // namespace

namespace {

// The search behind both entry points, once the arguments are checked and the
// caches fetched; `bits` (null: every row) allows `allowed` rows.
SearchResults search_checked(const IndexView& index, std::span<const float> queries,
                             std::size_t nq, std::uint64_t k, const std::uint64_t* bits,
                             std::size_t allowed, std::span<const float> rotation,
                             std::span<const float> centroids, const BlockedCache& blocked,
                             const ScanOptions& options);

}  // namespace

SearchExpected<SearchResults> search_with_allow_bits(const IndexView& index,
                                                     std::span<const float> queries,
                                                     std::uint64_t k,
                                                     std::span<const std::uint64_t> allow_bits,
                                                     std::size_t allowed,
                                                     const ScanOptions& options) {
  if (!index.dim) return SearchResults{};
  [[maybe_unused]] const std::size_t dim = *index.dim;
  ASSIGN_OR_RETURN(const std::size_t nq, check_search(index, queries));
  const std::size_t n = index.n_vectors;
  const std::span<const float> rotation = index.rotation();
  const std::span<const float> centroids = index.centroids();
  const BlockedCache& blocked = index.blocked();
  assert(index.scales.size() == n);
  assert(rotation.size() == dim * dim);
  if (allow_bits.size() != (n + 63) / 64) {
    return base::fail(SearchError{SearchError::Kind::kMaskLengthMismatch,
                                  "allow bits of " + std::to_string(allow_bits.size()) +
                                      " words do not match index size " + std::to_string(n)});
  }
  return search_checked(index, queries, nq, k, allow_bits.data(), allowed, rotation, centroids,
                        blocked, options);
}

SearchExpected<SearchResults> search_with_mask(const IndexView& index,
                                               std::span<const float> queries, std::uint64_t k,
                                               std::optional<std::span<const std::uint8_t>> mask,
                                               const ScanOptions& options) {
  if (!index.dim) return SearchResults{};
  [[maybe_unused]] const std::size_t dim = *index.dim;
  ASSIGN_OR_RETURN(const std::size_t nq, check_search(index, queries));
  const std::size_t n = index.n_vectors;

  const std::span<const float> rotation = index.rotation();
  const std::span<const float> centroids = index.centroids();
  const BlockedCache& blocked = index.blocked();
  assert(index.scales.size() == n);
  assert(rotation.size() == dim * dim);

  std::vector<std::uint64_t> allow_bits;
  std::size_t allowed = n;
  if (mask) {
    if (mask->size() != n) {
      return base::fail(SearchError{SearchError::Kind::kMaskLengthMismatch,
                                    "mask length " + std::to_string(mask->size()) +
                                        " does not match index size " + std::to_string(n)});
    }
    allow_bits.assign((n + 63) / 64, 0);
    // Eight mask bytes at a time: a sparse mask is mostly zero words.
    const std::uint8_t* bytes = mask->data();
    std::size_t r = 0;
    for (; r + 8 <= n; r += 8) {
      std::uint64_t eight;
      std::memcpy(&eight, bytes + r, sizeof eight);
      if (eight == 0) continue;
      for (std::size_t j = 0; j < 8; ++j) {
        if (bytes[r + j] != 0) allow_bits[(r + j) >> 6] |= std::uint64_t{1} << ((r + j) & 63);
      }
    }
    for (; r < n; ++r) {
      if (bytes[r] != 0) allow_bits[r >> 6] |= std::uint64_t{1} << (r & 63);
    }
    allowed = 0;
    for (std::uint64_t word : allow_bits) allowed += static_cast<std::size_t>(std::popcount(word));
  }
  return search_checked(index, queries, nq, k, mask ? allow_bits.data() : nullptr, allowed,
                        rotation, centroids, blocked, options);
}

namespace {

SearchResults search_checked(const IndexView& index, std::span<const float> queries,
                             std::size_t nq, std::uint64_t k, const std::uint64_t* bits,
                             std::size_t allowed, std::span<const float> rotation,
                             std::span<const float> centroids, const BlockedCache& blocked,
                             const ScanOptions& options) {
  const std::size_t dim = *index.dim;
  const std::size_t n = index.n_vectors;
  const bool masked = bits != nullptr;
  SearchResults results;
  results.nq = nq;
  const std::size_t k_eff = static_cast<std::size_t>(std::min<std::uint64_t>(k, allowed));
  if (k_eff == 0) return results;
  results.k = k_eff;
  if (nq == 0) return results;

  std::vector<QueryNeonLut> tables = query_tables(index, queries, nq, rotation, centroids);
  const std::size_t n_groups = (nq + kGroupSize - 1) / kGroupSize;

  // Few allowed rows sit one or two to a block: scoring them one by one
  // costs less than scanning every block they touch.
  if (masked && allowed * kSparseRowRatio <= n) {
    std::vector<std::uint32_t> rows;
    rows.reserve(allowed);
    std::size_t touched = 0;
    for (std::size_t w = 0; w < (n + 63) / 64; ++w) {
      const std::uint64_t word = bits[w];
      touched += (static_cast<std::uint32_t>(word) != 0) + ((word >> 32) != 0);
      for (std::uint64_t left = word; left != 0; left &= left - 1) {
        rows.push_back(
            static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(left))));
      }
    }
    // What the block scan would have counted as skipped.
    const bool portable = base::cpu::active_level() == base::cpu::KernelLevel::kPortable;
    count_skipped((blocked.n_blocks - touched) * (portable ? nq : n_groups));
    const std::size_t B = pack::code_bytes_per_row(dim, index.bit_width);
    std::vector<float> scores(rows.size());
    std::vector<RankedRows> ranked(nq);
    for (std::size_t q = 0; q < nq; ++q) {
      base::pool::parallel_for(rows.size(), kSparseTaskRows,
                               [&](std::size_t begin, std::size_t end) {
                                 for (std::size_t i = begin; i < end; ++i) {
                                   scores[i] =
                                       sparse_row_score(blocked, B, tables[q], rows[i], portable) *
                                       index.scales[rows[i]];
                                 }
                               });
      QueryTopK state(k_eff);
      for (std::size_t i = 0; i < rows.size(); ++i) offer(state, scores[i], rows[i]);
      ranked[q] = finalize(state);
    }
    return flatten(ranked, nq, k_eff);
  }

  ScanPlan plan;
  plan.blocked = &blocked;
  plan.code_bytes = pack::code_bytes_per_row(dim, index.bit_width);
  plan.tables = tables;
  plan.row_scales = index.scales;
  plan.n_rows = static_cast<std::uint32_t>(n);
  plan.k = k_eff;
  plan.allow_bits = bits;

  ScanStrategy strategy = options.strategy;
  if (strategy == ScanStrategy::kAuto) strategy = choose_strategy(plan, nq);
  const kernels::Kernel kernel = kernels::active_kernel();
  std::vector<RankedRows> ranked(nq);
  switch (strategy) {
    case ScanStrategy::kAuto:
    case ScanStrategy::kGroupTasks:
      base::pool::parallel_for(n_groups, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) {
          std::vector<RankedRows> group = scan_query_group(plan, g * kGroupSize);
          std::move(group.begin(), group.end(), ranked.begin() + g * kGroupSize);
        }
      });
      break;
    case ScanStrategy::kTiledGroups:
      scan_tiled_groups(kernel, plan, n_groups, std::min(n_groups, base::pool::size()), options,
                        ranked);
      break;
    case ScanStrategy::kSplitBlocks:
      scan_split_blocks(kernel, plan, nq, options, ranked);
      break;
  }
  return flatten(ranked, nq, k_eff);
}

}  // namespace

RowRuns build_row_runs(const IndexView& index,
                       std::span<const std::vector<std::uint32_t>> runs) {
  RowRuns out;
  out.first_block.push_back(0);
  if (!index.dim) return out;
  const std::size_t dim = *index.dim;
  const std::size_t B = pack::code_bytes_per_row(dim, index.bit_width);
  std::size_t positions = 0;
  for (const auto& run : runs) {
    positions += (run.size() + pack::kBlockRows - 1) / pack::kBlockRows * pack::kBlockRows;
  }
  // Padding positions keep zero codes and a zero scalar; they are never offered.
  const BlockedCache& blocked = index.blocked();
  out.blocked.n_blocks = positions / pack::kBlockRows;
  pack::resize_zeroed(out.blocked.data, out.blocked.n_blocks * B * pack::kGroupBytes);
  std::vector<std::uint8_t> bytes(B);
  out.scales.assign(positions, 0.0f);
  out.rows.assign(positions, kNoRow);
  std::size_t at = 0;
  for (const auto& run : runs) {
    for (std::size_t i = 0; i < run.size(); ++i) {
      const std::uint32_t row = run[i];
      assert(row < index.n_vectors);
      pack::read_code_bytes(blocked, row, B, bytes.data());
      pack::write_code_bytes(out.blocked, at + i, B, bytes.data());
      out.scales[at + i] = index.scales[row];
      out.rows[at + i] = row;
    }
    at += (run.size() + pack::kBlockRows - 1) / pack::kBlockRows * pack::kBlockRows;
    out.first_block.push_back(at / pack::kBlockRows);
  }
  return out;
}

SearchExpected<SearchResults> search_runs(const IndexView& index, const RowRuns& runs,
                                          std::span<const float> queries, std::uint64_t k,
                                          std::span<const std::size_t> selected) {
  if (!index.dim) return SearchResults{};
  const std::size_t dim = *index.dim;
  ASSIGN_OR_RETURN(const std::size_t nq, check_search(index, queries));
  const std::span<const float> rotation = index.rotation();
  const std::span<const float> centroids = index.centroids();

  // The selected runs' blocks, cut into pieces that the pool scores.
  struct Piece {
    std::size_t first_block, end_block, offset;
  };
  std::vector<Piece> pieces;
  std::size_t positions = 0;
  const std::size_t piece_blocks = kRunTaskBlocks;
  for (std::size_t run : selected) {
    assert(run + 1 < runs.first_block.size());
    for (std::size_t b = runs.first_block[run]; b < runs.first_block[run + 1]; b += piece_blocks) {
      const std::size_t e = std::min(runs.first_block[run + 1], b + piece_blocks);
      pieces.push_back(Piece{b, e, positions});
      positions += (e - b) * pack::kBlockRows;
    }
  }
  // The selected rows as a bitset over the index's rows: offers in ascending
  // row order, a row held twice offered once, and the blocks a mask skips.
  const std::size_t n = index.n_vectors;
  std::vector<std::uint64_t> bits((n + 63) / 64, 0);
  for (const Piece& piece : pieces) {
    for (std::size_t p = piece.first_block * pack::kBlockRows;
         p < piece.end_block * pack::kBlockRows; ++p) {
      const std::uint32_t row = runs.rows[p];
      if (row != kNoRow) bits[row >> 6] |= std::uint64_t{1} << (row & 63);
    }
  }
  std::size_t allowed = 0;
  std::size_t touched = 0;
  for (std::uint64_t word : bits) {
    allowed += static_cast<std::size_t>(std::popcount(word));
    touched += (static_cast<std::uint32_t>(word) != 0) + ((word >> 32) != 0);
  }

  SearchResults results;
  results.nq = nq;
  const std::size_t k_eff = static_cast<std::size_t>(std::min<std::uint64_t>(k, allowed));
  if (k_eff == 0) return results;
  results.k = k_eff;
  if (nq == 0) return results;

  const std::size_t n_blocks = (n + pack::kBlockRows - 1) / pack::kBlockRows;
  const std::size_t n_groups = (nq + kGroupSize - 1) / kGroupSize;
  const bool portable = base::cpu::active_level() == base::cpu::KernelLevel::kPortable;
  count_skipped((n_blocks - touched) * (portable ? nq : n_groups));

  std::vector<QueryNeonLut> tables = query_tables(index, queries, nq, rotation, centroids);

  // Scores of every selected position, query-major, one task per piece and group.
  const kernels::Kernel kernel = kernels::active_kernel();
  const std::size_t stride = positions;
  // Buffers of the calling thread kept across searches: fresh pages for them
  // on every query cost more than scoring a few clusters. (The pool's tasks
  // reach them through these pointers, not as their own thread_locals.)
  thread_local std::vector<float> score_buffer;
  score_buffer.resize(nq * stride);
  float* const scores = score_buffer.data();
  std::vector<GroupScan> groups(n_groups);
  ScanPlan plan;
  plan.blocked = &runs.blocked;
  plan.code_bytes = pack::code_bytes_per_row(dim, index.bit_width);
  plan.tables = tables;
  plan.row_scales = runs.scales;
  plan.n_rows = static_cast<std::uint32_t>(runs.rows.size());
  plan.k = k_eff;
  for (std::size_t g = 0; g < n_groups; ++g) init_group(plan, g * kGroupSize, groups[g]);
  // Tasks of consecutive pieces of about kRunTaskBlocks blocks in all.
  std::vector<std::size_t> task_first{0};
  for (std::size_t i = 0, blocks = 0; i < pieces.size(); ++i) {
    blocks += pieces[i].end_block - pieces[i].first_block;
    if (blocks >= kRunTaskBlocks && i + 1 < pieces.size()) {
      task_first.push_back(i + 1);
      blocks = 0;
    }
  }
  task_first.push_back(pieces.size());
  const std::size_t tasks = task_first.size() - 1;
  base::pool::parallel_for(tasks * n_groups, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const std::size_t g = t / tasks;
      for (std::size_t i = task_first[t % tasks]; i < task_first[t % tasks + 1]; ++i) {
        kernel.score(groups[g].args, pieces[i].first_block, pieces[i].end_block,
                     scores + g * kGroupSize * stride + pieces[i].offset, stride);
      }
    }
  });

  // Offered in ascending row order, as a masked scan offers them.
  std::vector<RankedRows> ranked(nq);
  thread_local std::vector<float> row_buffer;
  if (row_buffer.size() < n) row_buffer.resize(n);
  float* const by_row = row_buffer.data();
  for (std::size_t q = 0; q < nq; ++q) {
    const float* query_scores = scores + q * stride;
    for (const Piece& piece : pieces) {
      const std::size_t first = piece.first_block * pack::kBlockRows;
      for (std::size_t p = first; p < piece.end_block * pack::kBlockRows; ++p) {
        const std::uint32_t row = runs.rows[p];
        if (row != kNoRow) by_row[row] = query_scores[piece.offset + p - first];
      }
    }
    QueryTopK state(k_eff);
    for (std::size_t w = 0; w < bits.size(); ++w) {
      for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
        const auto row =
            static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
        offer(state, by_row[row], row);
      }
    }
    ranked[q] = finalize(state);
  }
  return flatten(ranked, nq, k_eff);
}

void prepare(const IndexView& index) {
  if (!index.dim) return;
  (void)index.rotation();
  (void)index.centroids();
  (void)index.blocked();
}

}  // namespace spindrel::search
