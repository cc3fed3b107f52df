/*
 * Turns a stored quantized index into a SpindrelNativeIndex whose rows carry the chunk names of a
 * committed state. The base file is loaded, the manifest's delta segments are replayed onto it,
 * and the resulting id map is checked against the state before names are matched to rows by stable
 * id. Both public ways to a named index end in read_and_name and differ in where the id map comes
 * from: one reads it there, the other hands over a result obtained earlier.
 */
#include "mirldb-core/src/vector/spindrel_load.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/src/pool.h"
#include "base/src/utf8.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/plain_name.h"
#include "mirldb-core/src/storage/spim_delta.h"
#include "mirldb-core/src/vector/stable_ids.h"

namespace mirldb::vector {

namespace fs = std::filesystem;
using spindrel::id_map::IdMapIndex;

namespace {

CoreError rejected(std::string_view what) {
  return CoreError::corrupt_store("Spindrel delta replay rejected: " + std::string(what));
}

// The slots of the chunks' rows when the plain digest prefixes are their
// stable ids and each names a row of its own: every prefix non-zero and held,
// no two on one slot (so no two equal). Otherwise nothing, and the ids go
// through the collision rule.
std::optional<std::vector<std::uint32_t>> slots_of_plain_prefixes(
    const IdMapIndex& index, std::span<const std::uint64_t> prefixes) {
  const std::size_t rows = index.n_vectors();
  // kNone marks a prefix without a slot, so real slots must stay below it. The same bound keeps
  // the cast to 32 bits lossless.
  if (rows >= RowNames::kNone) return std::nullopt;
  std::vector<std::uint32_t> slots(prefixes.size());
  // Iterations share the index for reading and write one element of slots each, so the ranges need
  // no locking.
  base::pool::parallel_for(prefixes.size(), 16384, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::optional<std::size_t> slot =
          prefixes[i] == 0 ? std::nullopt : index.slot_of(prefixes[i]);
      slots[i] = slot ? static_cast<std::uint32_t>(*slot) : RowNames::kNone;
    }
  });
  // This pass is serial because two prefixes may land on one slot. With prefixes 5, 9, 5 on slots
  // 0, 1, 0, the third finds taken[0] set and the whole shortcut is given up.
  std::vector<std::uint8_t> taken(rows, 0);
  for (const std::uint32_t slot : slots) {
    // The kNone test must come first: kNone is not below rows and would index past the end of
    // taken.
    if (slot == RowNames::kNone || taken[slot] != 0) return std::nullopt;
    taken[slot] = 1;
  }
  return slots;
}

CoreResult<SpindrelNativeIndex> read_and_name(
    const std::function<CoreResult<IdMapIndex>()>& read_index, std::span<const ChunkName> names,
    std::uint64_t dim, ChunkVectors vectors) {
  // The chunks' digests and the staging of their names need nothing from the
  // file: they run beside its reading. A file that fails a check wastes them.
  CoreResult<IdMapIndex> read = base::fail(CoreError::internal("not read"));
  std::vector<std::uint64_t> prefixes(names.size());
  RowNames row_names;
  RowNames::StagedNames staged;
  // The two tasks write separate variables: the first only read, the second prefixes, row_names
  // and staged. What follows relies on both having finished.
  base::pool::side_by_side({
      [&] { read = read_index(); },
      [&] {
        base::pool::parallel_for(names.size(), 4096, [&](std::size_t first, std::size_t last) {
          for (std::size_t i = first; i < last; ++i) {
            prefixes[i] = chunk_id_digest_prefix(names[i].chunk_id);
          }
        });
        staged = row_names.stage_names(names);
      },
  });
  ASSIGN_OR_RETURN(IdMapIndex loaded, std::move(read));
  // dim() is an optional, and an empty one compares unequal to any value, so an index without a
  // dimension is refused here too.
  if (vectors == ChunkVectors::kFromRows && loaded.dim() != dim) {
    return base::fail(
        CoreError::invalid_argument("persisted Spindrel dimension does not match JSON state"));
  }
  if (!loaded.dim() || *loaded.dim() == 0) {
    return base::fail(CoreError::invalid_argument("native_dim must be positive"));
  }
  if (loaded.bit_width() != 2 && loaded.bit_width() != 4) {
    return base::fail(CoreError::invalid_argument("Spindrel bit_width must be 2 or 4"));
  }
  // With kFromRows a mismatch has already returned above; this catches it for kElsewhere, under a
  // different error kind.
  if (*loaded.dim() != dim) {
    return base::fail(CoreError::corrupt_store(
        "persisted Spindrel dimension does not match the committed state"));
  }
  // Equal counts make the matching below complete: as many distinct ids as rows, all of them held,
  // leave no row unnamed.
  if (loaded.n_vectors() != names.size()) {
    return base::fail(CoreError::corrupt_store(
        "persisted Spindrel row count does not match the committed state's chunks"));
  }
  // Read before loaded is moved from in the calls below.
  const std::uint64_t bit_width = loaded.bit_width();
  if (auto slots = slots_of_plain_prefixes(loaded, prefixes)) {
    // The slots index into row_names, so it needs its full size before the staged names are
    // placed; names[i] goes to slots[i].
    row_names.resize(loaded.n_vectors());
    row_names.place_names(staged, *slots);
    return SpindrelNativeIndex::from_row_names(std::move(loaded), std::move(row_names), dim,
                                               bit_width);
  }
  // Reached when a prefix is zero, repeated or not held. Prefixes 5, 5, 0 become 5, 6, 1; distinct
  // non-zero ones come back unchanged, so one that is not held fails the check below.
  const std::vector<std::uint64_t> stable_ids = assign_stable_ids(prefixes);
  for (const std::uint64_t id : stable_ids) {
    if (!loaded.contains(id)) {
      return base::fail(CoreError::corrupt_store(
          "committed state lists a chunk absent from the persisted Spindrel index"));
    }
  }
  return SpindrelNativeIndex::from_id_parts(std::move(loaded), names, stable_ids, dim, bit_width);
}

}  // namespace

