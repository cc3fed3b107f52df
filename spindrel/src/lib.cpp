/*
 * Keeps quantized rows in a blocked code layout with one scalar each, and turns float vectors into
 * such rows and back. Added vectors are checked and encoded using a shared rotation and codebook,
 * then written into the layout; the calibration obtained with the first batch is reused for later
 * ones. Searches go through a view whose callbacks fetch the rotation, centroids and codes on
 * demand. A mutex guards the lazily filled caches and the pointer to the layout, which a write
 * copies first if another holder still shares it. Without a dimension the index is lazy and holds
 * no rows.
 */
#include "spindrel/src/lib.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/src/pool.h"
#include "base/src/value_bound.h"
#include "spindrel/src/reorder.h"
#include "spindrel/src/rotation.h"

namespace spindrel {
namespace {

std::string str(std::size_t v) { return std::to_string(v); }

bool valid_bit_width(std::size_t b) { return b >= 2 && b <= 4; }

}  // namespace

// Turns the flat position into a row and a column for the error: with dim 8, a bad value at
// position 19 is reported as row 19 / 8 = 2, coordinate 19 % 8 = 3. The division needs a non-zero
// dim, so callers validate dim first.
AddResult<void> check_values(std::span<const float> values, std::size_t dim) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    if (!base::within_value_bound(v)) {
      return base::fail(error::AddError::invalid_value(i / dim, i % dim, v));
    }
  }
  return {};
}

// Checks nothing itself. create validates both arguments before coming here, while from_parts and
// from_blocked check sizes against the dim and bit width but expect the caller to pass a valid
// width.
RodirOzireIndex::RodirOzireIndex(std::optional<std::size_t> dim, std::size_t bit_width)
    : dim_(dim), bit_width_(bit_width) {}

ConstructResult<RodirOzireIndex> RodirOzireIndex::create(std::optional<std::size_t> dim,
                                                         std::size_t bit_width) {
  if (!valid_bit_width(bit_width)) return base::fail(error::ConstructError::invalid_bit_width(bit_width));
  if (dim) {
    if (*dim == 0 || *dim % 8 != 0) return base::fail(error::ConstructError::invalid_dim(*dim));
    if (*dim > error::kMaxDim) return base::fail(error::ConstructError::dim_too_large(*dim));
  }
  return RodirOzireIndex(dim, bit_width);
}

// Converts bit-plane rows to the blocked layout and leaves the remaining checks and the assembly
// to from_blocked.
RodirOzireIndex RodirOzireIndex::from_parts(std::optional<std::size_t> dim, std::size_t bit_width,
                                            std::size_t n_vectors,
                                            std::vector<std::uint8_t> packed_codes,
                                            std::vector<float> scales,
                                            std::vector<float> tqplus_shift,
                                            std::vector<float> tqplus_scale) {
  if (tqplus_shift.size() != tqplus_scale.size()) {
    invariant_failed("from_parts: tqplus_shift.len()=" + str(tqplus_shift.size()) +
                     " != tqplus_scale.len()=" + str(tqplus_scale.size()));
  }
  BlockedCache codes;
  if (dim) {
    // The size must match before repack walks the buffer with these counts. For 3 rows of dim 16
    // at 2 bits it is 3 * 16 * 2 / 8 = 12 bytes.
    const std::size_t expected = n_vectors * *dim * bit_width / 8;
    if (packed_codes.size() != expected) {
      invariant_failed("from_parts: packed_codes.len()=" + str(packed_codes.size()) +
                       " != n_vectors(" + str(n_vectors) + ") * dim(" + str(*dim) +
                       ") * bit_width(" + str(bit_width) + ") / 8 = " + str(expected));
    }
    codes = pack::repack(packed_codes, n_vectors, bit_width, *dim);
    packed_codes = {};
  } else {
    if (n_vectors != 0) invariant_failed("from_parts: lazy index must have n_vectors=0");
    if (!packed_codes.empty()) invariant_failed("from_parts: lazy index must have empty packed_codes");
  }
  return from_blocked(dim, bit_width, n_vectors, std::move(codes), std::move(scales),
                      std::move(tqplus_shift), std::move(tqplus_scale));
}

