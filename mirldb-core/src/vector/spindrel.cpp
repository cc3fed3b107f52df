/*
 * Couples a quantized vector index, which knows rows by stable id and slot, with the chunk and
 * document names of those slots. Searches validate their input, scan on a device or through the
 * library, let settled_scan order equal scores by name, and have assemble_rows turn ids into named
 * hits. Building and changing rows keeps the library's slots and row_names_ in step: each slot
 * must carry the names of the row now stored there. A change of rows also takes a new stamp and
 * patches or drops the device copy.
 */
#include "mirldb-core/src/vector/spindrel.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <set>
#include <tuple>
#include <unordered_set>

#include "base/src/pool.h"
#include "mirldb-core/src/vector/math.h"
#include "mirldb-core/src/vector/stable_ids.h"
#include "spindrel/src/codebook.h"
#include "spindrel/src/rotation.h"

namespace mirldb::vector {
namespace {

// A library result by slot, its slots turned into stable ids.
FlatScan by_stable_id(spindrel::SearchResults found,
                      const std::vector<std::uint64_t>& slot_ids) {
  FlatScan scan;
  scan.k = found.k;
  scan.scores = std::move(found.scores);
  scan.ids.reserve(found.indices.size());
  for (std::int64_t slot : found.indices) {
    const auto at = static_cast<std::size_t>(slot);
    // A negative slot becomes a huge unsigned number and fails the bound too. The all-ones id
    // keeps ids and scores equally long, so the later size checks still compare like with like.
    scan.ids.push_back(at < slot_ids.size() ? slot_ids[at] : ~std::uint64_t{0});
  }
  return scan;
}

// Rows at which a device scan starts to pay, and queries for a batched one.
constexpr std::size_t kGpuMinRows = 256;
// Applies to batches only: search tries the device for a lone query on the row minimum alone.
constexpr std::size_t kGpuMinBatchQueries = 4;

CoreError top_k_not_positive() { return CoreError::invalid_argument("top_k must be positive"); }
CoreError query_dim_mismatch() {
  return CoreError::invalid_argument("query dimension does not match Spindrel index");
}
CoreError chunk_dim_mismatch() {
  return CoreError::invalid_argument("chunk embeddings do not match native_dim");
}

bool device_scan_allowed(std::size_t rows, const GpuState& gpu) {
  return rows >= kGpuMinRows && gpu_scan_enabled() && gpu_backend_available(gpu);
}

// The chunks' vectors concatenated; fails on the first of the wrong length.
CoreResult<std::vector<float>> flatten_chunk_vectors(std::span<const CoreVectorChunk> chunks,
                                                     std::uint64_t dim) {
  std::vector<float> flat;
  flat.reserve(chunks.size() * dim);
  for (const CoreVectorChunk& chunk : chunks) {
    // Checked before the append, so a vector of the wrong length never shifts the rows behind it
    // in the flat buffer.
    if (chunk.vector.size() != dim) return base::fail(chunk_dim_mismatch());
    flat.insert(flat.end(), chunk.vector.begin(), chunk.vector.end());
  }
  return flat;
}

// Stamps of row states, never reused within a process.
std::uint64_t next_rows_stamp() {
  static std::atomic<std::uint64_t> next{0};
  // The increment comes before the value is returned, so the first stamp is 1 and 0 is never given
  // out.
  return ++next;
}

std::vector<std::string> chunk_ids_of(std::span<const CoreVectorChunk> chunks) {
  std::vector<std::string> ids;
  ids.reserve(chunks.size());
  for (const CoreVectorChunk& chunk : chunks) ids.push_back(chunk.chunk_id);
  return ids;
}

}  // namespace

CoreError core_error(const std::error_code& error) { return CoreError::internal(error.message()); }

CoreResult<SpindrelNativeIndex> SpindrelNativeIndex::build(std::span<const CoreVectorChunk> chunks,
                                                           std::uint64_t dim,
                                                           std::uint64_t bit_width) {
  if (dim == 0) return base::fail(CoreError::invalid_argument("native_dim must be positive"));
  if (bit_width != 2 && bit_width != 4) {
    return base::fail(CoreError::invalid_argument("Spindrel bit_width must be 2 or 4"));
  }
  ASSIGN_OR_RETURN(std::vector<float> flat, flatten_chunk_vectors(chunks, dim));
  const std::vector<std::string> chunk_ids = chunk_ids_of(chunks);
  // The ids are derived from the whole list at once and stand in the same order as the chunks; the
  // library rows and the names below are both matched to chunks by that position.
  const std::vector<std::uint64_t> stable_ids = stable_uint64_ids_for_chunk_ids(chunk_ids);

  auto created = spindrel::id_map::IdMapIndex::create(dim, bit_width);
  if (!created) return base::fail(CoreError::internal(created.error().message));
  spindrel::id_map::IdMapIndex index = std::move(created).value();
  // No chunks is valid input and gives an empty index, with adding and preparing skipped.
  if (!chunks.empty()) {
    auto added = index.add_with_ids_2d(flat, dim, stable_ids);
    if (!added) return base::fail(CoreError::internal(added.error().message));
    index.prepare();
  }

  // These are views into `chunks`; from_id_parts copies their bytes before returning, so nothing
  // outlives the input.
  std::vector<ChunkName> names;
  names.reserve(chunks.size());
  for (const CoreVectorChunk& chunk : chunks) names.push_back({chunk.chunk_id, chunk.document_id});
  return from_id_parts(std::move(index), names, stable_ids, dim, bit_width);
}

SpindrelNativeIndex SpindrelNativeIndex::from_id_parts(spindrel::id_map::IdMapIndex index,
                                                       std::span<const ChunkName> names,
                                                       std::span<const std::uint64_t> stable_ids,
                                                       std::uint64_t dim, std::uint64_t bit_width) {
  SpindrelNativeIndex out(std::move(index), dim, bit_width);
  // Names and ids are paired by position, and the surplus of the longer list is ignored.
  const std::size_t count = std::min(names.size(), stable_ids.size());
  std::size_t chunk_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) chunk_bytes += names[i].chunk_id.size();
  // The slots must exist before they can be named, and rows that get no name from the list stay
  // present but unnamed.
  out.row_names_.resize(out.row_count());
  out.row_names_.reserve(count, chunk_bytes);
  // The id lookups are independent and a million of them miss the cache:
  // they run side by side; the naming that follows is sequential.
  constexpr std::size_t kNotHeld = ~std::size_t{0};
  std::vector<std::size_t> slots(count);
  base::pool::parallel_for(count, 16384, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // An id the index does not hold is marked instead of failing, and its name is skipped below.
      // Each block writes only its own elements.
      slots[i] = out.index_.slot_of(stable_ids[i]).value_or(kNotHeld);
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    if (slots[i] == kNotHeld) continue;
    // An id listed twice leads to the same slot, and naming requires an unnamed slot. Clearing it
    // first makes the last name win.
    out.unname_slot(slots[i]);
    out.name_slot(slots[i], names[i].chunk_id, names[i].document_id);
  }
  out.rows_stamp_ = next_rows_stamp();
  return out;
}

