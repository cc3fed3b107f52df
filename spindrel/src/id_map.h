// A quantized index addressed by caller-chosen 64-bit ids. Rows stay dense:
// every id owns one slot, and removing an id moves the last row into its slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "spindrel/src/error.h"
#include "spindrel/src/lib.h"
#include "spindrel/src/slot_table.h"

namespace spindrel::io {
class Writer;
}  // namespace spindrel::io

namespace spindrel::id_map {

// Search results by id: query q owns positions q * k .. q * k + k - 1, best
// first; a query with fewer hits is padded with score -inf and the id of slot 0.
struct IdSearchResults {
  std::vector<float> scores;
  std::vector<std::uint64_t> ids;
  std::size_t nq = 0;
  std::size_t k = 0;  // min(requested k, rows allowed)
};

// Thread-safety as RodirOzireIndex: const members may run concurrently,
// mutations need exclusive access.
class IdMapIndex {
 public:
  // As RodirOzireIndex::create; dim absent gives a lazy index.
  static ConstructResult<IdMapIndex> create(std::optional<std::size_t> dim, std::size_t bit_width);

  // An id-mapped index over stored rows; nullopt when the ids repeat. Requires
  // one id per row.
  static std::optional<IdMapIndex> from_parts(RodirOzireIndex index,
                                              std::vector<std::uint64_t> slot_to_id);

  // Adds rows with new ids; the rows of the call get the next slots in order.
  // Checks, before any change: buffer shape, id count, ids already present or
  // repeated, dim, values.
  AddResult<void> add_with_ids_2d(std::span<const float> vectors, std::size_t dim,
                                  std::span<const std::uint64_t> ids);
  // The same with the index's own dim, which must be committed.
  AddResult<void> add_with_ids(std::span<const float> vectors, std::span<const std::uint64_t> ids);

  // Re-encodes present ids in place (slot unchanged) and appends new ones, all
  // with the frozen calibration. Returns (replaced, appended). On an index
  // without rows it is add_with_ids_2d and returns (0, n).
  AddResult<std::pair<std::size_t, std::size_t>> upsert_with_ids_2d(
      std::span<const float> vectors, std::size_t dim, std::span<const std::uint64_t> ids);

  // Removes the id's row (the last row moves into its slot); false if absent.
  bool remove(std::uint64_t id);
  // Removes each id in order; returns how many were present.
  std::size_t remove_many(std::span<const std::uint64_t> ids);
  bool contains(std::uint64_t id) const { return id_to_slot_.contains(id); }

  // The ids' code rows (concatenated) and scalars, in the given order.
  EncodedRowsResult<std::pair<std::vector<std::uint8_t>, std::vector<float>>> export_encoded(
      std::span<const std::uint64_t> ids) const;
  // Imports rows encoded by an index with the same calibration fingerprint,
  // with upsert semantics. Returns (replaced, appended). Rows imported into an
  // index without a calibration fix the identity calibration (see
  // RodirOzireIndex::fix_identity_calibration_if_missing), so that later
  // upserts have one to encode with.
  EncodedRowsResult<std::pair<std::size_t, std::size_t>> add_encoded(
      std::span<const std::uint64_t> ids, std::span<const std::uint8_t> codes,
      std::span<const float> scales);

  // Puts the rows in the order of `order`: afterwards slot k holds the row of
  // order[k]. `order` must name every held id exactly once, else the call
  // fails (count, then the first id not held or repeated) and nothing
  // changes. Codes and scalars move in place with one spare row.
  EncodedRowsResult<void> reorder_rows(std::span<const std::uint64_t> order);

  // Decoded rotated-space rows (id count x dim) for the ids in order.
  EncodedRowsResult<std::vector<float>> reconstruct_rows(std::span<const std::uint64_t> ids) const;
  // (slot_to_id, every slot's decoded row in slot order); empty while lazy.
  std::pair<std::vector<std::uint64_t>, std::vector<float>> reconstruct_all() const;
  // A copy of the rotation; nullopt while lazy.
  std::optional<std::vector<float>> rotation_matrix() const;

  // The container's search over every row, or over the rows of the allowlist's
  // ids (which must be non-empty and all present; repeats are harmless).
  ArgumentResult<IdSearchResults> search_with_allowlist(
      std::span<const float> queries, std::uint64_t k,
      std::optional<std::span<const std::uint64_t>> allowlist) const;

  // One byte per slot, 1 for the slots of the allowed ids. The allowlist must
  // be non-empty and name only present ids.
  ArgumentResult<std::vector<std::uint8_t>> allowlist_mask(
      std::span<const std::uint64_t> allowlist) const;

  // One byte per slot, 1 for the slots of the held ids among `ids` (ids not
  // held are ignored, repeats are harmless), and the number of slots marked.
  std::pair<std::vector<std::uint8_t>, std::size_t> held_mask(
      std::span<const std::uint64_t> ids) const;

  // The container's search restricted by a slot mask (one byte per slot), by id.
  ArgumentResult<IdSearchResults> search_with_slot_mask(std::span<const float> queries,
                                                        std::uint64_t k,
                                                        std::span<const std::uint8_t> mask) const;

  // The slot of a held id.
  std::optional<std::size_t> slot_of(std::uint64_t id) const { return id_to_slot_.find(id); }

  // Writes the index as a .spim file (the .sp body plus the slot-to-id table),
  // replacing `path` atomically like `RodirOzireIndex::write`.
  IoResult<void> write(const std::string& path) const;
  // The same bytes into `writer`, for a caller that places them itself.
  IoResult<void> write_image(io::Writer& writer) const;
  // Reads a .spim file; a failed load returns no index.
  static IoResult<IdMapIndex> load(const std::string& path);

  std::uint64_t calibration_fingerprint() const { return index_.calibration_fingerprint(); }
  bool calibration_fitted() const { return index_.calibration_fitted(); }
  void prepare() const { index_.prepare(); }

  std::optional<std::size_t> dim() const { return index_.dim(); }
  std::size_t bit_width() const { return index_.bit_width(); }
  std::size_t n_vectors() const { return index_.n_vectors(); }
  std::optional<std::size_t> bytes_per_vector() const { return index_.bytes_per_vector(); }
  const RodirOzireIndex& index() const { return index_; }
  const std::vector<std::uint64_t>& slot_to_id() const { return slot_to_id_; }

 private:
  explicit IdMapIndex(RodirOzireIndex index) : index_(std::move(index)) {}

  IdSearchResults by_id(SearchResults found) const;

  // Overwrites the id's row or appends it; true when it was replaced.
  bool put_row(std::uint64_t id, std::span<const std::uint8_t> codes, float scalar);

  RodirOzireIndex index_;
  std::vector<std::uint64_t> slot_to_id_;
  SlotTable id_to_slot_;
};

}  // namespace spindrel::id_map