RodirOzireIndex RodirOzireIndex::from_blocked(std::optional<std::size_t> dim,
                                              std::size_t bit_width, std::size_t n_vectors,
                                              BlockedCache codes, std::vector<float> scales,
                                              std::vector<float> tqplus_shift,
                                              std::vector<float> tqplus_scale) {
  if (tqplus_shift.size() != tqplus_scale.size()) {
    invariant_failed("from_parts: tqplus_shift.len()=" + str(tqplus_shift.size()) +
                     " != tqplus_scale.len()=" + str(tqplus_scale.size()));
  }
  if (dim) {
    // Rounds up to whole blocks: with 32 rows per block, 33 rows need (33 + 31) / 32 = 2 blocks,
    // and 0 rows need none. A partly filled last block still takes its full size.
    const std::size_t blocks = (n_vectors + pack::kBlockRows - 1) / pack::kBlockRows;
    const std::size_t bytes = blocks * pack::code_bytes_per_row(*dim, bit_width) * pack::kGroupBytes;
    if (codes.n_blocks != blocks || codes.data.size() != bytes) {
      invariant_failed("from_parts: " + str(codes.n_blocks) + " blocks of codes for " +
                       str(n_vectors) + " rows");
    }
    if (scales.size() != n_vectors) {
      invariant_failed("from_parts: scales.len()=" + str(scales.size()) +
                       " != n_vectors=" + str(n_vectors));
    }
    if (!tqplus_shift.empty() && tqplus_shift.size() != *dim) {
      invariant_failed("from_parts: non-empty TQ+ length " + str(tqplus_shift.size()) +
                       " must equal dim " + str(*dim));
    }
  } else {
    if (n_vectors != 0) invariant_failed("from_parts: lazy index must have n_vectors=0");
    if (codes.n_blocks != 0) invariant_failed("from_parts: lazy index must have no codes");
    if (!scales.empty()) invariant_failed("from_parts: lazy index must have empty scales");
    if (!tqplus_shift.empty()) invariant_failed("from_parts: lazy index must have empty tqplus_shift");
  }
  RodirOzireIndex index(dim, bit_width);
  index.n_vectors_ = n_vectors;
  *index.blocked_ = std::move(codes);
  index.scales_ = std::move(scales);
  index.tqplus_shift_ = std::move(tqplus_shift);
  index.tqplus_scale_ = std::move(tqplus_scale);
  // An index with a dim but no rows keeps its empty calibration on purpose: add passes encode a
  // calibration only if one exists, so filling in the identity here would fix it before the first
  // batch could supply its own.
  if (dim && n_vectors > 0 && index.tqplus_shift_.empty()) {
    index.fix_identity_calibration_if_missing();
  }
  return index;
}

// The shape checks run only for a lazy index, as a committed dim was checked earlier and must
// equal the argument. They come before the modulo, which a dim of 0 would make undefined.
AddResult<void> RodirOzireIndex::add_2d(std::span<const float> vectors, std::size_t dim) {
  if (dim_ && *dim_ != dim) return base::fail(error::AddError::dim_mismatch(*dim_, dim));
  if (!dim_) {
    if (dim == 0 || dim % 8 != 0) return base::fail(error::AddError::dim_not_multiple_of_8(dim));
    if (dim > error::kMaxDim) return base::fail(error::AddError::dim_too_large(dim));
  }
  if (vectors.size() % dim != 0) {
    return base::fail(error::AddError::buffer_not_multiple_of_dim(vectors.size(), dim));
  }
  RETURN_IF_ERROR(check_values(vectors, dim));
  // Committed only after every check has passed, so a rejected batch leaves a lazy index lazy.
  // With zero rows, add returns early and the dim stays set. add repeats the value check, since it
  // can also be called directly.
  dim_ = dim;
  return add(vectors);
}