SpindrelNativeIndex SpindrelNativeIndex::from_row_names(spindrel::id_map::IdMapIndex index,
                                                        RowNames row_names, std::uint64_t dim,
                                                        std::uint64_t bit_width) {
  // Checked before the index is moved from. The names are taken as they stand, so they must
  // already be in the index's slot order.
  assert(row_names.size() == index.n_vectors());
  SpindrelNativeIndex out(std::move(index), dim, bit_width);
  out.row_names_ = std::move(row_names);
  out.rows_stamp_ = next_rows_stamp();
  return out;
}

void SpindrelNativeIndex::name_slot(std::size_t slot, std::string_view chunk_id,
                                    std::string_view document_id) {
  row_names_.name(slot, chunk_id, document_id);
}

void SpindrelNativeIndex::unname_slot(std::size_t slot) { row_names_.unname(slot); }

void SpindrelNativeIndex::move_slot(std::size_t from, std::size_t to) {
  row_names_.move(from, to);
}

std::optional<std::string_view> SpindrelNativeIndex::chunk_id_of(std::uint64_t stable_id) const {
  const auto slot = index_.slot_of(stable_id);
  // A stable id may be unknown to the index, or its row may have no names; both give nullopt. The
  // view returned lasts only until the names next change.
  if (!slot || *slot >= row_names_.size() || !row_names_.named(*slot)) return std::nullopt;
  return row_names_.chunk_id(*slot);
}

std::optional<std::string_view> SpindrelNativeIndex::document_id_of(
    std::uint64_t stable_id) const {
  const auto slot = index_.slot_of(stable_id);
  if (!slot || *slot >= row_names_.size() || !row_names_.named(*slot)) return std::nullopt;
  return row_names_.document_id(*slot);
}

std::optional<std::uint64_t> SpindrelNativeIndex::stable_id_of(std::string_view chunk_id) const {
  const auto slot = row_names_.slot_of_chunk(chunk_id);
  if (!slot) return std::nullopt;
  // Names are kept by slot, so the id is read from whichever row occupies that slot now.
  return index_.slot_to_id()[*slot];
}

std::map<std::uint64_t, std::string> SpindrelNativeIndex::chunk_ids_by_stable() const {
  std::map<std::uint64_t, std::string> out;
  const std::vector<std::uint64_t>& ids = index_.slot_to_id();
  for (std::size_t slot = 0; slot < row_names_.size(); ++slot) {
    if (row_names_.named(slot)) out.emplace(ids[slot], row_names_.chunk_id(slot));
  }
  return out;
}

std::map<std::uint64_t, std::string> SpindrelNativeIndex::document_ids_by_stable() const {
  std::map<std::uint64_t, std::string> out;
  const std::vector<std::uint64_t>& ids = index_.slot_to_id();
  for (std::size_t slot = 0; slot < row_names_.size(); ++slot) {
    if (row_names_.named(slot)) out.emplace(ids[slot], row_names_.document_id(slot));
  }
  return out;
}

std::map<std::string, std::uint64_t, std::less<>> SpindrelNativeIndex::stable_ids_by_chunk() const {
  std::map<std::string, std::uint64_t, std::less<>> out;
  for (std::size_t slot = 0; slot < row_names_.size(); ++slot) {
    if (!row_names_.named(slot)) continue;
    // A chunk id two rows have looks up only one of them.
    const std::string_view chunk_id = row_names_.chunk_id(slot);
    // Goes through the lookup rather than using this slot's own id, so rows sharing a chunk id all
    // yield the id that stable_id_of reports.
    if (const auto id = stable_id_of(chunk_id)) out.emplace(chunk_id, *id);
  }
  return out;
}

