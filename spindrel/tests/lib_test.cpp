/*
 * Exercises the quantized vector index end to end through its public calls: creating it, adding
 * rows in batches, encoding and appending single rows, overwriting, removing, reading back and
 * sharing caches. Seeded random rows go in, and the results are checked as packed codes, per-row
 * scalars, decoded floats or exact error messages. Order matters throughout, because the first add
 * settles the calibration and, for an index made without a dim, the first accepted batch also
 * settles the dim. Pointer comparisons are deliberate: they tell whether a layout or cache was
 * reused, copied or rebuilt.
 */
#include "spindrel/src/lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "spindrel/src/pack.h"
#include "spindrel/src/rotation.h"
#include "spindrel/tests/test_util.h"

namespace spindrel {
namespace {

using Kind = error::AddError::Kind;

using testing::gaussian_rows;

// Passing std::nullopt as the dim gives an index that takes its dim from the first accepted batch.
// EXPECT_TRUE does not stop the function, so callers must pass a valid shape or value() runs on a
// failed result.
RodirOzireIndex make(std::optional<std::size_t> dim, std::size_t bits = 4) {
  auto index = RodirOzireIndex::create(dim, bits);
  EXPECT_TRUE(index.has_value());
  return std::move(index).value();
}

// Needs an index whose dim is already set, since the optional is dereferenced unchecked to size
// the buffer.
std::vector<float> row_of(const RodirOzireIndex& index, std::size_t slot) {
  std::vector<float> out(*index.dim());
  index.reconstruct_row_into(slot, out);
  return out;
}

TEST(RodirOzireIndex, ConstructionChecksBitWidthThenDim) {
  struct Case {
    std::optional<std::size_t> dim;
    std::size_t bits;
    std::optional<error::ConstructError::Kind> error;
    const char* message;
  };
  using K = error::ConstructError::Kind;
  // Several rows break two rules at once to pin the order of the checks. {12, 5} must report the
  // bit width, so that is checked before the dim; 65537 is both too large and not a multiple of 8
  // and must report the latter; 65544 = 8 * 8193 passes the multiple test and so reaches the
  // maximum.
  const Case cases[] = {
      {0, 4, K::kInvalidDim, "dim must be a positive multiple of 8, got 0"},
      {12, 4, K::kInvalidDim, "dim must be a positive multiple of 8, got 12"},
      {65537, 4, K::kInvalidDim, "dim must be a positive multiple of 8, got 65537"},
      {65544, 4, K::kDimTooLarge, "dim 65544 exceeds maximum 65536"},
      {12, 5, K::kInvalidBitWidth, "bit_width must be 2, 3, or 4, got 5"},
      {std::nullopt, 1, K::kInvalidBitWidth, "bit_width must be 2, 3, or 4, got 1"},
      {65536, 3, std::nullopt, ""},
      {std::nullopt, 2, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto result = RodirOzireIndex::create(c.dim, c.bits);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.message;
      EXPECT_EQ(result.error().kind, *c.error);
      EXPECT_EQ(result.error().message, c.message);
    } else {
      ASSERT_TRUE(result.has_value());
      // Both sides are optionals, so this also checks that an index created without a dim still
      // reports none.
      EXPECT_EQ(result->dim(), c.dim);
      EXPECT_EQ(result->n_vectors(), 0u);
    }
  }
}

TEST(RodirOzireIndex, AddRefusesBadBatchesWithoutChangingAnything) {
  RodirOzireIndex index = make(16);
  ASSERT_TRUE(index.add_2d(gaussian_rows(3, 16, 1), 16).has_value());
  // Taken before the refused adds and compared afterwards, so a batch that is partly encoded
  // before its bad value is found would show up here.
  const auto codes = index.packed_codes();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_big = gaussian_rows(2, 16, 2);
  // Flat position 16 + 3 is vector 1, coord 3 at dim 16. The limit is strict, so 1e16 itself is
  // refused.
  with_big[16 + 3] = 1e16f;
  std::vector<float> with_nan = gaussian_rows(2, 16, 2);
  with_nan[5] = nan;
  // Position 20 is vector 1, coord 4. The expected message names only the NaN at vector 0, coord
  // 5, so the first bad value in row order is the one reported.
  with_nan[20] = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> values;
    std::size_t dim;
    Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {gaussian_rows(1, 8, 3), 8, Kind::kDimMismatch, "dim mismatch: index dim=16, batch dim=8"},
      {with_big, 16, Kind::kInvalidValue,
       "invalid input value at vector 1, coord 3: 10000000000000000 (must be finite and |value| < "
       "1e16 to avoid f32 norm overflow)"},
      {with_nan, 16, Kind::kInvalidValue,
       "invalid input value at vector 0, coord 5: NaN (must be finite and |value| < 1e16 to avoid "
       "f32 norm overflow)"},
      {std::vector<float>(20, 1.0f), 16, Kind::kBufferNotMultipleOfDim,
       "vector buffer length 20 not a multiple of dim 16"},
  };
  for (const Case& c : cases) {
    auto result = index.add_2d(c.values, c.dim);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_EQ(index.n_vectors(), 3u);
  EXPECT_EQ(index.packed_codes(), codes);
}

TEST(RodirOzireIndex, LazyIndexTakesItsDimFromTheFirstBatch) {
  struct Case {
    std::size_t dim;
    Kind kind;
    const char* message;
  };
  const Case refused[] = {
      {0, Kind::kDimNotMultipleOf8, "dim must be a multiple of 8, got 0"},
      {12, Kind::kDimNotMultipleOf8, "dim must be a multiple of 8, got 12"},
      {65544, Kind::kDimTooLarge, "dim 65544 exceeds maximum 65536"},
  };
  RodirOzireIndex index = make(std::nullopt);
  for (const Case& c : refused) {
    // The batch is empty, so the refusal can come only from the dim. Zero is refused too, although
    // 0 % 8 is 0, and a refused dim must not stay on the index.
    auto result = index.add_2d({}, c.dim);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(index.dim().has_value());
  }
  // A flat buffer carries no row width, so add() cannot choose a dim by itself, even when the
  // length would fit one row of 8.
  auto no_dim = index.add(std::vector<float>(8, 1.0f));
  ASSERT_FALSE(no_dim.has_value());
  EXPECT_EQ(no_dim.error().kind, Kind::kDimNotSet);
  // A batch of zero rows commits the dim and adds nothing.
  ASSERT_TRUE(index.add_2d({}, 16).has_value());
  EXPECT_EQ(index.dim(), 16u);
  EXPECT_EQ(index.n_vectors(), 0u);
  // No row has been encoded yet, so there is no calibration and the shift is empty rather than
  // zeros. A row takes 16 * 4 bits / 8 = 8 bytes.
  EXPECT_TRUE(index.tqplus_shift().empty());
  EXPECT_EQ(index.bytes_per_vector(), 8u);
}

TEST(RodirOzireIndex, FirstAddFixesTheCalibrationForGood) {
  // Ten rows are too few to fit a calibration, so the index settles on the identity one with unit
  // scales. The 5000 rows that follow would be plenty, but must not trigger a fit, because the
  // rows already stored were encoded with the identity.
  RodirOzireIndex small = make(32);
  ASSERT_TRUE(small.add_2d(gaussian_rows(10, 32, 1), 32).has_value());
  EXPECT_FALSE(small.calibration_fitted());
  EXPECT_EQ(small.tqplus_scale(), std::vector<float>(32, 1.0f));
  ASSERT_TRUE(small.add_2d(gaussian_rows(5000, 32, 2), 32).has_value());
  EXPECT_FALSE(small.calibration_fitted());
  EXPECT_EQ(small.n_vectors(), 5010u);

  RodirOzireIndex big = make(32);
  ASSERT_TRUE(big.add_2d(gaussian_rows(1000, 32, 3), 32).has_value());
  EXPECT_TRUE(big.calibration_fitted());
  const auto shift = big.tqplus_shift();
  const std::uint64_t fingerprint = big.calibration_fingerprint();
  // Removing every row keeps the calibration; the next add encodes with it.
  while (big.n_vectors() > 0) ASSERT_TRUE(big.swap_remove(0).has_value());
  EXPECT_EQ(big.tqplus_shift(), shift);
  std::vector<float> again = gaussian_rows(1500, 32, 4);
  ASSERT_TRUE(big.add_2d(again, 32).has_value());
  EXPECT_EQ(big.calibration_fingerprint(), fingerprint);
  // The index was emptied before this add, so its storage holds just these 1500 rows and can be
  // compared whole with a separate encoding under the kept calibration.
  encode::Encoded expected = big.encode_rows(again, 1500);
  EXPECT_EQ(big.packed_codes(), expected.codes);
  EXPECT_EQ(big.scales(), expected.scalars);
}

TEST(RodirOzireIndex, SwapRemoveMovesTheLastRow) {
  RodirOzireIndex index = make(16, 2);
  ASSERT_TRUE(index.add_2d(gaussian_rows(3, 16, 9), 16).has_value());
  const std::vector<float> row2 = row_of(index, 2);
  const std::vector<float> row1 = row_of(index, 1);
  auto moved = index.swap_remove(0);
  ASSERT_TRUE(moved.has_value());
  // The return value is the old slot of the row that filled the gap: with rows 0, 1, 2, removing 0
  // moves row 2 into slot 0 and leaves row 1 alone.
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(row_of(index, 0), row2);
  EXPECT_EQ(row_of(index, 1), row1);
  auto last = index.swap_remove(1);
  ASSERT_TRUE(last.has_value());
  // Removing the last row moves nothing, and the returned slot equals the removed one. One row is
  // left, at 16 * 2 bits / 8 = 4 bytes.
  EXPECT_EQ(*last, 1u);
  EXPECT_EQ(index.n_vectors(), 1u);
  EXPECT_EQ(index.packed_codes().size(), 4u);
  auto out_of_range = index.swap_remove(1);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().message, "index 1 out of bounds (n_vectors = 1)");
  EXPECT_EQ(index.n_vectors(), 1u);
}

// The blocked layout is the only copy of the codes: after every append,
// overwrite and swap-remove (block boundaries, the last row and emptying the
// index included) the rows read back as a model of them says, the layout
// equals a fresh repack byte for byte (zero padding included), and it is
// patched in place rather than rebuilt.
TEST(RodirOzireIndex, WritesKeepTheOneLayoutInStep) {
  for (std::size_t bits : {2u, 3u, 4u}) {
    RodirOzireIndex index = make(32, bits);
    ASSERT_TRUE(index.add_2d(gaussian_rows(70, 32, 3), 32).has_value());
    std::vector<std::vector<std::uint8_t>> model;
    for (std::size_t r = 0; r < 70; ++r) model.push_back(index.export_row(r));
    // Only the raw address is kept. Holding the shared_ptr would make the next write go to a copy,
    // and the in-place check below would fail.
    const BlockedCache* built = index.blocked_cache().get();
    std::mt19937 rng(static_cast<unsigned>(bits));
    for (int step = 0; step < 300; ++step) {
      const std::size_t n = index.n_vectors();
      const std::vector<float> row = gaussian_rows(1, 32, 100 + static_cast<unsigned>(step));
      const encode::Encoded encoded = index.encode_rows(row, 1);
      // Mostly removals in the middle third of the run, down to an empty index.
      const unsigned op = step >= 100 && step < 200 ? 3 : rng() % 4;
      // Op 0 overwrites, op 1 appends, and 2 or 3 remove. On an empty index op 0 falls through to
      // an append, and a removal is skipped.
      if (op == 0 && n > 0) {
        const std::size_t slot = rng() % n;
        index.overwrite_row(slot, encoded.codes, encoded.scalars[0]);
        model[slot] = encoded.codes;
      } else if (op <= 1) {
        index.append_encoded_row(encoded.codes, encoded.scalars[0]);
        model.push_back(encoded.codes);
      } else if (n > 0) {
        // One removal in three aims at the last row, where nothing moves. The model mirrors the
        // swap, and for the last slot its assignment is a harmless self-copy before the pop.
        const std::size_t slot = rng() % 3 == 0 ? n - 1 : rng() % n;
        ASSERT_TRUE(index.swap_remove(slot).has_value());
        model[slot] = model.back();
        model.pop_back();
      }
      const std::string where = "bits " + std::to_string(bits) + " step " + std::to_string(step);
      ASSERT_EQ(index.n_vectors(), model.size()) << where;
      std::vector<std::uint8_t> flat;
      for (std::size_t r = 0; r < model.size(); ++r) {
        ASSERT_EQ(index.export_row(r), model[r]) << where << " row " << r;
        flat.insert(flat.end(), model[r].begin(), model[r].end());
      }
      ASSERT_EQ(index.packed_codes(), flat) << where;
      const BlockedCache fresh = pack::repack(flat, model.size(), bits, 32);
      // This handle lives only until the end of the step, so it is released before the next write.
      const std::shared_ptr<const BlockedCache> kept = index.blocked_cache();
      ASSERT_EQ(kept.get(), built) << where << ": rebuilt";
      ASSERT_EQ(kept->n_blocks, fresh.n_blocks) << where;
      // The four-iterator form of std::equal also compares lengths, so extra or missing trailing
      // bytes fail as well.
      ASSERT_TRUE(std::equal(fresh.data.begin(), fresh.data.end(), kept->data.begin(),
                             kept->data.end()))
          << where;
    }
  }
}

// A layout someone still holds stays as it was: the write goes to a copy.
TEST(RodirOzireIndex, AHeldLayoutIsNotChangedByWrites) {
  RodirOzireIndex index = make(16, 4);
  ASSERT_TRUE(index.add_2d(gaussian_rows(40, 16, 1), 16).has_value());
  // Keeping this handle across the swap_remove is what forces the copy. The old layout must keep
  // its 40 rows, while the index's new one has row 39 in slot 0.
  const std::shared_ptr<const BlockedCache> held = index.blocked_cache();
  const auto before = held->data;
  const std::vector<std::uint8_t> row39 = index.export_row(39);
  ASSERT_TRUE(index.swap_remove(0).has_value());
  EXPECT_EQ(held->data, before);
  EXPECT_EQ(held->n_blocks, 2u);
  EXPECT_NE(index.blocked_cache().get(), held.get());
  EXPECT_EQ(index.export_row(0), row39);
}

TEST(RodirOzireIndex, ReconstructionDecodesTheRotatedRow) {
  RodirOzireIndex index = make(64, 3);
  std::vector<float> values = gaussian_rows(20, 64, 5);
  ASSERT_TRUE(index.add_2d(values, 64).has_value());
  auto rotation = index.rotation_matrix_copy();
  ASSERT_EQ(rotation.size(), 64u * 64u);
  for (std::size_t r = 0; r < 20; ++r) {
    std::vector<float> decoded = row_of(index, r);
    // The decoded row is close to the rotated vector.
    double err = 0, norm = 0;
    for (std::size_t i = 0; i < 64; ++i) {
      double y = 0;
      // The matrix is row-major, so output coordinate i is row i times the input vector. Decoded
      // rows stay in rotated space, which is why they are compared with y and not with the input;
      // the bound allows a squared error under a tenth of the squared norm.
      for (std::size_t j = 0; j < 64; ++j) y += double(rotation[i * 64 + j]) * values[r * 64 + j];
      err += (y - decoded[i]) * (y - decoded[i]);
      norm += y * y;
    }
    EXPECT_LT(err / norm, 0.1) << r;
  }
  // Overwriting a row with another's codes and scalar copies its decoding.
  const std::vector<std::uint8_t> codes = index.export_row(7);
  index.overwrite_row(3, codes, index.scales()[7]);
  EXPECT_EQ(row_of(index, 3), row_of(index, 7));
  // Slots 0 to 19 are taken, so the appended row gets slot 20.
  EXPECT_EQ(index.append_encoded_row(codes, index.scales()[7]), 20u);
  EXPECT_EQ(row_of(index, 20), row_of(index, 7));
}

TEST(RodirOzireIndex, FromPartsGivesStoredRowsTheIdentityCalibration) {
  // Each row takes 8 * 2 bits / 8 = 2 bytes. With stored rows and no calibration given, the shift
  // becomes eight zeros; with no rows it stays empty, leaving the choice to a later add.
  std::vector<std::uint8_t> codes(3 * 2, 0x5a);
  RodirOzireIndex rows = RodirOzireIndex::from_parts(8, 2, 3, codes, {1, 2, 3}, {}, {});
  EXPECT_EQ(rows.tqplus_shift(), std::vector<float>(8, 0.0f));
  EXPECT_FALSE(rows.calibration_fitted());
  RodirOzireIndex empty = RodirOzireIndex::from_parts(8, 2, 0, {}, {}, {}, {});
  EXPECT_TRUE(empty.tqplus_shift().empty());
  RodirOzireIndex lazy = RodirOzireIndex::from_parts(std::nullopt, 4, 0, {}, {}, {}, {});
  EXPECT_FALSE(lazy.dim().has_value());
  EXPECT_TRUE(lazy.rotation_matrix_copy().empty());
}

TEST(RodirOzireIndex, CachesAreSharedBetweenIndexesOfOneShape) {
  RodirOzireIndex a = make(24 + 8);
  RodirOzireIndex b = make(32);
  // Only one index is prepared, yet both must return the same pointers, so the caches belong to
  // the shape (dim 32, 4 bits) and not to the object.
  a.prepare();
  EXPECT_EQ(a.rotation_cache().get(), b.rotation_cache().get());
  EXPECT_EQ(a.codebook_cache().get(), b.codebook_cache().get());
}

TEST(RodirOzireIndex, ConcurrentFirstUsersShareOneComputation) {
  // A dimension no other test uses, so the first users race on an empty cache.
  RodirOzireIndex index = make(136, 3);
  std::vector<std::thread> threads;
  std::vector<const void*> seen(8);
  for (std::size_t t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run. Each thread writes its
    // own element of seen, so no lock is needed, and the joins come before the reads.
    threads.emplace_back([&, t] {
      index.prepare();
      seen[t] = index.rotation_cache().get();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*index.rotation_cache(), rotation::make_rotation_matrix(136));
}

}  // namespace
}  // namespace spindrel
