/*
 * Drives an id-keyed vector index through its public calls with small seeded batches, checking
 * rows, ids, calibration and exact error texts. Rows live in slots, and slot_to_id lists the id
 * held by each slot, so the expected lists spell out slot order as well as membership. Plain
 * vectors enter by add or upsert and come back decoded through reconstruct_rows or still encoded
 * through export_encoded; add_encoded puts encoded rows into another index. That transfer depends
 * on both sides sharing a calibration, which is why the tests compare fingerprints around it.
 */
#include "spindrel/src/id_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "spindrel/tests/test_util.h"

namespace spindrel {
namespace {

using id_map::IdMapIndex;
using AddKind = error::AddError::Kind;
using RowsKind = error::EncodedRowsError::Kind;
using Ids = std::vector<std::uint64_t>;

using testing::gaussian_rows;

// A dim of nullopt makes a lazy index whose dim is set later by its first 2d add. The check is
// EXPECT because gtest's ASSERT macros work only in functions returning void.
IdMapIndex make(std::optional<std::size_t> dim, std::size_t bits = 4) {
  auto index = IdMapIndex::create(dim, bits);
  EXPECT_TRUE(index.has_value());
  return std::move(index).value();
}

// On failure the result is an empty vector, so two failed decodes would compare equal; the EXPECT
// here is what still fails the test in that case.
std::vector<float> decoded(const IdMapIndex& index, std::uint64_t id) {
  auto rows = index.reconstruct_rows(Ids{id});
  EXPECT_TRUE(rows.has_value());
  return rows.value_or(std::vector<float>{});
}

// Each case is built to reach one check. Where a batch breaks two rules, the expected kind shows
// which check runs first, so reordering the checks in the index breaks this test even if each
// still works.
TEST(IdMapIndex, AddChecksInOrderAndChangesNothingOnFailure) {
  IdMapIndex index = make(16);
  ASSERT_TRUE(index.add_with_ids_2d(gaussian_rows(2, 16, 1), 16, Ids{1, 2}).has_value());
  std::vector<float> bad = gaussian_rows(2, 16, 2);
  // Element 17 of a dim-16 batch is vector 17 / 16 = 1, coord 17 % 16 = 1, the position the last
  // case expects in its message.
  bad[17] = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> values;
    std::size_t dim;
    Ids ids;
    AddKind kind;
    const char* message;
  };
  // A repeat inside the batch, as in {5, 9, 5}, gives the same text as an id already stored,
  // though 5 was never in the index. The dim 0 case needs a check of its own before any remainder
  // is taken, since 16 % 0 is undefined.
  const Case cases[] = {
      {std::vector<float>(20), 16, {7}, AddKind::kBufferNotMultipleOfDim,
       "vector buffer length 20 not a multiple of dim 16"},
      {std::vector<float>(16), 0, {7}, AddKind::kBufferNotMultipleOfDim,
       "vector buffer length 16 not a multiple of dim 0"},
      {gaussian_rows(2, 16, 3), 16, {7}, AddKind::kIdCountMismatch, "expected 2 ids, got 1"},
      {gaussian_rows(3, 16, 3), 16, {5, 9, 5}, AddKind::kDuplicateId, "id 5 already present in index"},
      {gaussian_rows(2, 16, 3), 16, {8, 2}, AddKind::kDuplicateId, "id 2 already present in index"},
      // Duplicates are found before the dim is compared.
      {gaussian_rows(2, 8, 3), 8, {1, 9}, AddKind::kDuplicateId, "id 1 already present in index"},
      {gaussian_rows(2, 8, 3), 8, {8, 9}, AddKind::kDimMismatch, "dim mismatch: index dim=16, batch dim=8"},
      {bad, 16, {8, 9}, AddKind::kInvalidValue,
       "invalid input value at vector 1, coord 1: inf (must be finite and |value| < 1e16 to avoid "
       "f32 norm overflow)"},
  };
  for (const Case& c : cases) {
    auto result = index.add_with_ids_2d(c.values, c.dim, c.ids);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
  }
  // The cases share one index, so the two starting rows must survive all the refusals, including
  // batches such as {8, 2} whose first id was acceptable.
  EXPECT_EQ(index.n_vectors(), 2u);
  EXPECT_EQ(index.slot_to_id(), (Ids{1, 2}));