RowBits SpindrelNativeIndex::rows_of_documents(
    const std::set<std::string, std::less<>>& document_ids) const {
  RowBits out;
  // One bit per slot, rounded up to whole words: 130 rows take 3 words.
  out.words.assign((row_count() + 63) / 64, 0);
  for (const std::string& id : document_ids) {
    row_names_.for_each_slot_of_document(id, [&](std::size_t slot) {
      // Slot 70 lands in word 1, bit 6.
      std::uint64_t& word = out.words[slot >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
      // Counts a bit only when it was clear, so the count equals the number of set bits. The scans
      // use it to cap k.
      out.count += (word & bit) == 0;
      word |= bit;
    });
  }
  return out;
}

// Runs scan(first, count, fetch) for all queries, asking for one row more than k, and settles the
// order of equal scores. A query whose ties may go on past the fetched rows is searched again
// alone with a doubled fetch. The scan must return each query's rows side by side, with equal
// scores adjacent.
template <typename Scan>
CoreResult<FlatScan> SpindrelNativeIndex::settled_scan(std::size_t nq, std::size_t k,
                                                       Scan scan) const {
  if (nq == 0 || k == 0) return FlatScan{};
  const auto wider = [](std::size_t fetch) {
    // Doubling saturates instead of overflowing, and cut_short treats the saturated value as the
    // end of widening.
    return fetch > SIZE_MAX / 2 ? SIZE_MAX : 2 * fetch;
  };
  // More rows may tie with a query's k-th score while its run of that score
  // reaches the end of what was fetched.
  const auto cut_short = [&](const FlatScan& found, std::size_t q, std::size_t fetch) {
    const std::size_t width = found.k;
    // Fewer rows than asked for means the scan has no more to give, and a width of at most k
    // leaves no row to compare with the k-th.
    if (width < fetch || width <= k || fetch == SIZE_MAX) return false;
    const float kth = found.scores[q * width + k - 1];
    // With k = 3 and a fetch of 4, scores 0.9, 0.7, 0.5, 0.5 are cut short because a fifth row
    // might also score 0.5. With 0.4 in last place the tie is known to be complete. A k-th score
    // of negative infinity is never widened.
    return kth != -std::numeric_limits<float>::infinity() &&
           found.scores[q * width + width - 1] == kth;
  };
  const auto checked = [&](FlatScan found, std::size_t count) -> CoreResult<FlatScan> {
    // Everything after this indexes by query times width, so both buffers are checked against that
    // shape first.
    if (found.scores.size() != count * found.k || found.ids.size() != count * found.k) {
      return base::fail(CoreError::invalid_argument("Spindrel returned malformed result buffers"));
    }
    return found;
  };

  // The one extra row is what shows whether the k-th score continues. For k = 10 the fetches go
  // 11, then 22, then 44, as long as the tie reaches the end.
  const std::size_t first_fetch = k < SIZE_MAX ? k + 1 : k;
  ASSIGN_OR_RETURN(FlatScan found, scan(std::size_t{0}, nq, first_fetch).and_then(
                                       [&](FlatScan f) { return checked(std::move(f), nq); }));
  FlatScan out = settle(found, nq, k);
  // Only a query whose run was cut short searches again, alone: its scores
  // are those of its batch, and the others pay nothing for its ties.
  for (std::size_t q = 0; q < nq; ++q) {
    if (!cut_short(found, q, first_fetch)) continue;
    std::size_t fetch = wider(first_fetch);
    for (;;) {
      ASSIGN_OR_RETURN(FlatScan alone, scan(q, std::size_t{1}, fetch).and_then(
                                           [&](FlatScan f) { return checked(std::move(f), 1); }));
      // The loop ends once the last score differs from the k-th, the scan returns fewer rows than
      // asked for, or the fetch saturates.
      if (cut_short(alone, 0, fetch)) {
        fetch = wider(fetch);
        continue;
      }
      const FlatScan settled = settle(alone, 1, k);
      // The settled rows replace this query's part of the output in place, which works only if
      // they have the same width as the batch result.
      if (settled.k != out.k) {
        return base::fail(
            CoreError::invalid_argument("Spindrel returned malformed result buffers"));
      }
      std::copy(settled.scores.begin(), settled.scores.end(), out.scores.begin() + q * out.k);
      std::copy(settled.ids.begin(), settled.ids.end(), out.ids.begin() + q * out.k);
      break;
    }
  }
  return out;
}

// Reorders rows of equal score by document id, then chunk id, then stable id, and only afterwards
// cuts to k. Which tied rows survive thus depends on their names and not on the order or slot in
// which the scan found them.
FlatScan SpindrelNativeIndex::settle(const FlatScan& found, std::size_t nq, std::size_t k) const {
  const std::size_t width = found.k;
  const std::size_t kept = std::min(k, width);
  // The names of a stable id; an unknown one sorts first and is reported
  // when the hits are named.
  const auto names = [&](std::uint64_t id) {
    const auto slot = index_.slot_of(id);
    // An id without names yields a pair of empty views rather than an error, because this function
    // has no way to fail; assemble_rows rejects such an id later.
    if (!slot || *slot >= row_names_.size() || !row_names_.named(*slot)) {
      return std::pair<std::string_view, std::string_view>();
    }
    return std::pair(row_names_.document_id(*slot), row_names_.chunk_id(*slot));
  };
  std::vector<std::size_t> order(width);
  FlatScan out;
  out.k = kept;
  out.scores.reserve(nq * kept);
  out.ids.reserve(nq * kept);
  for (std::size_t q = 0; q < nq; ++q) {
    const float* scores = found.scores.data() + q * width;
    const std::uint64_t* ids = found.ids.data() + q * width;
    // The permutation is shared by all queries, so it is reset to the scan's order for each.
    for (std::size_t j = 0; j < width; ++j) order[j] = j;
    for (std::size_t run = 0; run < width;) {
      std::size_t end = run + 1;
      while (end < width && scores[end] == scores[run]) ++end;
      if (end - run > 1) {
        // For scores 0.9, 0.5, 0.5 whose last two rows belong to documents b and a, the order
        // becomes 0, 2, 1. With k = 2 the row of document a is kept. Rows with different scores
        // are never exchanged.
        std::sort(order.begin() + run, order.begin() + end, [&](std::size_t a, std::size_t b) {
          return std::tuple(names(ids[a]), ids[a]) < std::tuple(names(ids[b]), ids[b]);
        });
      }
      run = end;
    }
    for (std::size_t j = 0; j < kept; ++j) {
      out.scores.push_back(scores[order[j]]);
      out.ids.push_back(ids[order[j]]);
    }
  }
  return out;
}

CoreResult<std::vector<VectorSearchHit>> SpindrelNativeIndex::search_rows(
    std::span<const float> query, std::uint64_t top_k, const RowBits& rows) const {
  if (top_k == 0) return base::fail(top_k_not_positive());
  if (query.size() != native_dim_) return base::fail(query_dim_mismatch());
  const std::size_t n = row_count();
  if (rows.count == 0 || n == 0) return std::vector<VectorSearchHit>{};
  // The same path as a batch, with one query, so both settle ties alike.
  ASSIGN_OR_RETURN(FlatScan found, scan_batch_rows(query, 1, top_k, rows));
  if (found.k == 0) return std::vector<VectorSearchHit>{};
  ASSIGN_OR_RETURN(auto named, assemble_rows(found.scores, found.ids, 1, found.k));
  return std::move(named.front());
}

// Turns chunk ids into stable ids, dropping unknown ones and later repeats while keeping the order
// of first occurrence. The result may be shorter than the input, or empty although the input was
// not.
std::vector<std::uint64_t> SpindrelNativeIndex::stable_ids_for_chunks(
    std::span<const std::string> chunk_ids) const {
  std::vector<std::uint64_t> out;
  out.reserve(chunk_ids.size());
  for (const std::string& chunk_id : chunk_ids) {
    if (const auto id = stable_id_of(chunk_id)) out.push_back(*id);
  }
  // Distinct chunk ids have distinct stable ids: only a repeated chunk id
  // needs the first-occurrence pass.
  std::vector<std::uint64_t> sorted = out;
  std::sort(sorted.begin(), sorted.end());
  // The sorted copy serves only to detect repeats; without any, the list is returned in its
  // original order and no hash set is built. Ids 7, 3, 7 go on to the pass below and give 7, 3.
  if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return out;
  std::vector<std::uint64_t> first;
  std::unordered_set<std::uint64_t> seen;
  for (std::uint64_t id : out) {
    if (seen.insert(id).second) first.push_back(id);
  }
  return first;
}

CoreResult<FlatScan> SpindrelNativeIndex::library_search(
    std::span<const float> queries, std::size_t k,
    std::optional<std::span<const std::uint64_t>> allowed) const {
  // The allowlist becomes a slot mask of the ids the index holds; the
  // library caps k by the rows it allows, so no held id means no hits.
  std::vector<std::uint8_t> mask;
  // An absent list means no restriction, whereas a list that is present but has no held id gives
  // no hits. The two must not be merged, or a filter matching nothing would return everything.
  if (allowed) {
    std::size_t held = 0;
    std::tie(mask, held) = index_.held_mask(*allowed);
    if (held == 0) return FlatScan{};
  }
  auto found = allowed ? index_.search_with_slot_mask(queries, k, mask)
                       : index_.search_with_allowlist(queries, k, std::nullopt);
  if (!found) return base::fail(CoreError::invalid_argument(found.error().message));
  FlatScan scan;
  scan.scores = std::move(found->scores);
  scan.ids = std::move(found->ids);
  scan.k = found->k;
  return scan;
}

CoreResult<std::vector<VectorSearchHit>> SpindrelNativeIndex::search_one(
    std::span<const float> query, std::size_t k, std::span<const std::uint64_t> allowed,
    bool try_device) const {
  std::vector<std::uint8_t> mask;
  // An empty span means no restriction here, so a caller whose filter matched nothing has to
  // return before calling this, as both callers do.
  if (!allowed.empty()) {
    std::size_t held = 0;
    std::tie(mask, held) = index_.held_mask(allowed);
    if (held == 0) return std::vector<VectorSearchHit>{};
  }
  const std::size_t n = row_count();
  // There is just one query, so the scan's position arguments are ignored and only the fetch
  // matters when it is widened.
  const auto scan = [&](std::size_t, std::size_t, std::size_t fetch) -> CoreResult<FlatScan> {
    // The mask is not passed to the device, so try_device must be false whenever `allowed` is set.
    if (try_device) {
      // The device is asked for no more rows than exist. When that is fewer than the fetch,
      // settled_scan sees a width below the fetch and stops widening.
      const std::size_t rows = std::min(fetch, n);
      if (auto device = gpu_search(query, 1, rows)) {
        return FlatScan{std::move(device->scores), std::move(device->ids), rows};
      }
    }
    // Reached without a device attempt and also when the device returns nothing, so a device
    // failure costs time but not the result.
    auto searched = index_.index().search_with_mask(
        query, fetch,
        allowed.empty() ? std::nullopt : std::optional<std::span<const std::uint8_t>>(mask));
    if (!searched) return base::fail(CoreError::invalid_argument(searched.error().message));
    return by_stable_id(std::move(searched).value(), index_.slot_to_id());
  };
  ASSIGN_OR_RETURN(FlatScan found, settled_scan(1, k, scan));
  if (found.k == 0) return std::vector<VectorSearchHit>{};
  ASSIGN_OR_RETURN(auto named, assemble_rows(found.scores, found.ids, 1, found.k));
  return std::move(named.front());
}

CoreResult<std::vector<VectorSearchHit>> SpindrelNativeIndex::search(
    std::span<const float> query, std::uint64_t top_k,
    std::span<const std::string> allowlist) const {
  if (top_k == 0) return base::fail(top_k_not_positive());
  if (query.size() != native_dim_) return base::fail(query_dim_mismatch());
  const std::vector<std::uint64_t> allowed = stable_ids_for_chunks(allowlist);
  const std::size_t n = row_count();
  // Tests the list the caller gave, not the resolved ids: an empty list searches all rows, but a
  // list of unknown chunks must find nothing.
  if (!allowlist.empty()) {
    if (allowed.empty() || n == 0) return std::vector<VectorSearchHit>{};
    // With top_k 10, 1000 rows and 3 allowed ids, k is 3.
    const std::size_t k = std::min<std::uint64_t>({top_k, n, allowed.size()});
    return search_one(query, k, allowed, false);
  }
  if (n == 0) return std::vector<VectorSearchHit>{};
  const std::size_t k = std::min<std::uint64_t>(top_k, n);
  return search_one(query, k, {}, device_scan_allowed(n, gpu_));
}

CoreResult<std::vector<VectorSearchHit>> SpindrelNativeIndex::search_with_stable_allowlist(
    std::span<const float> query, std::uint64_t top_k,
    std::span<const std::uint64_t> allowlist) const {
  if (top_k == 0) return base::fail(top_k_not_positive());
  if (query.size() != native_dim_) return base::fail(query_dim_mismatch());
  const std::size_t n = row_count();
  // Unlike in search, an empty list here means that no row is allowed.
  if (allowlist.empty() || n == 0) return std::vector<VectorSearchHit>{};
  // k is capped by the held ids in the library.
  return search_one(query, std::min<std::uint64_t>(top_k, n), allowlist, false);
}

spindrel::search::RowRuns SpindrelNativeIndex::build_runs(
    std::span<const std::vector<std::uint64_t>> id_runs) const {
  std::vector<std::vector<std::uint32_t>> runs(id_runs.size());
  // Each run keeps its position even if none of its ids is held, so the run numbers still match
  // id_runs.
  for (std::size_t r = 0; r < id_runs.size(); ++r) {
    runs[r].reserve(id_runs[r].size());
    for (std::uint64_t id : id_runs[r]) {
      if (const auto slot = index_.slot_of(id)) {
        // The runs are handed over as slots, which removal and reordering reassign; only stable
        // ids keep naming the same row.
        runs[r].push_back(static_cast<std::uint32_t>(*slot));
      }
    }
  }
  return spindrel::search::build_row_runs(index_.index().view(), runs);
}

CoreResult<std::vector<VectorSearchHit>> SpindrelNativeIndex::search_runs(
    std::span<const float> query, std::uint64_t top_k, const spindrel::search::RowRuns& runs,
    std::span<const std::size_t> selected) const {
  if (top_k == 0) return base::fail(top_k_not_positive());
  if (query.size() != native_dim_) return base::fail(query_dim_mismatch());
  const std::size_t n = row_count();
  if (n == 0) return std::vector<VectorSearchHit>{};
  // Ties are settled across the selected runs together, with the fetch widened as in the other
  // searches. The library answers in slots, so each result is turned into stable ids before the
  // names are compared.
  ASSIGN_OR_RETURN(
      FlatScan found,
      settled_scan(1, std::min<std::uint64_t>(top_k, n),
                   [&](std::size_t, std::size_t, std::size_t fetch) -> CoreResult<FlatScan> {
                     auto searched = spindrel::search::search_runs(index_.index().view(), runs,
                                                                   query, fetch, selected);
                     if (!searched) {
                       return base::fail(CoreError::invalid_argument(searched.error().message));
                     }
                     return by_stable_id(std::move(searched).value(), index_.slot_to_id());
                   }));
  if (found.k == 0) return std::vector<VectorSearchHit>{};
  ASSIGN_OR_RETURN(auto rows, assemble_rows(found.scores, found.ids, 1, found.k));
  return std::move(rows.front());
}

CoreResult<std::vector<std::vector<VectorSearchHit>>> SpindrelNativeIndex::search_batch(
    std::span<const std::vector<float>> queries, std::uint64_t top_k,
    std::span<const std::string> allowlist) const {
  return search_batch_with(queries, top_k, [&](std::span<const float> flat) {
    // top_k and the query lengths are checked by search_batch_with before this runs, so the flat
    // buffer holds exactly queries.size() vectors.
    return scan_batch_flat(flat, queries.size(), top_k, allowlist);
  });
}

CoreResult<std::vector<std::vector<VectorSearchHit>>> SpindrelNativeIndex::search_batch_rows(
    std::span<const std::vector<float>> queries, std::uint64_t top_k, const RowBits& rows) const {
  return search_batch_with(queries, top_k, [&](std::span<const float> flat) {
    return scan_batch_rows(flat, queries.size(), top_k, rows);
  });
}

template <typename Scan>
CoreResult<std::vector<std::vector<VectorSearchHit>>> SpindrelNativeIndex::search_batch_with(
    std::span<const std::vector<float>> queries, std::uint64_t top_k, Scan scan) const {
  if (top_k == 0) return base::fail(top_k_not_positive());
  // No queries is an empty answer and not an error, but a top_k of zero is rejected first even
  // then.
  if (queries.empty()) return std::vector<std::vector<VectorSearchHit>>{};
  std::vector<float> flat;
  flat.reserve(queries.size() * native_dim_);
  for (const std::vector<float>& query : queries) {
    // A single query of the wrong length fails the whole batch before any scan starts.
    if (query.size() != native_dim_) return base::fail(query_dim_mismatch());
    flat.insert(flat.end(), query.begin(), query.end());
  }
  ASSIGN_OR_RETURN(FlatScan found, scan(std::span<const float>(flat)));
  // Returns one empty list per query, so the results stay aligned with the queries even when
  // nothing was found.
  if (found.k == 0) return std::vector<std::vector<VectorSearchHit>>(queries.size());
  return assemble_rows(found.scores, found.ids, queries.size(), found.k);
}

CoreResult<FlatScan> SpindrelNativeIndex::scan_batch_rows(std::span<const float> queries,
                                                          std::size_t nq, std::uint64_t top_k,
                                                          const RowBits& rows) const {
  // Capped by the rows present and the rows allowed. If either is zero, k is zero and settled_scan
  // returns an empty result without scanning.
  const std::size_t k = std::min<std::uint64_t>({top_k, row_count(), rows.count});
  const std::size_t dim = native_dim_;
  return settled_scan(nq, k, [&](std::size_t first, std::size_t count,
                                 std::size_t fetch) -> CoreResult<FlatScan> {
    // Picks the queries of this call out of the flat buffer: with dimension 4, first 2 and count
    // 1, these are floats 8 to 11. The row bits are by slot, so they must have been made for the
    // rows as they are now.
    auto found = index_.index().search_with_allow_bits(queries.subspan(first * dim, count * dim),
                                                       fetch, rows.words, rows.count);
    if (!found) return base::fail(CoreError::invalid_argument(found.error().message));
    return by_stable_id(std::move(found).value(), index_.slot_to_id());
  });
}

CoreResult<FlatScan> SpindrelNativeIndex::scan_batch_flat(
    std::span<const float> queries, std::size_t nq, std::uint64_t top_k,
    std::span<const std::string> allowlist) const {
  const std::vector<std::uint64_t> allowed = stable_ids_for_chunks(allowlist);
  // Has to come before the choice of k, where an empty `allowed` is read as no restriction.
  if (!allowlist.empty() && allowed.empty()) return FlatScan{};
  const std::size_t n = row_count();
  const std::size_t k1 = std::min<std::uint64_t>(top_k, n);
  const std::size_t k = allowed.empty() ? k1 : std::min(k1, allowed.size());
  // The device scans all rows without a filter, so an allowlist rules it out, and small batches
  // stay with the library. A query repeated alone for its ties still tries the device, since the
  // decision is made once for the batch.
  const bool try_device =
      allowlist.empty() && nq >= kGpuMinBatchQueries && device_scan_allowed(n, gpu_);
  const std::size_t dim = native_dim_;
  return settled_scan(nq, k, [&](std::size_t first, std::size_t count,
                                 std::size_t fetch) -> CoreResult<FlatScan> {
    const std::span<const float> some = queries.subspan(first * dim, count * dim);
    if (try_device) {
      const std::size_t rows = std::min(fetch, n);
      if (auto device = gpu_search(some, count, rows)) {
        return FlatScan{std::move(device->scores), std::move(device->ids), rows};
      }
    }
    // Also the fallback when the device returns nothing. An empty `allowed` is passed as an absent
    // list, because library_search would take an empty one as allowing no row.
    return library_search(
        some, fetch,
        allowed.empty() ? std::nullopt : std::optional<std::span<const std::uint64_t>>(allowed));
  });
}

CoreResult<std::vector<std::vector<VectorSearchHit>>> SpindrelNativeIndex::assemble_rows(
    std::span<const float> scores, std::span<const std::uint64_t> ids, std::size_t nq,
    std::size_t k) const {
  std::size_t expected = 0;
  // The product is checked for overflow before it is compared, so a wrapped value cannot match the
  // buffer sizes by chance.
  if (__builtin_mul_overflow(nq, k, &expected) || scores.size() != ids.size() ||
      scores.size() != expected) {
    return base::fail(CoreError::invalid_argument("Spindrel returned malformed result buffers"));
  }
  std::vector<std::vector<VectorSearchHit>> out(nq);
  for (std::size_t q = 0; q < nq; ++q) {
    out[q].reserve(k);
    for (std::size_t j = 0; j < k; ++j) {
      const std::uint64_t id = ids[q * k + j];
      const auto slot = index_.slot_of(id);
      // One id without names fails the whole call, so a batch is never returned with hits silently
      // left out.
      if (!slot || *slot >= row_names_.size() || !row_names_.named(*slot)) {
        return base::fail(CoreError::invalid_argument("Spindrel returned an unknown stable id"));
      }
      // The names are copied into the hit, so results stay valid after rows are renamed or
      // removed.
      out[q].push_back(VectorSearchHit{std::string(row_names_.chunk_id(*slot)),
                                       std::string(row_names_.document_id(*slot)), id,
                                       scores[q * k + j]});
    }
  }
  return out;
}

CoreResult<EncodedRows> SpindrelNativeIndex::export_encoded(
    std::span<const std::uint64_t> ids) const {
  auto exported = index_.export_encoded(ids);
  if (!exported) return base::fail(CoreError::internal(exported.error().message));
  return EncodedRows{std::move(exported->first), std::move(exported->second)};
}

CoreResult<std::vector<float>> SpindrelNativeIndex::reconstruct_rows(
    std::span<const std::uint64_t> ids) const {
  // Returned before the library and the rotation are asked for anything.
  if (ids.empty()) return std::vector<float>{};
  auto rows = index_.reconstruct_rows(ids);
  if (!rows) return base::fail(CoreError::internal(rows.error().message));
  const std::size_t dim = native_dim_;
  std::size_t expected = 0;
  if (__builtin_mul_overflow(ids.size(), dim, &expected)) {
    return base::fail(CoreError::corrupt_store("vector shape overflow"));
  }
  // Both shapes are verified, rows here and rotation below, because unrotate_rows works from the
  // bare buffers and the dimension.
  if (rows->size() != expected) {
    return base::fail(
        CoreError::corrupt_store("Spindrel returned an invalid reconstructed vector shape"));
  }
  const std::optional<std::vector<float>> rotation = index_.rotation_matrix();
  if (!rotation) {
    return base::fail(
        CoreError::corrupt_store("Spindrel rotation is unavailable for vector reconstruction"));
  }
  std::size_t rotation_size = 0;
  if (__builtin_mul_overflow(dim, dim, &rotation_size)) {
    return base::fail(CoreError::corrupt_store("rotation shape overflow"));
  }
  if (rotation->size() != rotation_size) {
    return base::fail(
        CoreError::corrupt_store("Spindrel returned an invalid rotation matrix shape"));
  }
  // The library's rows are in rotated space; undoing the rotation brings them back to the caller's
  // coordinates. They are rebuilt from quantized codes, so they approximate the vectors that were
  // stored.
  return unrotate_rows(*rows, *rotation, dim);
}

CoreResult<std::vector<std::pair<std::string, std::vector<float>>>>
SpindrelNativeIndex::reconstruct_chunks(std::span<const std::string> chunk_ids) const {
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  std::unordered_set<std::uint64_t> seen;
  for (const std::string& chunk_id : chunk_ids) {
    const auto id = stable_id_of(chunk_id);
    // Unknown chunks are skipped and repeats keep their first place, so the output can be shorter
    // than the request; callers have to match by the returned chunk id, not by position.
    if (!id || !seen.insert(*id).second) continue;
    pairs.emplace_back(chunk_id, *id);
  }
  std::vector<std::pair<std::string, std::vector<float>>> out;
  if (pairs.empty()) return out;

  std::vector<std::uint64_t> ids;
  ids.reserve(pairs.size());
  for (const auto& pair : pairs) ids.push_back(pair.second);
  ASSIGN_OR_RETURN(const std::vector<float> vectors, reconstruct_rows(ids));
  const std::size_t dim = native_dim_;
  out.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Rows come back in the order of `ids`, so row i fills floats i * dim up to (i + 1) * dim: for
    // dimension 4 and i = 2, that is 8 up to 12.
    out.emplace_back(
        std::move(pairs[i].first),
        std::vector<float>(vectors.begin() + static_cast<std::ptrdiff_t>(i * dim),
                           vectors.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim)));
  }
  return out;
}

