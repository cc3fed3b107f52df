/*
 * Checks that rows moved to a new slot order end up exactly as if the layout had been built from
 * rows already in that order. The first test does this for permute_rows on raw codes and scalars,
 * and the later ones go through IdMapIndex::reorder_rows. There, observe records what an index
 * answers by id before and after the move, and expect_same compares the two records. Orders that
 * are refused must leave ids, codes and scalars as they were.
 */
#include "spindrel/src/reorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "spindrel/src/id_map.h"
#include "spindrel/tests/test_util.h"

namespace spindrel {
namespace {

using id_map::IdMapIndex;
using RowsKind = error::EncodedRowsError::Kind;
using Ids = std::vector<std::uint64_t>;

// Shapes of permutation (slot k takes the row of slot source[k]) that walk
// the cycles differently: none, one cycle through every row, only 2-cycles,
// and a random mix.
enum class Shape { kIdentity, kOneLongCycle, kAdjacentSwaps, kReversed, kRandom };

// Returns source, where source[k] is the old slot whose row ends in slot k. Each result is a
// permutation of 0 to n - 1, and n = 0 gives an empty list for every shape.
std::vector<std::size_t> permutation(Shape shape, std::size_t n, unsigned seed) {
  std::vector<std::size_t> source(n);
  std::iota(source.begin(), source.end(), 0);
  switch (shape) {
    case Shape::kIdentity:
      break;
    case Shape::kOneLongCycle:
      // For n = 5 this is 1, 2, 3, 4, 0, so a walk from any slot visits all the others before it
      // returns.
      for (std::size_t k = 0; k < n; ++k) source[k] = (k + 1) % n;
      break;
    case Shape::kAdjacentSwaps:
      // Testing k + 1 < n avoids the unsigned wrap of n - 1 at n = 0 and leaves the last slot of
      // an odd count in place: n = 7 gives 1, 0, 3, 2, 5, 4, 6.
      for (std::size_t k = 0; k + 1 < n; k += 2) std::swap(source[k], source[k + 1]);
      break;
    case Shape::kReversed:
      // Also 2-cycles, but between distant slots, so most swaps cross blocks once there are many
      // rows. With n = 101, slot 50 keeps its row.
      std::reverse(source.begin(), source.end());
      break;
    case Shape::kRandom: {
      std::mt19937 rng(seed);
      std::shuffle(source.begin(), source.end(), rng);
      break;
    }
  }
  return source;
}

// The tests loop over this list, so a shape added to the enum is exercised only once it is added
// here too.
constexpr Shape kShapes[] = {Shape::kIdentity, Shape::kOneLongCycle, Shape::kAdjacentSwaps,
                             Shape::kReversed, Shape::kRandom};

TEST(PermuteRows, EveryShapeMatchesTheLayoutOfTheGatheredRows) {
  constexpr std::size_t kDim = 16;
  for (std::size_t bits : {2u, 3u, 4u}) {
    const std::size_t row_bytes = bits * kDim / 8;
    const std::size_t code_bytes = pack::code_bytes_per_row(kDim, bits);
    // With 32 rows to a block these counts cover no block, one partly filled block, exactly two
    // full blocks (64), and three full blocks plus one with 5 rows (101).
    for (std::size_t n : {0u, 1u, 2u, 7u, 64u, 101u}) {
      std::mt19937 rng(static_cast<unsigned>(n * 10 + bits));
      std::vector<std::uint8_t> planes(n * row_bytes);
      for (std::uint8_t& byte : planes) byte = static_cast<std::uint8_t>(rng());
      std::vector<float> scalars(n);
      // Every scalar is different, so a row's scalar landing in a wrong slot cannot go unnoticed.
      for (std::size_t r = 0; r < n; ++r) scalars[r] = 0.5f + static_cast<float>(r);
      for (Shape shape : kShapes) {
        const std::vector<std::size_t> source = permutation(shape, n, static_cast<unsigned>(n));
        // The reference is gathered into a second buffer, so it does not depend on any in-place
        // cycle walk.
        std::vector<std::uint8_t> gathered(planes.size());
        std::vector<float> want_scalars(n);
        for (std::size_t k = 0; k < n; ++k) {
          std::copy_n(planes.begin() + static_cast<std::ptrdiff_t>(source[k] * row_bytes),
                      row_bytes, gathered.begin() + static_cast<std::ptrdiff_t>(k * row_bytes));
          want_scalars[k] = scalars[source[k]];
        }
        // Codes and scalars are rebuilt for every shape because permute_rows rewrites both in
        // place.
        BlockedCache codes = pack::repack(planes, n, bits, kDim);
        std::vector<float> moved = scalars;
        reorder::permute_rows(codes, code_bytes, moved, source);
        const std::string what = "bits " + std::to_string(bits) + " n " + std::to_string(n) +
                                 " shape " + std::to_string(static_cast<int>(shape));
        // The whole byte arrays are compared, so the unused row positions of a partial last block
        // must match a fresh repack as well.
        EXPECT_EQ(codes.data, pack::repack(gathered, n, bits, kDim).data) << what;
        EXPECT_EQ(moved, want_scalars) << what;
      }
    }
  }
}

using testing::gaussian_rows;

// An index of n rows under scattered ids, its blocked layout built.
IdMapIndex filled(std::size_t n, std::size_t dim, std::size_t bits, unsigned seed) {
  auto created = IdMapIndex::create(dim, bits);
  // The ASSERT macros return without a value and cannot be used in a function that returns an
  // index, so the helpers use EXPECT.
  EXPECT_TRUE(created.has_value());
  IdMapIndex index = std::move(created).value();
  Ids ids(n);
  // 10007 is prime, so the ids are distinct for any n up to 10007. They start 1000, 8919, 6831, so
  // id order differs from slot order.
  for (std::size_t i = 0; i < n; ++i) ids[i] = 1000 + i * 7919 % 10007;
  EXPECT_TRUE(index.add_with_ids(gaussian_rows(n, dim, seed), ids).has_value());
  index.prepare();
  return index;
}

// Everything a caller can observe of an index, by id.
struct Observed {
  std::vector<std::uint8_t> codes;  // in ascending id order
  std::vector<float> scalars;
  std::vector<float> rows;
  id_map::IdSearchResults search;
  id_map::IdSearchResults masked;
};

// Collects results that must not depend on which slot a row occupies. The allowlist names ids, not
// slots, so it permits the same rows after a move.
Observed observe(const IdMapIndex& index, std::span<const float> queries, const Ids& allowed) {
  // slot_to_id changes with a reorder. Sorting the ids makes both observations export and
  // reconstruct the rows in the same sequence.
  Ids ids = index.slot_to_id();
  std::sort(ids.begin(), ids.end());
  Observed out;
  auto exported = index.export_encoded(ids);
  EXPECT_TRUE(exported.has_value());
  out.codes = exported->first;
  out.scalars = exported->second;
  out.rows = index.reconstruct_rows(ids).value();
  out.search = index.search_with_allowlist(queries, 10, std::nullopt).value();
  out.masked = index.search_with_allowlist(queries, 10, allowed).value();
  return out;
}

// Floats are compared exactly, without a tolerance: a move only relocates stored values, so even
// the scores must be identical.
void expect_same(const Observed& a, const Observed& b, const std::string& what) {
  EXPECT_EQ(a.codes, b.codes) << what;
  EXPECT_EQ(a.scalars, b.scalars) << what;
  EXPECT_EQ(a.rows, b.rows) << what;
  EXPECT_EQ(a.search.ids, b.search.ids) << what;
  EXPECT_EQ(a.search.scores, b.search.scores) << what;
  EXPECT_EQ(a.masked.ids, b.masked.ids) << what;
  EXPECT_EQ(a.masked.scores, b.masked.scores) << what;
}

TEST(IdMapReorder, RowsMoveWithTheirIdsAndSearchesAnswerAsBefore) {
  constexpr std::size_t kDim = 32;
  constexpr std::size_t kRows = 101;  // a partial last block
  const std::vector<float> queries = gaussian_rows(4, kDim, 99);
  for (std::size_t bits : {2u, 3u, 4u}) {
    for (Shape shape : kShapes) {
      const std::string what =
          "bits " + std::to_string(bits) + " shape " + std::to_string(static_cast<int>(shape));
      IdMapIndex index = filled(kRows, kDim, bits, static_cast<unsigned>(bits));
      const Ids before_slots = index.slot_to_id();
      Ids allowed;
      // Every third slot gives 34 allowed ids, spread over all four blocks.
      for (std::size_t s = 0; s < kRows; s += 3) allowed.push_back(before_slots[s]);
      const Observed before = observe(index, queries, allowed);

      Ids order(kRows);
      const std::vector<std::size_t> source = permutation(shape, kRows, 5);
      // order[k] is the id that slot k must hold afterwards, the same convention as source but
      // with ids in place of slots.
      for (std::size_t k = 0; k < kRows; ++k) order[k] = before_slots[source[k]];
      ASSERT_TRUE(index.reorder_rows(order).has_value()) << what;

      EXPECT_EQ(index.slot_to_id(), order) << what;
      // The lookup from id to slot has to follow the move too, not just the list from slot to id.
      for (std::size_t k = 0; k < kRows; ++k) ASSERT_EQ(index.slot_of(order[k]), k) << what;
      expect_same(before, observe(index, queries, allowed), what);

      // The scan layout equals that of an index built from the rows in
      // their new order.
      auto [codes, scalars] = index.export_encoded(order).value();
      const RodirOzireIndex& held = index.index();
      // The held shift and scale are handed over with the codes, so both indexes carry the same
      // calibration and the fingerprints can be compared.
      auto fresh = IdMapIndex::from_parts(
          RodirOzireIndex::from_parts(kDim, bits, kRows, std::move(codes), std::move(scalars),
                                      held.tqplus_shift(), held.tqplus_scale()),
          order);
      ASSERT_TRUE(fresh.has_value());
      EXPECT_EQ(held.packed_codes(), fresh->index().packed_codes()) << what;
      EXPECT_EQ(held.blocked_cache()->data, fresh->index().blocked_cache()->data) << what;
      EXPECT_EQ(held.calibration_fingerprint(), fresh->calibration_fingerprint()) << what;
    }
  }
}

TEST(IdMapReorder, AnOrderThatIsNoPermutationOfTheIdsChangesNothing) {
  struct Case {
    Ids order;
    RowsKind kind;
    const char* message;
  };
  // The count is checked before the ids: the five-id order also contains the unknown id 50, yet
  // the mismatch is what gets reported.
  const Case cases[] = {
      {{10, 20, 30}, RowsKind::kIdCountMismatch, "expected 4 ids, got 3"},
      {{10, 20, 30, 40, 50}, RowsKind::kIdCountMismatch, "expected 4 ids, got 5"},
      {{40, 30, 99, 10}, RowsKind::kUnknownId, "id 99 is not present in the index"},
      {{10, 30, 30, 40}, RowsKind::kDuplicateIdInCall, "id 30 appears more than once in this call"},
      // The first failing position decides.
      {{40, 99, 40, 10}, RowsKind::kUnknownId, "id 99 is not present in the index"},
      {{40, 40, 99, 10}, RowsKind::kDuplicateIdInCall, "id 40 appears more than once in this call"},
  };
  // Each case starts from a new index, so one case cannot hide or cause a change in the next.
  for (const Case& c : cases) {
    auto created = IdMapIndex::create(16, 4);
    ASSERT_TRUE(created.has_value());
    IdMapIndex index = std::move(created).value();
    ASSERT_TRUE(index.add_with_ids(gaussian_rows(4, 16, 1), Ids{10, 20, 30, 40}).has_value());
    index.prepare();
    const auto blocked = index.index().blocked_cache();
    const std::vector<std::uint8_t> codes = index.index().packed_codes();
    const std::vector<float> scalars = index.index().scales();

    auto refused = index.reorder_rows(c.order);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(refused.error().message, c.message);
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(index.slot_to_id(), (Ids{10, 20, 30, 40}));
    EXPECT_EQ(index.slot_of(30), 2u);
    EXPECT_EQ(index.index().packed_codes(), codes);
    EXPECT_EQ(index.index().scales(), scalars);
    EXPECT_EQ(index.index().blocked_cache(), blocked) << "the codes were not written";
  }
}

// An index created without a dimension holds no rows: the empty order is a valid permutation of
// it, and a single id already fails the count check.
TEST(IdMapReorder, AnIndexWithoutRows) {
  auto lazy = IdMapIndex::create(std::nullopt, 4);
  ASSERT_TRUE(lazy.has_value());
  EXPECT_TRUE(lazy->reorder_rows(Ids{}).has_value());
  auto refused = lazy->reorder_rows(Ids{1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "expected 0 ids, got 1");
}

}  // namespace
}  // namespace spindrel