AddResult<void> RodirOzireIndex::add(std::span<const float> vectors) {
  if (!dim_) {
    return base::fail(error::AddError::dim_not_set(
        "RodirOzireIndex dim is not set; use add_2d(vectors, dim) on the first add or construct "
        "via RodirOzireIndex::new(dim, bit_width)"));
  }
  const std::size_t dim = *dim_;
  if (vectors.size() % dim != 0) {
    return base::fail(error::AddError{error::AddError::Kind::kBufferNotMultipleOfDim,
                                      "vectors length must be a multiple of dim"});
  }
  RETURN_IF_ERROR(check_values(vectors, dim));
  const std::size_t n = vectors.size() / dim;
  if (n == 0) return {};
  auto rotation = rotation_cache();
  auto cb = codebook_cache();
  encode::Calibration existing;
  // Stays null until a calibration exists. Once one does, it is passed for every batch, because
  // codes already stored can only be decoded with the calibration they were made with. Removing
  // all rows does not clear it, so the next batch still receives it.
  const encode::Calibration* calibration = nullptr;
  if (!tqplus_shift_.empty()) {
    existing = encode::Calibration{tqplus_shift_, tqplus_scale_};
    calibration = &existing;
  }
  encode::Encoded out = encode::encode(vectors, n, dim, *rotation, cb->boundaries, cb->centroids,
                                       bit_width_, calibration);
  // Taken only after encoding is done, so the layout is untouched until the new codes are ready.
  // The blocks must grow before the write, and n_vectors_ still holds the old count, which is the
  // first new slot.
  BlockedCache& blocked = writable_blocked();
  pack::resize_blocks(blocked, n_vectors_ + n, code_bytes());
  pack::write_blocked_rows(blocked, n_vectors_, n, out.codes, bit_width_, dim);
  out.codes = {};
  // With no rows held, scales_ is empty, so taking over the encoder's vector equals appending to
  // it. Only in this case is the calibration replaced by the one encode returns.
  if (n_vectors_ == 0) {
    scales_ = std::move(out.scalars);
    tqplus_shift_ = std::move(out.calibration.shift);
    tqplus_scale_ = std::move(out.calibration.scale);
  } else {
    scales_.insert(scales_.end(), out.scalars.begin(), out.scalars.end());
  }
  // Raised last: the resize, the write and the test above all depend on the old count.
  n_vectors_ += n;
  return {};
}

// Passing a non-null calibration is what keeps the frozen one in use. An empty one stops the
// process, since rows encoded with a fresh fit would not match those already stored.
encode::Encoded RodirOzireIndex::encode_rows(std::span<const float> values, std::size_t n) const {
  if (!dim_) invariant_failed("encode_rows on an index with no committed dim");
  if (tqplus_shift_.empty()) {
    invariant_failed("encode_rows requires a committed calibration (add rows first)");
  }
  auto rotation = rotation_cache();
  auto cb = codebook_cache();
  encode::Calibration calibration{tqplus_shift_, tqplus_scale_};
  return encode::encode(values, n, *dim_, *rotation, cb->boundaries, cb->centroids, bit_width_,
                        &calibration);
}

void RodirOzireIndex::overwrite_row(std::size_t slot, std::span<const std::uint8_t> codes,
                                    float scalar) {
  if (!dim_) invariant_failed("overwrite_row on an index with no committed dim");
  // The length is compared here because only a bare pointer goes on to write_blocked_row.
  if (slot >= n_vectors_ || codes.size() != row_bytes()) {
    invariant_failed("overwrite_row: slot " + str(slot) + " or code length " + str(codes.size()) +
                     " out of range");
  }
  pack::write_blocked_row(writable_blocked(), slot, codes.data(), bit_width_, *dim_);
  scales_[slot] = scalar;
}