  // A lazy index has no dim to split a flat buffer by, so add_with_ids is refused until a 2d call
  // has supplied one.
  IdMapIndex lazy = make(std::nullopt);
  auto no_dim = lazy.add_with_ids(gaussian_rows(1, 8, 1), Ids{1});
  ASSERT_FALSE(no_dim.has_value());
  EXPECT_EQ(no_dim.error().kind, AddKind::kDimNotSet);
  auto bad_dim = lazy.add_with_ids_2d(gaussian_rows(1, 12, 1), 12, Ids{1});
  ASSERT_FALSE(bad_dim.has_value());
  EXPECT_EQ(bad_dim.error().kind, AddKind::kDimNotMultipleOf8);
  // An empty batch succeeds and still commits the dim. That dim 24 is accepted here also shows
  // that the refused dim 12 before it was not kept.
  ASSERT_TRUE(lazy.add_with_ids_2d({}, 24, Ids{}).has_value());
  EXPECT_EQ(lazy.dim(), 24u);
}

TEST(IdMapIndex, RemovalMovesTheLastIdIntoTheFreedSlot) {
  IdMapIndex index = make(8, 2);
  std::vector<float> values = gaussian_rows(3, 8, 4);
  ASSERT_TRUE(index.add_with_ids_2d(values, 8, Ids{10, 20, 30}).has_value());
  // Decoded before the removal, as a reference for the bytes that are about to change slot.
  const std::vector<float> row30 = decoded(index, 30);
  EXPECT_TRUE(index.remove(10));
  // Slot 0 is freed and the last id, 30, fills it, while 20 stays in slot 1: {10, 20, 30} becomes
  // {30, 20}. Slot order is therefore not insertion order after a removal.
  EXPECT_EQ(index.slot_to_id(), (Ids{30, 20}));
  EXPECT_EQ(decoded(index, 30), row30);
  EXPECT_FALSE(index.contains(10));
  EXPECT_FALSE(index.remove(10));
  // The count is of rows really removed: the first 20 counts, the second finds nothing and the
  // unknown 99 is skipped, giving 1.
  EXPECT_EQ(index.remove_many(Ids{20, 20, 99}), 1u);
  EXPECT_EQ(index.slot_to_id(), (Ids{30}));
  EXPECT_EQ(index.n_vectors(), 1u);
  auto [ids, rows] = index.reconstruct_all();
  EXPECT_EQ(ids, (Ids{30}));
  EXPECT_EQ(rows, row30);
}

TEST(IdMapIndex, UpsertReplacesInPlaceAndAppendsNewIds) {
  IdMapIndex empty = make(16);
  // 1200 rows are enough for a calibration to be fitted, unlike the three-row batch in
  // FingerprintsOfTheWorkedShapes, which keeps the identity.
  std::vector<float> first = gaussian_rows(1200, 16, 5);
  Ids first_ids(1200);
  for (std::size_t i = 0; i < first_ids.size(); ++i) first_ids[i] = 1000 + i;
  auto added = empty.upsert_with_ids_2d(first, 16, first_ids);
  ASSERT_TRUE(added.has_value());
  // The pair is (replaced, appended). All 1200 ids are new, so nothing is replaced.
  EXPECT_EQ(*added, (std::pair<std::size_t, std::size_t>{0, 1200}));
  EXPECT_TRUE(empty.calibration_fitted());
  const std::uint64_t fingerprint = empty.calibration_fingerprint();

  std::vector<float> update = gaussian_rows(2, 16, 6);
  // Id 1005 was given to row 5 and is overwritten there; id 7 is unknown and goes to the end, so
  // the pair is {1, 1}.
  auto upserted = empty.upsert_with_ids_2d(update, 16, Ids{1005, 7});
  ASSERT_TRUE(upserted.has_value());
  EXPECT_EQ(*upserted, (std::pair<std::size_t, std::size_t>{1, 1}));
  EXPECT_EQ(empty.slot_to_id()[5], 1005u);
  EXPECT_EQ(empty.slot_to_id().back(), 7u);
  // Later rows are encoded with the calibration already in place. If an upsert fitted it anew, the
  // codes of the older rows would no longer match it.
  EXPECT_EQ(empty.calibration_fingerprint(), fingerprint);
  // The replaced row decodes as a fresh encoding of the new vector.
  encode::Encoded fresh = empty.index().encode_rows(update, 2);
  auto exported = empty.export_encoded(Ids{1005, 7});
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(exported->first, fresh.codes);
  EXPECT_EQ(exported->second, fresh.scalars);

  // Upsert accepts ids that are stored but not ids repeated within one call, since the two rows
  // would compete for one slot.
  auto repeated = empty.upsert_with_ids_2d(gaussian_rows(3, 16, 7), 16, Ids{5, 9, 5});
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().message, "id 5 already present in index");
  auto mismatch = empty.upsert_with_ids_2d(gaussian_rows(1, 8, 7), 8, Ids{5});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, AddKind::kDimMismatch);
  // 1200 rows plus the one appended id 7; the two refused calls added none.
  EXPECT_EQ(empty.n_vectors(), 1201u);
}