std::optional<GpuScanHits> SpindrelNativeIndex::gpu_search(std::span<const float> queries,
                                                           std::size_t nq, std::size_t k) const {
  return vector::gpu_search(gpu_, index_, native_dim_, queries, nq, k);
}

// Gives one id per chunk, in order and without repeats within the call. A chunk already stored
// keeps its id, so its row is overwritten; a new one starts from its digest and steps up to the
// first free value.
std::vector<std::uint64_t> SpindrelNativeIndex::ids_for_upsert(
    std::span<const CoreVectorChunk> chunks) const {
  std::vector<std::uint64_t> ids;
  ids.reserve(chunks.size());
  std::set<std::uint64_t> taken;
  for (const CoreVectorChunk& chunk : chunks) {
    const auto held = stable_id_of(chunk.chunk_id);
    // If a chunk id occurs twice in the call, the first occurrence takes the held id and the
    // second falls through to get another, so the two do not share a row.
    if (held && taken.count(*held) == 0) {
      ids.push_back(*held);
      taken.insert(*held);
      continue;
    }
    // As stable_uint64_ids_for_chunk_ids, also stepping over ids that rows of
    // other chunks hold. Terminates: fewer than 2^64 - 1 ids are in use.
    std::uint64_t value = chunk_id_digest_prefix(chunk.chunk_id);
    const auto held_by_other = [&](std::uint64_t id) {
      const auto owner = chunk_id_of(id);
      // A row already named by this same chunk does not count as another's, so such an id stays
      // usable.
      return owner && *owner != chunk.chunk_id;
    };
    while (value == 0 || taken.count(value) != 0 || held_by_other(value)) ++value;
    taken.insert(value);
    ids.push_back(value);
  }
  return ids;
}