// Does not touch the calibration. Whoever appends pre-encoded rows to an index without one must
// also call fix_identity_calibration_if_missing, or encode_rows will later stop the process.
std::size_t RodirOzireIndex::append_encoded_row(std::span<const std::uint8_t> codes, float scalar) {
  if (!dim_) invariant_failed("append_encoded_row on an index with no committed dim");
  if (codes.size() != row_bytes()) {
    invariant_failed("append_encoded_row: code length " + str(codes.size()) + " != " +
                     str(row_bytes()));
  }
  BlockedCache& blocked = writable_blocked();
  pack::resize_blocks(blocked, n_vectors_ + 1, code_bytes());
  pack::write_blocked_row(blocked, n_vectors_, codes.data(), bit_width_, *dim_);
  scales_.push_back(scalar);
  // Returns the old count, which is the slot just written, and then raises it.
  return n_vectors_++;
}

// Removing row 1 of 5 copies row 4's codes and scalar into slot 1, clears slot 4 and returns 4, so
// a caller keeping ids knows that the row once at 4 now sits at 1. On an empty index every idx is
// refused, so n_vectors_ - 1 cannot wrap.
ArgumentResult<std::size_t> RodirOzireIndex::swap_remove(std::size_t idx) {
  if (idx >= n_vectors_) return base::fail(error::ArgumentError::row_out_of_bounds(idx, n_vectors_));
  const std::size_t last = n_vectors_ - 1;
  BlockedCache& blocked = writable_blocked();
  const std::size_t B = code_bytes();
  std::vector<std::uint8_t> bytes(B, 0);
  if (idx != last) {
    pack::read_code_bytes(blocked, last, B, bytes.data());
    pack::write_code_bytes(blocked, idx, B, bytes.data());
    scales_[idx] = scales_[last];
    // The same buffer next serves as the zero row for the vacated slot. When idx is the last row
    // it is still zero from its construction.
    std::fill(bytes.begin(), bytes.end(), 0);
  }
  // Rows past the end read as zero codes, as a fresh layout's padding does.
  pack::write_code_bytes(blocked, last, B, bytes.data());
  // Must follow the clearing: with 33 rows in blocks of 32, slot 32 is alone in the second block,
  // which 32 rows no longer need.
  pack::resize_blocks(blocked, last, B);
  scales_.resize(last);
  n_vectors_ = last;
  return last;
}

void RodirOzireIndex::permute_rows(std::span<const std::size_t> source_of) {
  if (source_of.size() != n_vectors_) {
    invariant_failed("permute_rows: " + str(source_of.size()) + " sources for " +
                     str(n_vectors_) + " rows");
  }
  // A lazy index has to leave here, because code_bytes dereferences dim_.
  if (!dim_ || n_vectors_ == 0) return;
  reorder::permute_rows(writable_blocked(), code_bytes(), scales_, source_of);
}

// The mutex covers the count test and the copy, not the use of the returned reference; writing
// through it relies on the exclusive access that mutations require. Holders of the old layout keep
// it unchanged, while this index moves on to the copy.
BlockedCache& RodirOzireIndex::writable_blocked() {
  std::lock_guard lock(*cache_mutex_);
  if (blocked_.use_count() > 1) blocked_ = std::make_shared<BlockedCache>(*blocked_);
  return *blocked_;
}

std::vector<std::uint8_t> RodirOzireIndex::export_row(std::size_t slot) const {
  if (!dim_) invariant_failed("export_row on an index with no committed dim");
  if (slot >= n_vectors_) invariant_failed("export_row: slot " + str(slot) + " out of range");
  std::vector<std::uint8_t> out(row_bytes());
  export_rows_into(slot, 1, out);
  return out;
}

