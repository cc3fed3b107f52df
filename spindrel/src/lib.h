// The quantized index container and the library's process-wide state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spindrel/src/codebook.h"
#include "spindrel/src/encode.h"
#include "spindrel/src/error.h"
#include "spindrel/src/pack.h"
#include "spindrel/src/search.h"
#include "spindrel/src/topk.h"

namespace spindrel {

// Count of 32-row scan blocks that masked scans skipped because the mask
// allowed no row in them. Every thread's searches add to it; it is read and
// reset only for benchmarking.
inline std::atomic<std::uint64_t> BLOCKS_SKIPPED_BY_MASK{0};

// Quantized vectors addressed by row (slot 0 .. n - 1): codes held once, in
// the blocked layout the scan reads (pack.h), one scalar per row, the frozen "TQ+" calibration, and compute-once caches of what
// follows from (dim, bit width). The rotation and codebook caches point at
// process-wide immutable values shared by every index of the same shape.
//
// Thread-safety: const members may run concurrently (they only fill caches,
// under an internal mutex); mutations need exclusive access.
class RodirOzireIndex {
 public:
  // A lazy index when dim is absent. Checks bit width, then dim (0 or not a
  // multiple of 8, then above 65536).
  static ConstructResult<RodirOzireIndex> create(std::optional<std::size_t> dim,
                                                 std::size_t bit_width);

  // Assembles an index from stored parts. Requires (else stops the process):
  // equal calibration lengths; with dim, codes of n * dim * b / 8 bytes, n
  // scalars and an empty or dim-long calibration; without dim, nothing at all.
  // Rows without a calibration receive the identity calibration.
  static RodirOzireIndex from_parts(std::optional<std::size_t> dim, std::size_t bit_width,
                                    std::size_t n_vectors, std::vector<std::uint8_t> packed_codes,
                                    std::vector<float> scales, std::vector<float> tqplus_shift,
                                    std::vector<float> tqplus_scale);

  // The same from codes already in the blocked layout: n rows, zero past them.
  static RodirOzireIndex from_blocked(std::optional<std::size_t> dim, std::size_t bit_width,
                                      std::size_t n_vectors, BlockedCache codes,
                                      std::vector<float> scales, std::vector<float> tqplus_shift,
                                      std::vector<float> tqplus_scale);

  RodirOzireIndex(RodirOzireIndex&&) noexcept = default;
  RodirOzireIndex& operator=(RodirOzireIndex&&) noexcept = default;

  // Adds rows of `dim` values; a lazy index takes `dim` as its dimension, even
  // for zero rows. Every check runs before anything changes.
  AddResult<void> add_2d(std::span<const float> vectors, std::size_t dim);
  // Adds rows of the index's own dimension (which must be set).
  AddResult<void> add(std::span<const float> vectors);

  // Rows encoded with the frozen calibration, without changing the index.
  // Requires a committed dim, a non-empty calibration and valid values.
  encode::Encoded encode_rows(std::span<const float> values, std::size_t n) const;

  // Row mutations for the id-mapped index; preconditions (committed dim, slot
  // in range, codes of bytes_per_vector bytes) are checked by the caller.
  void overwrite_row(std::size_t slot, std::span<const std::uint8_t> codes, float scalar);
  std::size_t append_encoded_row(std::span<const std::uint8_t> codes, float scalar);

  // Moves the last row into `idx` in constant time and returns the last row's
  // former index (n - 1, equal to idx when idx was last).
  ArgumentResult<std::size_t> swap_remove(std::size_t idx);

  // Moves the row at slot source_of[k] to slot k for every k, codes and
  // scalar together, in place (a layout another holder still shares is
  // copied first, as for any write).
  // REQUIRES: source_of is a permutation of [0, n_vectors).
  void permute_rows(std::span<const std::size_t> source_of);

  // The row's bit-plane codes (bytes_per_vector bytes). Requires a committed
  // dim and slot < n_vectors.
  std::vector<std::uint8_t> export_row(std::size_t slot) const;
  // The bit-plane codes of rows [first, first + count) into `out`
  // (count * bytes_per_vector bytes). Requires a committed dim and the rows
  // held.
  void export_rows_into(std::size_t first, std::size_t count, std::span<std::uint8_t> out) const;
  // The row decoded into the rotated space (dim values). Same requirements.
  void reconstruct_row_into(std::size_t slot, std::span<float> out) const;

  // The rotation (empty while lazy).
  std::vector<float> rotation_matrix_copy() const;

