/*
 * Lets callers address the rows of a slot-based index by their own 64-bit ids. Two structures
 * mirror each other: `slot_to_id_` lists the id of each slot, and `id_to_slot_` finds the slot of
 * an id; both must change in step with the rows of `index_`. Writes validate the whole request
 * first, then change the rows and both maps, so a refused call leaves them as they were. Reads
 * translate ids to slots on the way in, and searches translate slots back to ids on the way out.
 */
#include "spindrel/src/id_map.h"

#include <cmath>
#include <unordered_set>

namespace spindrel::id_map {
namespace {

// The first id that repeats an earlier id of the list, if any.
std::optional<std::uint64_t> first_repeat(std::span<const std::uint64_t> ids) {
  // Linear in the list length: for {7, 9, 9, 7} it returns 9, the first value whose insertion
  // finds it already there.
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(ids.size());
  for (std::uint64_t id : ids) {
    if (!seen.insert(id).second) return id;
  }
  return std::nullopt;
}

AddResult<void> check_shape(std::span<const float> vectors, std::size_t dim,
                            std::span<const std::uint64_t> ids) {
  // Zero is tested first because the remainder by zero is undefined. An empty buffer with a
  // nonzero `dim` passes as zero rows and then needs zero ids.
  if (dim == 0 || vectors.size() % dim != 0) {
    return base::fail(error::AddError::buffer_not_multiple_of_dim(vectors.size(), dim));
  }
  const std::size_t n = vectors.size() / dim;
  if (ids.size() != n) return base::fail(error::AddError::id_count_mismatch(n, ids.size()));
  return {};
}

}  // namespace

ConstructResult<IdMapIndex> IdMapIndex::create(std::optional<std::size_t> dim,
                                               std::size_t bit_width) {
  ASSIGN_OR_RETURN(RodirOzireIndex index, RodirOzireIndex::create(dim, bit_width));
  return IdMapIndex(std::move(index));
}

std::optional<IdMapIndex> IdMapIndex::from_parts(RodirOzireIndex index,
                                                 std::vector<std::uint64_t> slot_to_id) {
  // A wrong length is a broken invariant of the calling code and stops the process, whereas ids
  // that the map refuses give an empty result the caller can handle.
  if (slot_to_id.size() != index.n_vectors()) {
    invariant_failed("slot_to_id length " + std::to_string(slot_to_id.size()) +
                     " does not match n_vectors " + std::to_string(index.n_vectors()));
  }
  IdMapIndex out(std::move(index));
  // The map is filled before the list is moved from.
  if (!out.id_to_slot_.insert_in_order(slot_to_id)) return std::nullopt;
  out.slot_to_id_ = std::move(slot_to_id);
  return out;
}

AddResult<void> IdMapIndex::add_with_ids_2d(std::span<const float> vectors, std::size_t dim,
                                            std::span<const std::uint64_t> ids) {
  RETURN_IF_ERROR(check_shape(vectors, dim, ids));
  {
    // Ids already stored and ids repeated within the batch are both refused here, before any row
    // is added; the error names the first offender in batch order.
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(ids.size());
    for (std::uint64_t id : ids) {
      if (contains(id) || !seen.insert(id).second) return base::fail(error::AddError::duplicate_id(id));
    }
  }
  // The container checks dim and values before it changes anything.
  RETURN_IF_ERROR(index_.add_2d(vectors, dim));
  slot_to_id_.reserve(slot_to_id_.size() + ids.size());
  for (std::uint64_t id : ids) {
    // The current list length is the slot of the new row, so the map entry must be made before the
    // push. With 5 rows held, ids {40, 41} get slots 5 and 6.
    id_to_slot_.insert(id, slot_to_id_.size());
    slot_to_id_.push_back(id);
  }
  return {};
}

AddResult<void> IdMapIndex::add_with_ids(std::span<const float> vectors,
                                         std::span<const std::uint64_t> ids) {
  // A flat buffer doesn't reveal its row length: 48 values could be 6 rows of 8 or 3 rows of 16.
  // Without a committed dimension the call is therefore refused.
  if (!index_.dim()) {
    return base::fail(error::AddError::dim_not_set(
        "IdMapIndex dim is not set; use add_with_ids_2d(vectors, dim, ids) on the first add or "
        "construct with IdMapIndex::new(dim, bit_width)"));
  }
  return add_with_ids_2d(vectors, *index_.dim(), ids);
}

AddResult<std::pair<std::size_t, std::size_t>> IdMapIndex::upsert_with_ids_2d(
    std::span<const float> vectors, std::size_t dim, std::span<const std::uint64_t> ids) {
  RETURN_IF_ERROR(check_shape(vectors, dim, ids));
  const std::size_t n = ids.size();
  // An index without rows may have no dimension yet, so the ordinary add path handles it,
  // including the check for repeated ids. Past this branch rows exist, which is why the dimension
  // is read without a test.
  if (index_.n_vectors() == 0) {
    RETURN_IF_ERROR(add_with_ids_2d(vectors, dim, ids));
    return std::pair<std::size_t, std::size_t>{0, n};
  }
  if (*index_.dim() != dim) return base::fail(error::AddError::dim_mismatch(*index_.dim(), dim));
  RETURN_IF_ERROR(check_values(vectors, dim));
  // A repeated id would be stored and then overwritten within the same call, so it is refused
  // before encoding starts.
  if (auto repeated = first_repeat(ids)) return base::fail(error::AddError::duplicate_id(*repeated));
  encode::Encoded encoded = index_.encode_rows(vectors, n);
  const std::size_t row_bytes = *index_.bytes_per_vector();
  std::size_t replaced = 0;
  // Row j's codes start at j * row_bytes: with 8 bytes per row, row 2 covers bytes 16 to 23.
  for (std::size_t j = 0; j < n; ++j) {
    std::span<const std::uint8_t> codes(encoded.codes.data() + j * row_bytes, row_bytes);
    replaced += put_row(ids[j], codes, encoded.scalars[j]) ? 1 : 0;
  }
  return std::pair<std::size_t, std::size_t>{replaced, n - replaced};
}

// Stores one encoded row and returns true if it replaced an existing one. A known id keeps its
// slot, so neither map changes; a new id takes the appended slot, which must equal the old length
// of `slot_to_id_`. Nothing is validated here: callers check code lengths and repeated ids first.
bool IdMapIndex::put_row(std::uint64_t id, std::span<const std::uint8_t> codes, float scalar) {
  if (const auto slot = id_to_slot_.find(id)) {
    index_.overwrite_row(*slot, codes, scalar);
    return true;
  }
  const std::size_t slot = index_.append_encoded_row(codes, scalar);
  id_to_slot_.insert(id, slot);
  slot_to_id_.push_back(id);
  return false;
}

bool IdMapIndex::remove(std::uint64_t id) {
  const auto found = id_to_slot_.find(id);
  if (!found) return false;
  const std::size_t slot = *found;
  id_to_slot_.erase(id);
  auto moved = index_.swap_remove(slot);
  if (!moved) invariant_failed("IdMapIndex: id_to_slot names a slot beyond the rows");
  // The last row fills the hole, and `*moved` is the slot it came from. With ids {10, 20, 30},
  // removing 10 moves 30 from slot 2 to slot 0 and leaves {30, 20}. Removing 30 moves nothing, so
  // only the final pop is needed.
  if (*moved != slot) {
    const std::uint64_t moved_id = slot_to_id_[*moved];
    slot_to_id_[slot] = moved_id;
    id_to_slot_.assign(moved_id, slot);
  }
  slot_to_id_.pop_back();
  return true;
}

std::size_t IdMapIndex::remove_many(std::span<const std::uint64_t> ids) {
  std::size_t removed = 0;
  // Each id is looked up afresh because an earlier removal may have moved its row. Absent ids and
  // second mentions count as zero.
  for (std::uint64_t id : ids) removed += remove(id) ? 1 : 0;
  return removed;
}

EncodedRowsResult<std::pair<std::vector<std::uint8_t>, std::vector<float>>>
IdMapIndex::export_encoded(std::span<const std::uint64_t> ids) const {
  if (!index_.dim()) return base::fail(error::EncodedRowsError::dim_not_committed());
  // All ids are resolved before any bytes are copied. An id given twice is exported twice, since
  // output follows the request order.
  std::vector<std::size_t> slots;
  slots.reserve(ids.size());
  for (std::uint64_t id : ids) {
    const auto slot = id_to_slot_.find(id);
    if (!slot) return base::fail(error::EncodedRowsError::unknown_id(id));
    slots.push_back(*slot);
  }
  std::pair<std::vector<std::uint8_t>, std::vector<float>> out;
  const std::size_t row_bytes = *index_.bytes_per_vector();
  out.first.resize(ids.size() * row_bytes);
  out.second.reserve(ids.size());
  for (std::size_t j = 0; j < slots.size(); ++j) {
    // Rows are copied one at a time because the requested slots need not be adjacent.
    index_.export_rows_into(slots[j], 1,
                            std::span<std::uint8_t>(out.first).subspan(j * row_bytes, row_bytes));
    out.second.push_back(index_.scales()[slots[j]]);
  }
  return out;
}

EncodedRowsResult<std::pair<std::size_t, std::size_t>> IdMapIndex::add_encoded(
    std::span<const std::uint64_t> ids, std::span<const std::uint8_t> codes,
    std::span<const float> scales) {
  if (!index_.dim()) return base::fail(error::EncodedRowsError::dim_not_committed());
  const std::size_t row_bytes = *index_.bytes_per_vector();
  const std::size_t expected = ids.size() * row_bytes;
  if (codes.size() != expected) {
    return base::fail(error::EncodedRowsError::codes_length_mismatch(expected, codes.size()));
  }
  if (scales.size() != ids.size()) {
    return base::fail(error::EncodedRowsError::scales_count_mismatch(ids.size(), scales.size()));
  }
  for (std::size_t row = 0; row < scales.size(); ++row) {
    if (!std::isfinite(scales[row])) {
      return base::fail(error::EncodedRowsError::non_finite_scale(row, scales[row]));
    }
  }
  if (auto repeated = first_repeat(ids)) {
    return base::fail(error::EncodedRowsError::duplicate_id_in_call(*repeated));
  }
  // The codes arrive without a calibration, so one must be settled before they are stored. This
  // waits until all checks have passed, and an empty call skips it.
  if (!ids.empty()) index_.fix_identity_calibration_if_missing();
  std::size_t replaced = 0;
  for (std::size_t j = 0; j < ids.size(); ++j) {
    replaced += put_row(ids[j], codes.subspan(j * row_bytes, row_bytes), scales[j]) ? 1 : 0;
  }
  return std::pair<std::size_t, std::size_t>{replaced, ids.size() - replaced};
}

EncodedRowsResult<void> IdMapIndex::reorder_rows(std::span<const std::uint64_t> order) {
  const std::size_t n = slot_to_id_.size();
  if (order.size() != n) {
    return base::fail(error::EncodedRowsError::id_count_mismatch(n, order.size()));
  }
  // `source_of[k]` is the present slot of the row that will move to slot k. With {10, 20, 30}
  // held, the order {30, 10, 20} gives {2, 0, 1}. Equal length, known ids and no repeats together
  // prove that every slot is named exactly once.
  std::vector<std::size_t> source_of(n);
  std::vector<std::uint8_t> named(n, 0);
  bool moves = false;
  for (std::size_t k = 0; k < n; ++k) {
    const auto slot = id_to_slot_.find(order[k]);
    if (!slot) return base::fail(error::EncodedRowsError::unknown_id(order[k]));
    if (named[*slot] != 0) {
      return base::fail(error::EncodedRowsError::duplicate_id_in_call(order[k]));
    }
    named[*slot] = 1;
    source_of[k] = *slot;
    moves = moves || *slot != k;
  }
  // An order that matches the present one needs no writes.
  if (!moves) return {};
  index_.permute_rows(source_of);
  slot_to_id_.assign(order.begin(), order.end());
  // The ids stay the same and only their slots change, so existing entries are reassigned.
  for (std::size_t k = 0; k < n; ++k) id_to_slot_.assign(order[k], k);
  return {};
}

EncodedRowsResult<std::vector<float>> IdMapIndex::reconstruct_rows(
    std::span<const std::uint64_t> ids) const {
  if (!index_.dim()) return base::fail(error::EncodedRowsError::dim_not_committed());
  const std::size_t dim = *index_.dim();
  std::vector<std::size_t> slots;
  slots.reserve(ids.size());
  for (std::uint64_t id : ids) {
    const auto slot = id_to_slot_.find(id);
    if (!slot) return base::fail(error::EncodedRowsError::unknown_id(id));
    slots.push_back(*slot);
  }
  // Row j of the result belongs to ids[j], so repeated ids give repeated rows.
  std::vector<float> rows(ids.size() * dim);
  for (std::size_t j = 0; j < slots.size(); ++j) {
    index_.reconstruct_row_into(slots[j], std::span<float>(rows).subspan(j * dim, dim));
  }
  return rows;
}

std::pair<std::vector<std::uint64_t>, std::vector<float>> IdMapIndex::reconstruct_all() const {
  // No dimension means no rows, which here gives two empty lists instead of an error. Otherwise
  // ids and rows both follow slot order.
  if (!index_.dim()) return {};
  const std::size_t dim = *index_.dim();
  std::vector<float> rows(index_.n_vectors() * dim);
  for (std::size_t slot = 0; slot < index_.n_vectors(); ++slot) {
    index_.reconstruct_row_into(slot, std::span<float>(rows).subspan(slot * dim, dim));
  }
  return {slot_to_id_, std::move(rows)};
}

std::optional<std::vector<float>> IdMapIndex::rotation_matrix() const {
  if (!index_.dim()) return std::nullopt;
  return index_.rotation_matrix_copy();
}

ArgumentResult<IdSearchResults> IdMapIndex::search_with_allowlist(
    std::span<const float> queries, std::uint64_t k,
    std::optional<std::span<const std::uint64_t>> allowlist) const {
  // Declared outside the branch because the search reads it through a span. A missing allowlist
  // searches without a mask, while an empty one is refused.
  std::vector<std::uint8_t> mask;
  if (allowlist) {
    ASSIGN_OR_RETURN(mask, allowlist_mask(*allowlist));
  }
  auto found = allowlist ? index_.search_with_mask(queries, k, std::span<const std::uint8_t>(mask))
                         : index_.search(queries, k);
  if (!found) return base::fail(error::ArgumentError::search_refused(found.error().message));
  return by_id(std::move(found).value());
}

ArgumentResult<IdSearchResults> IdMapIndex::search_with_slot_mask(
    std::span<const float> queries, std::uint64_t k, std::span<const std::uint8_t> mask) const {
  // The mask refers to slots, so one built before a removal or a reorder may select different ids
  // afterwards.
  auto found = index_.search_with_mask(queries, k, mask);
  if (!found) return base::fail(error::ArgumentError::search_refused(found.error().message));
  return by_id(std::move(found).value());
}

IdSearchResults IdMapIndex::by_id(SearchResults found) const {
  IdSearchResults out;
  out.scores = std::move(found.scores);
  out.nq = found.nq;
  out.k = found.k;
  // Ids are written in the order of the found rows, which keeps them aligned with the scores moved
  // above.
  out.ids.reserve(found.indices.size());
  // Filler entries carry row 0 and thus the id of slot 0.
  for (std::int64_t row : found.indices) {
    out.ids.push_back(slot_to_id_[static_cast<std::size_t>(row)]);
  }
  return out;
}

std::pair<std::vector<std::uint8_t>, std::size_t> IdMapIndex::held_mask(
    std::span<const std::uint64_t> ids) const {
  std::pair<std::vector<std::uint8_t>, std::size_t> out{
      std::vector<std::uint8_t>(index_.n_vectors(), 0), 0};
  for (std::uint64_t id : ids) {
    const auto slot = id_to_slot_.find(id);
    // Unknown ids are skipped and repeats count once: with {10, 20, 30} held, the list {30, 99,
    // 30} gives the mask {0, 0, 1} and the count 1.
    if (!slot || out.first[*slot] != 0) continue;
    out.first[*slot] = 1;
    ++out.second;
  }
  return out;
}

ArgumentResult<std::vector<std::uint8_t>> IdMapIndex::allowlist_mask(
    std::span<const std::uint64_t> allowlist) const {
  if (allowlist.empty()) return base::fail(error::ArgumentError::allowlist_empty());
  std::vector<std::uint8_t> mask(index_.n_vectors(), 0);
  for (std::uint64_t id : allowlist) {
    const auto slot = id_to_slot_.find(id);
    // Unlike `held_mask`, one absent id refuses the whole list; repeats merely set the same byte
    // again.
    if (!slot) return base::fail(error::ArgumentError::allowlist_unknown_id(id));
    mask[*slot] = 1;
  }
  return mask;
}

}  // namespace spindrel::id_map