void RodirOzireIndex::export_rows_into(std::size_t first, std::size_t count,
                                       std::span<std::uint8_t> out) const {
  if (!dim_) invariant_failed("export_rows_into on an index with no committed dim");
  // The order of the tests matters: first <= n_vectors_ keeps the subtraction from wrapping, and
  // comparing count with the remainder avoids the overflow that first + count could have.
  if (first > n_vectors_ || count > n_vectors_ - first || out.size() != count * row_bytes()) {
    invariant_failed("export_rows_into: rows " + str(first) + " + " + str(count) +
                     " out of range");
  }
  if (count == 0) return;
  const std::size_t B = code_bytes();
  const std::size_t rows = row_bytes();
  const BlockedCache& blocked = *blocked_;
  // Block by block: each block's groups are read once, in order.
  const std::size_t first_block = first / pack::kBlockRows;
  // One past the last block touched. With 32-row blocks, first 30 and count 5 give blocks 0 and 1:
  // (30 + 5 - 1) / 32 + 1 = 2. The subtraction needs count > 0, hence the early return.
  const std::size_t end_block = (first + count - 1) / pack::kBlockRows + 1;
  // Aims at about 256 KiB of output per task. With 32-row blocks and 512-byte rows a block yields
  // 16 KiB, so the grain is 16 blocks; larger blocks could round to 0, which the max lifts to 1.
  const std::size_t grain = std::max<std::size_t>(1, (256 * 1024) / (pack::kBlockRows * rows));
  base::pool::parallel_for(end_block - first_block, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint8_t> bytes(pack::kBlockRows * B);
    for (std::size_t c = first_block + begin; c < first_block + end; ++c) {
      pack::read_block_code_bytes(blocked, c, B, bytes.data());
      // Clips the block to the requested rows: for rows 30 to 34, block 0 gives 30 and 31 and
      // block 1 gives 32 to 34. Each row lands at its own offset from first, so tasks write
      // disjoint parts of out and need no lock.
      const std::size_t lo = std::max(first, c * pack::kBlockRows);
      const std::size_t hi = std::min(first + count, (c + 1) * pack::kBlockRows);
      for (std::size_t row = lo; row < hi; ++row) {
        pack::row_planes_from_code_bytes(bytes.data() + (row % pack::kBlockRows) * B, *dim_,
                                         bit_width_, out.data() + (row - first) * rows);
      }
    }
  });
}

std::vector<std::uint8_t> RodirOzireIndex::packed_codes() const {
  if (!dim_) return {};
  std::vector<std::uint8_t> out(n_vectors_ * row_bytes());
  export_rows_into(0, n_vectors_, out);
  return out;
}

void RodirOzireIndex::reconstruct_row_into(std::size_t slot, std::span<float> out) const {
  if (!dim_) invariant_failed("reconstruct_row_into on an index with no committed dim");
  const std::size_t dim = *dim_;
  if (slot >= n_vectors_ || out.size() < dim) {
    invariant_failed("reconstruct_row_into: slot " + str(slot) + " out of range");
  }
  auto cb = codebook_cache();
  const float* centroids = cb->centroids.data();
  const std::size_t B = code_bytes();
  // Rows of up to 1024 code bytes are read without a heap allocation; for those the vector is
  // created empty.
  std::uint8_t stack_bytes[1024];
  std::vector<std::uint8_t> heap_bytes(B > sizeof stack_bytes ? B : 0);
  std::uint8_t* bytes = B > sizeof stack_bytes ? heap_bytes.data() : stack_bytes;
  pack::read_code_bytes(*blocked_, slot, B, bytes);
  const float x = scales_[slot];
  const bool calibrated = !tqplus_shift_.empty();
  for (std::size_t i = 0; i < dim; ++i) {
    const unsigned code = pack::code_of(bytes, i, bit_width_);
    // Undoes the calibration, then applies the row's scalar. With centroid 0.5, scale 2, shift 0.1
    // and scalar 3 the result is (0.5 / 2 - 0.1) * 3 = 0.45. Scale 1 and shift 0 give the same as
    // the uncalibrated branch.
    out[i] = calibrated ? (centroids[code] / tqplus_scale_[i] - tqplus_shift_[i]) * x
                        : centroids[code] * x;
  }
}

std::vector<float> RodirOzireIndex::rotation_matrix_copy() const {
  if (!dim_) return {};
  return *rotation_cache();
}

search::SearchExpected<SearchResults> RodirOzireIndex::search_with_mask(
    std::span<const float> queries, std::uint64_t k,
    std::optional<std::span<const std::uint8_t>> mask) const {
  return search::search_with_mask(view(), queries, k, mask);
}

search::SearchExpected<SearchResults> RodirOzireIndex::search_with_allow_bits(
    std::span<const float> queries, std::uint64_t k, std::span<const std::uint64_t> allow_bits,
    std::size_t allowed) const {
  return search::search_with_allow_bits(view(), queries, k, allow_bits, allowed);
}