CoreResult<SpindrelNativeIndex> load_native_index(const fs::path& base_path,
                                                  const json::Value* manifest,
                                                  std::span<const ChunkName> names,
                                                  std::uint64_t dim, ChunkVectors vectors) {
  // A reopen runs this beside other long tasks: its loops' waits must not
  // take one of those up.
  std::optional<CoreResult<SpindrelNativeIndex>> loaded;
  base::pool::isolate([&] {
    loaded.emplace(read_and_name(
        [&] { return load_id_map_with_manifest(base_path, manifest); }, names, dim, vectors));
  });
  return std::move(*loaded);
}

CoreResult<SpindrelNativeIndex> name_native_index(CoreResult<IdMapIndex> read,
                                                  std::span<const ChunkName> names,
                                                  std::uint64_t dim, ChunkVectors vectors) {
  // Isolated as load_native_index is.
  std::optional<CoreResult<SpindrelNativeIndex>> loaded;
  base::pool::isolate([&] {
    // The callback moves read away, so it can serve one call only, which is what read_and_name
    // makes.
    loaded.emplace(read_and_name([&] { return std::move(read); }, names, dim, vectors));
  });
  return std::move(*loaded);
}

CoreResult<IdMapIndex> load_id_map_with_manifest(const fs::path& base_path,
                                                 const json::Value* manifest) {
  auto loaded = IdMapIndex::load(base_path.string());
  if (!loaded) return base::fail(CoreError::internal(loaded.error().message));
  IdMapIndex index = std::move(loaded).value();
  if (manifest == nullptr || manifest->is_null()) return index;

  if (const json::Value* base = manifest->find("base"); base != nullptr && base->is_object()) {
    const std::optional<std::uint64_t> recorded =
        storage::get_u64(*base, "calibration_fingerprint");
    // A fingerprint that is absent or 0 counts as not recorded and is not compared.
    if (recorded && *recorded != 0 && *recorded != index.calibration_fingerprint()) {
      return base::fail(rejected("base calibration fingerprint mismatch"));
    }
  }
  const json::Value* deltas = manifest->find("deltas");
  if (deltas == nullptr || !deltas->is_array() || deltas->as_array().empty()) return index;

  // The segments lie beside the base in a directory named after it: "x/a.spim" gives
  // "x/a.spim.spim-delta".
  const fs::path dir = base_path.parent_path() /
                       (base::utf8_lossy(base_path.filename().string()) + ".spim-delta");
  std::int64_t prev = -1;
  bool first = true;
  for (const json::Value& entry : deltas->as_array()) {
    const std::int64_t seq = storage::get_i64(entry, "seq");
    // The first entry may have any seq, even a negative one; after it each must be strictly
    // larger, so 3, 7, 7 fails at the third. The index is local, so a failure at any segment
    // discards what was replayed so far.
    if (!first && seq <= prev) {
      return base::fail(
          CoreError::corrupt_store("Spindrel delta manifest has out-of-order segments"));
    }
    first = false;
    prev = seq;
    const std::string name = storage::get_str(entry, "file_name").value_or("");
    // A name from the manifest must name an entry of the delta directory.
    if (!storage::is_plain_name(name)) {
      return base::fail(CoreError::internal(
          CoreError::corrupt_store("Spindrel delta segment is missing: " + name).to_string()));
    }
    auto segment = storage::spim_delta::read_delta_segment(dir / name);
    if (!segment) return base::fail(CoreError::internal(segment.error().to_string()));

    const std::optional<std::uint64_t> fingerprint =
        storage::get_u64(segment->header, "calibration_fingerprint");
    // Unlike the base's, a segment's fingerprint is mandatory: its codes are added without
    // re-encoding and must share the index's calibration.
    if (!fingerprint || *fingerprint != index.calibration_fingerprint()) {
      return base::fail(rejected("segment calibration fingerprint mismatch"));
    }
    std::size_t removed = 0;
    // Removals come before upserts so that an id in both lists ends up with its new row; the other
    // way round the new row would be dropped.
    for (std::uint64_t id : segment->removed_stable_ids) removed += index.remove(id) ? 1 : 0;
    if (removed != segment->removed_stable_ids.size()) {
      return base::fail(rejected("removed-id count mismatch"));
    }
    // A segment may consist of removals alone.
    if (!segment->upsert_stable_ids.empty()) {
      auto added = index.add_encoded(segment->upsert_stable_ids, segment->upsert_codes,
                                     segment->upsert_scales);
      if (!added) return base::fail(CoreError::internal(added.error().message));
    }
    const std::optional<std::uint64_t> rows_after =
        storage::get_u64(segment->header, "rows_after");
    // Checked once both steps are done: 10 rows with 2 removed and 3 new ids added must give 11. A
    // segment without the field skips the check.
    if (rows_after && *rows_after != index.n_vectors()) {
      return base::fail(rejected("row count mismatch"));
    }
  }
  return index;
}

}  // namespace mirldb::vector