void SpindrelNativeIndex::prepare_encoding() const {
  spindrel::rotation::shared_rotation(native_dim_);
  spindrel::codebook::shared_codebook(bit_width_, native_dim_);
}

CoreResult<RowUpsert> SpindrelNativeIndex::upsert_rows(std::span<const CoreVectorChunk> chunks) {
  // Done first so that a vector of the wrong length fails before any row or name has changed.
  ASSIGN_OR_RETURN(std::vector<float> flat, flatten_chunk_vectors(chunks, native_dim_));
  RowUpsert out;
  out.ids = ids_for_upsert(chunks);
  auto upserted = index_.upsert_with_ids_2d(flat, native_dim_, out.ids);
  if (!upserted) return base::fail(CoreError::internal(upserted.error().message));
  out.overwritten = upserted->first;
  out.appended = upserted->second;

  // Overwritten rows keep their slot; appended ones take the next slots.
  row_names_.resize(row_count());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The upsert succeeded with these ids, so each has a slot and the optional can be read
    // directly.
    const std::size_t slot = *index_.slot_of(out.ids[i]);
    // An overwritten row still has its old names, and naming requires an unnamed slot. For an
    // appended row this does nothing.
    unname_slot(slot);
    name_slot(slot, chunks[i].chunk_id, chunks[i].document_id);
  }

  // Taken after rows and names agree again, so the new stamp stands for the finished state.
  rows_stamp_ = next_rows_stamp();
  // An appended row changes the device layout; overwritten rows are patched
  // in place. Device failures only cost the copy.
  gpu_after_upsert(gpu_, index_, out.ids, out.appended);
  return out;
}