void RodirOzireIndex::prepare() const { search::prepare(view()); }

// Building the view computes nothing: the callbacks fill the caches when first called. They
// dereference dim_, so they may be called only when the view's dim is set.
search::IndexView RodirOzireIndex::view() const {
  search::IndexView v;
  v.dim = dim_;
  v.bit_width = bit_width_;
  v.n_vectors = n_vectors_;
  v.scales = scales_;
  v.tqplus_shift = tqplus_shift_;
  v.tqplus_scale = tqplus_scale_;
  // The cells outlive the call: each holds its value until the index changes,
  // and no change can run while a search holds shared access.
  v.rotation = [this] { return std::span<const float>(*rotation_cache()); };
  v.centroids = [this] { return std::span<const float>(codebook_cache()->centroids); };
  v.blocked = [this]() -> const BlockedCache& { return *blocked_cache(); };
  return v;
}

bool RodirOzireIndex::calibration_fitted() const {
  for (float s : tqplus_shift_) {
    // Written as a negated equality so that NaN, which compares unequal to everything, counts as
    // fitted. Negative zero equals 0 and does not. An empty calibration falls through both loops
    // to false.
    if (!(s == 0.0f)) return true;
  }
  for (float s : tqplus_scale_) {
    if (!(s == 1.0f)) return true;
  }
  return false;
}

std::uint64_t RodirOzireIndex::calibration_fingerprint() const {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Takes bytes by shifting, lowest first, so the hash does not depend on the host's byte order:
  // dim 768 (0x300) feeds 0x00, 0x03 and then six zero bytes.
  auto feed = [&hash](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      hash ^= (value >> (8 * i)) & 0xffu;
      hash *= 0x100000001b3ull;
    }
  };
  // The 0 for a lazy index cannot be confused with a real dimension, since create and add_2d
  // refuse 0.
  feed(dim_.value_or(0), 8);
  feed(bit_width_, 8);
  for (float v : tqplus_shift_) {
    std::uint32_t bits;
    // Hashes the bit pattern, not the numeric value, so 0.0 and -0.0 give different fingerprints
    // although calibration_fitted treats them alike.
    std::memcpy(&bits, &v, 4);
    feed(bits, 4);
  }
  for (float v : tqplus_scale_) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    feed(bits, 4);
  }
  return hash;
}

void RodirOzireIndex::fix_identity_calibration_if_missing() {
  // Testing the shift alone is enough, as both lists have the same length. An existing calibration
  // must stay, because the stored codes depend on it.
  if (!dim_ || !tqplus_shift_.empty()) return;
  tqplus_shift_.assign(*dim_, 0.0f);
  tqplus_scale_.assign(*dim_, 1.0f);
}

// For dim 768 at 4 bits this is 4 * 768 / 8 = 384. The dim test must come first, since row_bytes
// dereferences dim_.
std::optional<std::size_t> RodirOzireIndex::bytes_per_vector() const {
  if (!dim_) return std::nullopt;
  return row_bytes();
}

// The lock is held while the value is obtained, so concurrent first callers wait and then find it
// set. The mutex is not recursive: this must not be called by code already holding it.
std::shared_ptr<const std::vector<float>> RodirOzireIndex::rotation_cache() const {
  std::lock_guard lock(*cache_mutex_);
  if (!rotation_) rotation_ = rotation::shared_rotation(*dim_);
  return rotation_;
}

std::shared_ptr<const codebook::Codebook> RodirOzireIndex::codebook_cache() const {
  std::lock_guard lock(*cache_mutex_);
  if (!codebook_) codebook_ = codebook::shared_codebook(bit_width_, *dim_);
  return codebook_;
}

// The returned pointer raises the use count that writable_blocked tests, and so holding it makes
// the next write go to a copy.
std::shared_ptr<const BlockedCache> RodirOzireIndex::blocked_cache() const {
  std::lock_guard lock(*cache_mutex_);
  return blocked_;
}

}  // namespace spindrel