TEST(IdMapIndex, EncodedRowsMoveBetweenIndexesWithEqualFingerprints) {
  IdMapIndex source = make(32, 4);
  std::vector<float> values = gaussian_rows(1000, 32, 8);
  Ids ids(1000);
  // Ids run 1, 4, 7, 10 and so on, so they differ from the slot numbers and mixing the two up
  // would show.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i * 3 + 1;
  ASSERT_TRUE(source.add_with_ids_2d(values, 32, ids).has_value());
  // The target shares the calibration: its first rows are the same batch.
  IdMapIndex target = make(32, 4);
  ASSERT_TRUE(target.add_with_ids_2d(values, 32, ids).has_value());
  ASSERT_EQ(target.calibration_fingerprint(), source.calibration_fingerprint());
  // Three of the four ids imported below are now absent from the target and id 10 is still there,
  // hence the later count of one replaced and three added.
  ASSERT_EQ(target.remove_many(Ids{1, 4, 7}), 3u);

  auto exported = source.export_encoded(Ids{4, 1, 7, 10});
  ASSERT_TRUE(exported.has_value());
  auto imported = target.add_encoded(Ids{4, 1, 7, 10}, exported->first, exported->second);
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(*imported, (std::pair<std::size_t, std::size_t>{1, 3}));
  for (std::uint64_t id : {1u, 4u, 7u, 10u}) EXPECT_EQ(decoded(target, id), decoded(source, id));
}

TEST(IdMapIndex, EncodedRowErrorsComeBeforeAnyChange) {
  IdMapIndex lazy = make(std::nullopt, 2);
  auto not_committed = lazy.add_encoded(Ids{1}, std::vector<std::uint8_t>(2), std::vector<float>{1});
  ASSERT_FALSE(not_committed.has_value());
  EXPECT_EQ(not_committed.error().message, "index dim is not committed yet (no vectors added)");
  // Even an empty id list is refused while the dim is unset, whereas reconstruct_all returns empty
  // lists.
  EXPECT_EQ(lazy.export_encoded(Ids{}).error().kind, RowsKind::kDimNotCommitted);
  EXPECT_EQ(lazy.reconstruct_rows(Ids{}).error().kind, RowsKind::kDimNotCommitted);
  EXPECT_TRUE(lazy.reconstruct_all().first.empty());
  EXPECT_TRUE(lazy.reconstruct_all().second.empty());
  EXPECT_FALSE(lazy.rotation_matrix().has_value());

  IdMapIndex index = make(8, 2);
  ASSERT_TRUE(index.add_with_ids_2d(gaussian_rows(1, 8, 1), 8, Ids{3}).has_value());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Ids ids;
    std::vector<std::uint8_t> codes;
    std::vector<float> scales;
    RowsKind kind;
    const char* message;
  };
  // At dim 8 and 2 bits a row takes 8 * 2 / 8 = 2 code bytes, so two ids need 4 bytes and two
  // scales.
  const Case cases[] = {
      {{1, 2}, std::vector<std::uint8_t>(3), {1, 1}, RowsKind::kCodesLengthMismatch,
       "codes length mismatch: expected 4 bytes, got 3"},
      {{1, 2}, std::vector<std::uint8_t>(4), {1}, RowsKind::kScalesCountMismatch,
       "scales count mismatch: expected 2, got 1"},
      {{1, 2}, std::vector<std::uint8_t>(4), {1, nan}, RowsKind::kNonFiniteScale,
       "scale at row 1 is not finite: NaN"},
      {{1, 1}, std::vector<std::uint8_t>(4), {1, 2}, RowsKind::kDuplicateIdInCall,
       "id 1 appears more than once in this call"},
  };
  for (const Case& c : cases) {
    auto result = index.add_encoded(c.ids, c.codes, c.scales);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_EQ(index.n_vectors(), 1u);
  // Id 3 is present, so the message has to name the first missing id, 4, and not the start of the
  // list.
  EXPECT_EQ(index.export_encoded(Ids{3, 4}).error().message, "id 4 is not present in the index");
  EXPECT_EQ(index.reconstruct_rows(Ids{9}).error().message, "id 9 is not present in the index");
}

