#include "mirldb-core/src/vector/spindrel_load.h"

#include <cstdint>
#include <string>
#include <utility>

#include "base/src/utf8.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/spim_delta.h"

namespace mirldb::vector {

namespace fs = std::filesystem;
using spindrel::id_map::IdMapIndex;

namespace {

CoreError rejected(std::string_view what) {
  return CoreError::corrupt_store("Spindrel delta replay rejected: " + std::string(what));
}

}  // namespace

CoreResult<IdMapIndex> load_id_map_with_manifest(const fs::path& base_path,
                                                 const json::Value* manifest) {
  auto loaded = IdMapIndex::load(base_path.string());
  if (!loaded) return base::fail(CoreError::internal(loaded.error().message));
  IdMapIndex index = std::move(loaded).value();
  if (manifest == nullptr || manifest->is_null()) return index;

  if (const json::Value* base = manifest->find("base"); base != nullptr && base->is_object()) {
    const std::optional<std::uint64_t> recorded =
        storage::get_u64(*base, "calibration_fingerprint");
    if (recorded && *recorded != 0 && *recorded != index.calibration_fingerprint()) {
      return base::fail(rejected("base calibration fingerprint mismatch"));
    }
  }
  const json::Value* deltas = manifest->find("deltas");
  if (deltas == nullptr || !deltas->is_array() || deltas->as_array().empty()) return index;

  const fs::path dir = base_path.parent_path() /
                       (base::utf8_lossy(base_path.filename().string()) + ".spim-delta");
  std::int64_t prev = -1;
  bool first = true;
  for (const json::Value& entry : deltas->as_array()) {
    const std::int64_t seq = storage::get_i64(entry, "seq");
    if (!first && seq <= prev) {
      return base::fail(
          CoreError::corrupt_store("Spindrel delta manifest has out-of-order segments"));
    }
    first = false;
    prev = seq;
    const std::string name = storage::get_str(entry, "file_name").value_or("");
    // A name from the manifest must name an entry of the delta directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return base::fail(CoreError::internal(
          CoreError::corrupt_store("Spindrel delta segment is missing: " + name).to_string()));
    }
    auto segment = storage::spim_delta::read_delta_segment(dir / name);
    if (!segment) return base::fail(CoreError::internal(segment.error().to_string()));

    const std::optional<std::uint64_t> fingerprint =
        storage::get_u64(segment->header, "calibration_fingerprint");
    if (!fingerprint || *fingerprint != index.calibration_fingerprint()) {
      return base::fail(rejected("segment calibration fingerprint mismatch"));
    }
    std::size_t removed = 0;
    for (std::uint64_t id : segment->removed_stable_ids) removed += index.remove(id) ? 1 : 0;
    if (removed != segment->removed_stable_ids.size()) {
      return base::fail(rejected("removed-id count mismatch"));
    }
    if (!segment->upsert_stable_ids.empty()) {
      auto added = index.add_encoded(segment->upsert_stable_ids, segment->upsert_codes,
                                     segment->upsert_scales);
      if (!added) return base::fail(CoreError::internal(added.error().message));
    }
    const std::optional<std::uint64_t> rows_after =
        storage::get_u64(segment->header, "rows_after");
    if (rows_after && *rows_after != index.n_vectors()) {
      return base::fail(rejected("row count mismatch"));
    }
  }
  return index;
}

}  // namespace mirldb::vector