CoreResult<void> SpindrelNativeIndex::reorder_rows(std::span<const std::uint64_t> posted) {
  // Rows already in the posted order need no library call, no renaming and no new stamp; only the
  // device session is dropped.
  if (!std::ranges::equal(posted, index_.slot_to_id())) {
    // The slot each posted row leaves; an id not held fails the reorder.
    std::vector<std::size_t> from(posted.size());
    for (std::size_t k = 0; k < posted.size(); ++k) {
      // Read before the library reorders, since slot_of gives the new slots afterwards. For ids 7,
      // 3, 9 posted as 9, 7, 3, this gives 2, 0, 1. The zero for an unknown id is never used, as
      // the reorder then fails.
      from[k] = index_.slot_of(posted[k]).value_or(0);
    }
    if (auto moved = index_.reorder_rows(posted); !moved) {
      // Returns with the names and the stamp as they were.
      return base::fail(CoreError::invalid_argument(moved.error().message));
    }
    // The names follow their rows, into a table laid out afresh.
    std::size_t chunk_bytes = 0;
    for (std::size_t slot = 0; slot < row_names_.size(); ++slot) {
      if (row_names_.named(slot)) chunk_bytes += row_names_.chunk_id(slot).size();
    }
    // A separate table lets the views into the old one stay valid while names are copied. It also
    // leaves dead chunk bytes behind and lays the ids out in the new row order.
    RowNames renamed;
    renamed.resize(from.size());
    renamed.reserve(row_names_.named_count(), chunk_bytes);
    for (std::size_t k = 0; k < from.size(); ++k) {
      // Unnamed rows stay unnamed at their new slot.
      if (!row_names_.named(from[k])) continue;
      renamed.name(k, row_names_.chunk_id(from[k]), row_names_.document_id(from[k]));
    }
    row_names_ = std::move(renamed);
    rows_stamp_ = next_rows_stamp();
  }
  gpu_.drop_session();
  return {};
}

std::vector<std::uint64_t> SpindrelNativeIndex::remove_rows(
    std::span<const std::string> chunk_ids) {
  // Resolved to stable ids up front because every removal can move another row to a different
  // slot; slots collected here would go stale after the first one.
  const std::vector<std::uint64_t> ids = stable_ids_for_chunks(chunk_ids);
  for (std::uint64_t id : ids) {
    if (const auto slot = index_.slot_of(id)) {
      // The library moves the last row into the freed slot; the names follow.
      const std::size_t last = row_count() - 1;
      // The names go while the slot still belongs to the removed row; the move below requires an
      // unnamed target.
      unname_slot(*slot);
      index_.remove(id);
      // Removing slot 1 of 5 rows moves the names of slot 4 to slot 1 and shrinks the table to 4.
      // If the removed row was the last, there is nothing to move. Either way slot `last` ends up
      // unnamed, as resize requires.
      if (last != *slot) move_slot(last, *slot);
      row_names_.resize(last);
    }
  }
  // Stamp and device session are renewed once after all removals, even if no chunk id matched a
  // row.
  rows_stamp_ = next_rows_stamp();
  gpu_.drop_session();
  return ids;
}

}  // namespace mirldb::vector