TEST(IdMapIndex, ImportIntoAnUncalibratedIndexThenUpsertWorks) {
  IdMapIndex source = make(8, 2);
  ASSERT_TRUE(source.add_with_ids_2d(gaussian_rows(4, 8, 2), 8, Ids{1, 2, 3, 4}).has_value());
  auto exported = source.export_encoded(Ids{1, 2});
  ASSERT_TRUE(exported.has_value());
  // A committed index with no rows and no calibration yet.
  IdMapIndex target = make(8, 2);
  EXPECT_EQ(target.calibration_fingerprint(), 0x3e065c0c0f86baafull);
  ASSERT_TRUE(target.add_encoded(Ids{1, 2}, exported->first, exported->second).has_value());
  // Rows never live without a calibration: the identity is fixed at import.
  EXPECT_EQ(target.calibration_fingerprint(), 0x9c70258b5187d26full);
  EXPECT_EQ(target.calibration_fingerprint(), source.calibration_fingerprint());
  // The imported rows must leave the index ready for ordinary encoding: id 2 is replaced and id 5
  // appended.
  auto upserted = target.upsert_with_ids_2d(gaussian_rows(2, 8, 3), 8, Ids{2, 5});
  ASSERT_TRUE(upserted.has_value());
  EXPECT_EQ(*upserted, (std::pair<std::size_t, std::size_t>{1, 1}));
  EXPECT_EQ(decoded(target, 1), decoded(source, 1));
}

TEST(IdMapIndex, FingerprintsOfTheWorkedShapes) {
  EXPECT_EQ(make(std::nullopt, 4).calibration_fingerprint(), 0x0c35039535423be1ull);
  EXPECT_EQ(make(8, 2).calibration_fingerprint(), 0x3e065c0c0f86baafull);
  // Three rows are too few to fit a calibration, yet they change the fingerprint from that of the
  // empty index of the same shape.
  IdMapIndex identity = make(8, 2);
  ASSERT_TRUE(identity.add_with_ids_2d(gaussian_rows(3, 8, 1), 8, Ids{1, 2, 3}).has_value());
  EXPECT_FALSE(identity.calibration_fitted());
  EXPECT_EQ(identity.calibration_fingerprint(), 0x9c70258b5187d26full);
}

TEST(IdMapIndex, AllowlistBecomesASlotMask) {
  IdMapIndex index = make(8, 2);
  ASSERT_TRUE(index.add_with_ids_2d(gaussian_rows(4, 8, 1), 8, Ids{10, 20, 30, 40}).has_value());
  auto mask = index.allowlist_mask(Ids{30, 10, 30});
  ASSERT_TRUE(mask.has_value());
  // Ids 30 and 10 hold slots 2 and 0, so the mask is {1, 0, 1, 0}; the repeated 30 sets the same
  // byte again.
  EXPECT_EQ(*mask, (std::vector<std::uint8_t>{1, 0, 1, 0}));
  EXPECT_EQ(index.allowlist_mask(Ids{}).error().message, "allowlist is empty");
  EXPECT_EQ(index.allowlist_mask(Ids{10, 11}).error().message,
            "id 11 in allowlist is not present in index");
}

TEST(IdMapIndex, RotationMatrixIsACopyOfTheSharedOne) {
  IdMapIndex index = make(16, 2);
  // A committed dim is enough to have a rotation, with no rows added; the lazy index tested
  // earlier has none.
  auto rotation = index.rotation_matrix();
  ASSERT_TRUE(rotation.has_value());
  EXPECT_EQ(*rotation, *index.index().rotation_cache());
}

}  // namespace
}  // namespace spindrel