  // The k rows with the highest estimated inner product with each query
  // (nq * dim values, row-major), best first; with a mask (one byte per row,
  // non-zero = allowed) only allowed rows. A lazy index returns nq 0, k 0.
  search::SearchExpected<SearchResults> search_with_mask(
      std::span<const float> queries, std::uint64_t k,
      std::optional<std::span<const std::uint8_t>> mask) const;
  // The same restricted by allow bits (search::search_with_allow_bits).
  search::SearchExpected<SearchResults> search_with_allow_bits(
      std::span<const float> queries, std::uint64_t k, std::span<const std::uint64_t> allow_bits,
      std::size_t allowed) const;
  search::SearchExpected<SearchResults> search(std::span<const float> queries,
                                               std::uint64_t k) const {
    return search_with_mask(queries, k, std::nullopt);
  }

  // Fills the rotation, codebook and blocked caches so that the first search
  // pays nothing; does nothing while lazy.
  void prepare() const;

  // Read-only view for the search driver; valid while the index is neither
  // moved nor changed.
  search::IndexView view() const;

  // A non-empty calibration other than the identity (a NaN counts as other).
  bool calibration_fitted() const;

  // FNV-1a 64 over dim (0 while lazy) and bit width as 8 bytes little-endian
  // each, then the shift and the scale values as 4 bytes little-endian each.
  std::uint64_t calibration_fingerprint() const;

  // Gives a committed index without a calibration the identity calibration;
  // no effect while lazy or once a calibration exists. Called when rows are
  // imported pre-encoded, so that an index never holds rows it cannot encode
  // more rows for, and so that saving and loading keeps its fingerprint.
  void fix_identity_calibration_if_missing();

  // Writes the index as a .sp file: a temporary file beside `path`, synced and
  // renamed over it (a new file gets mode 0666 before the umask, a replaced
  // one keeps its mode). A failed write leaves any previous file whole.
  // Refuses a target that is neither absent nor a regular file.
  IoResult<void> write(const std::string& path) const;
  // Reads a .sp file; a failed load returns no index.
  static IoResult<RodirOzireIndex> load(const std::string& path);

  std::optional<std::size_t> dim() const { return dim_; }
  std::size_t bit_width() const { return bit_width_; }
  std::size_t n_vectors() const { return n_vectors_; }
  std::optional<std::size_t> bytes_per_vector() const;
  // Every row's bit-plane codes, n_vectors * bytes_per_vector bytes, derived
  // from the held layout (empty while lazy).
  std::vector<std::uint8_t> packed_codes() const;
  const std::vector<float>& scales() const { return scales_; }
  const std::vector<float>& tqplus_shift() const { return tqplus_shift_; }
  const std::vector<float>& tqplus_scale() const { return tqplus_scale_; }

  // Compute-once caches; concurrent first users wait for one computation.
  // Require a committed dim.
  std::shared_ptr<const std::vector<float>> rotation_cache() const;
  std::shared_ptr<const codebook::Codebook> codebook_cache() const;
  // The codes in the blocked layout. A holder keeps what it got: a later
  // write goes to a copy while it is held.
  std::shared_ptr<const BlockedCache> blocked_cache() const;

 private:
  RodirOzireIndex(std::optional<std::size_t> dim, std::size_t bit_width);

  // The layout for a write: a copy when anything else still holds it.
  BlockedCache& writable_blocked();
  std::size_t row_bytes() const { return bit_width_ * *dim_ / 8; }
  std::size_t code_bytes() const { return pack::code_bytes_per_row(*dim_, bit_width_); }

  std::optional<std::size_t> dim_;
  std::size_t bit_width_;
  std::size_t n_vectors_ = 0;
  std::vector<float> scales_;
  std::vector<float> tqplus_shift_;
  std::vector<float> tqplus_scale_;

  std::unique_ptr<std::mutex> cache_mutex_ = std::make_unique<std::mutex>();
  mutable std::shared_ptr<const std::vector<float>> rotation_;
  mutable std::shared_ptr<const codebook::Codebook> codebook_;
  // The codes; never null but in a moved-from index.
  std::shared_ptr<BlockedCache> blocked_ = std::make_shared<BlockedCache>();
};

// Checks that every value is finite with magnitude below 1e16 (compared in
// single precision); the first bad one in row-major order is the error.
AddResult<void> check_values(std::span<const float> values, std::size_t dim);

}  // namespace spindrel
