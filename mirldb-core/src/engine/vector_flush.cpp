#include "mirldb-core/src/engine/vector_flush.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/file_io.h"
#include "base/src/sha256.h"
#include "base/src/utf8.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/spvf_error.h"
#include "mirldb-core/src/storage/spvf_fold.h"
#include "mirldb-core/src/storage/spvf_format.h"
#include "mirldb-core/src/storage/spvf_reader.h"
#include "mirldb-core/src/storage/spvf_writer.h"

namespace mirldb::engine {

namespace fs = std::filesystem;
namespace spvf = storage::spvf_store;
using json::Value;

namespace {

constexpr std::string_view kMissingEpoch = "spvf manifest is missing vf_epoch";

std::optional<std::uint64_t> u64_of(const Value* value) {
  if (value == nullptr || value->kind() != json::Kind::kUnsigned) return std::nullopt;
  return value->as_u64();
}

CoreResult<std::uint64_t> epoch_of(const Value& manifest) {
  if (auto epoch = u64_of(manifest.find("vf_epoch"))) return *epoch;
  return base::fail(CoreError::corrupt_store(std::string(kMissingEpoch)));
}

// Fold when the deltas number more than 64, or their upserts or tombstones
// reach a quarter of the base rows.
bool fold_due(const Value& manifest, const storage::spvf_store::SpvfReader* reader) {
  std::uint64_t base_rows = 1;
  if (const Value* base = manifest.find("base")) {
    base_rows = u64_of(base->find("row_count")).value_or(1);
  }
  if (base_rows == 0) base_rows = 1;
  std::vector<const Value*> deltas;
  if (const Value* list = manifest.find("deltas"); list != nullptr && list->is_array()) {
    for (const Value& entry : list->as_array()) {
      if (entry.is_object()) deltas.push_back(&entry);
    }
  }
  if (deltas.size() > 64) return true;
  unsigned __int128 upserts = 0;
  unsigned __int128 deleted = 0;
  for (const Value* entry : deltas) {
    upserts += u64_of(entry->find("upsert_rows")).value_or(0);
    deleted += u64_of(entry->find("deleted_rows")).value_or(0);
  }
  if (4 * upserts >= base_rows) return true;
  const unsigned __int128 tombstones = reader != nullptr ? reader->tombstones() : deleted;
  return 4 * tombstones >= base_rows;
}

// Whether a committed full-precision file is gone or no longer what the
// manifest pins. A file that cannot be read for another reason (permissions,
// descriptors, memory, the device) says nothing either way: it may read
// again, and its rows must not be given up for it.
bool file_damaged(const fs::path& path, const Value& entry) {
  const Value* sha256 = entry.find("sha256");
  if (sha256 == nullptr || !sha256->is_string()) return true;
  std::string digest;
  switch (base::sha256_file_hex(path, digest)) {
    case 0:
      return digest != sha256->as_string();
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case base::file::kNotRegularFile:
      return true;
    default:
      return false;
  }
}

// Whether any file of the committed lineage `manifest` names is damaged.
bool lineage_damaged(const fs::path& store_dir, std::string_view index_key,
                     const Value& manifest) {
  const std::optional<std::uint64_t> epoch = u64_of(manifest.find("vf_epoch"));
  if (!epoch) return true;
  const fs::path base = spvf::base_path(store_dir, index_key, *epoch);
  return !storage::pinned_files_pass(
      manifest, base, spvf::delta_dir(base),
      [](const fs::path& path, const Value& pin) { return !file_damaged(path, pin); });
}

// Whether the lineage `manifest` names, its files as pinned, still does not
// read as a full-precision store: it was committed malformed, and no later
// read will do better.
bool lineage_malformed(const fs::path& store_dir, const Value& manifest) {
  auto reader = spvf::SpvfReader::open(store_dir, manifest);
  return !reader && reader.error().kind == spvf::SpvfErrorKind::Corrupt;
}

}  // namespace

bool drops_full_precision_lineage(const VectorOnlyIndex& index) {
  const bool work = !index.pending_rows.empty() || !index.removed_stable_ids.empty();
  return index.rescore() && index.rescore_disabled && index.spvf_manifest && work;
}

namespace {

// One try of flush_spvf. `transient` tells whether a failure came from a lack
// of descriptors or memory rather than from the store.
CoreResult<std::optional<Value>> flush_spvf_once(VectorOnlyIndex& index,
                                                 const fs::path& store_dir, bool fsync,
                                                 std::uint64_t generation, bool& transient) {
  const auto spvf_error = [&](const spvf::SpvfError& error) {
    transient = spvf::is_transient(error);
    return spvf::to_core_error(error);
  };
  // A reader over what was just written that cannot be opened for want of
  // descriptors is opened again by the next query that rescores: the rows
  // are on disk, and the commit must not fail for it.
  const auto adopt_reader = [&](spvf::SpvfResult<spvf::SpvfReader> reader) -> CoreResult<void> {
    if (reader) {
      index.spvf_reader = std::make_shared<const spvf::SpvfReader>(std::move(reader).value());
      return {};
    }
    if (!spvf::is_transient(reader.error())) return base::fail(spvf_error(reader.error()));
    index.spvf_reader.reset();
    return {};
  };
  const bool work = !index.pending_rows.empty() || !index.removed_stable_ids.empty();
  if (!index.rescore()) return index.spvf_manifest;
  const std::string dtype_name = index.rescore()->dtype.value_or("float16");

  // A store that could not be read when it was opened or queried (its
  // permissions, the device) but whose files are whole is kept: only files
  // gone, changed or malformed as committed give it up.
  if (index.rescore_disabled && index.spvf_manifest && work &&
      !lineage_damaged(store_dir, index.index_key(), *index.spvf_manifest) &&
      !lineage_malformed(store_dir, *index.spvf_manifest)) {
    index.rescore_disabled = false;
  }
  if (index.rescore_disabled && index.spvf_manifest) {
    if (!drops_full_precision_lineage(index)) return index.spvf_manifest;
    std::fprintf(stderr,
                 "mirldb: dropping unavailable spvf sidecar for index %s; rescore disabled. Run "
                 "doctor/rebuild to create a new sidecar lineage.\n",
                 index.index_key().c_str());
    index.spvf_manifest.reset();
    index.options.rescore.reset();
    index.spvf_dropped = true;
    // Only a base can drop the lineage (a delta's state keeps its base's
    // rescore options): should this commit fail, the next must be a base
    // too, though the index no longer shows the lineage.
    index.force_base = true;
    return std::optional<Value>();
  }
  if (index.spvf_manifest && !work) return index.spvf_manifest;

  auto dtype = spvf::parse_dtype(dtype_name);
  if (!dtype) return base::fail(spvf_error(dtype.error()));
  std::vector<spvf::EncodedRow> rows;
  rows.reserve(index.pending_rows.size());
  for (const auto& [id, bytes] : index.pending_rows) rows.push_back(spvf::EncodedRow{id, bytes});

  Value manifest;
  if (!index.spvf_manifest) {
    if (index.index_key().empty()) {
      return base::fail(spvf_error(spvf::invalid("spvf index key must not be empty")));
    }
    if (auto valid = spvf::validate_encoded_rows(*dtype, index.vector_dim(), rows); !valid) {
      return base::fail(spvf_error(valid.error()));
    }
    auto written = spvf::record_encoded_base_with_fsync(store_dir, index.index_key(), generation,
                                                        *dtype, index.vector_dim(), rows, fsync);
    if (!written) return base::fail(spvf_error(written.error()));
    manifest = std::move(written).value();
  } else {
    ASSIGN_OR_RETURN(const std::uint64_t epoch, epoch_of(*index.spvf_manifest));
    if (auto restored = spvf::restore_manifest_with_fsync(store_dir, index.index_key(), epoch,
                                                          *index.spvf_manifest, fsync);
        !restored) {
      return base::fail(spvf_error(restored.error()));
    }
    const std::vector<std::uint64_t> removed(index.removed_stable_ids.begin(),
                                             index.removed_stable_ids.end());
    auto appended = spvf::append_encoded_delta_with_fsync(store_dir, index.index_key(), epoch,
                                                          rows, removed, fsync);
    if (!appended) return base::fail(spvf_error(appended.error()));
    manifest = std::move(appended).value();
    if (index.spvf_reader) {
      // The resident reader is replaced by one over the new manifest, which
      // sees the segment just written; the old one stays should this fail.
      RETURN_IF_ERROR(adopt_reader(spvf::SpvfReader::open(store_dir, manifest)));
    }
  }

  if (fold_due(manifest, index.spvf_reader.get())) {
    ASSIGN_OR_RETURN(const std::uint64_t epoch, epoch_of(manifest));
    auto folded = spvf::fold_with_fsync(store_dir, index.index_key(), epoch, fsync);
    if (!folded) return base::fail(spvf_error(folded.error()));
    manifest = std::move(folded).value();
    RETURN_IF_ERROR(adopt_reader(spvf::SpvfReader::open(store_dir, manifest)));
  }
  index.spvf_manifest = manifest;
  return std::optional<Value>(std::move(manifest));
}

}  // namespace

CoreResult<std::optional<Value>> flush_spvf(VectorOnlyIndex& index, const fs::path& store_dir,
                                            bool fsync, std::uint64_t generation) {
  bool transient = false;
  auto flushed = flush_spvf_once(index, store_dir, fsync, generation, transient);
  if (!flushed && transient && index.spvf_reader) {
    // The resident reader holds a descriptor per segment: let go of it (the
    // next query that rescores opens it again) and try once more, as a
    // caller would after the failure.
    index.spvf_reader.reset();
    flushed = flush_spvf_once(index, store_dir, fsync, generation, transient);
  }
  if (flushed || transient || !index.rescore() || !index.spvf_manifest ||
      index.rescore_disabled) {
    return flushed;
  }
  // Committed files that went missing or bad under this handle (a row's bit
  // that rotted, a file deleted) fail every append and fold from now on. The
  // store is then as unavailable as one the open finds so: rescoring turns
  // off and the commit that follows drops the lineage.
  if (lineage_damaged(store_dir, index.index_key(), *index.spvf_manifest)) {
    std::fprintf(stderr, "mirldb: unavailable spvf sidecar for index %s; rescore disabled: %s\n",
                 index.index_key().c_str(), flushed.error().to_string().c_str());
    index.rescore_disabled = true;
    index.spvf_reader.reset();
  }
  return flushed;
}

namespace {

// J of the base file "vf<J>.spvf" or of its delta directory
// "vf<J>.spvf.spvf-delta" (digits, one leading "+" allowed, fitting 64 bits).
std::optional<std::uint64_t> epoch_of_name(std::string_view name) {
  constexpr std::string_view kDelta = ".spvf-delta";
  if (name.ends_with(kDelta)) name.remove_suffix(kDelta.size());
  if (!name.starts_with("vf") || !name.ends_with(".spvf")) return std::nullopt;
  std::string_view digits = name.substr(2, name.size() - 2 - 5);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

void gc_spvf_epochs(const fs::path& store_dir, std::string_view index_key) {
  namespace cm = storage::commit_manifest;
  auto manifest = cm::read_commit_manifest(cm::commit_manifest_path(store_dir, index_key));
  if (!manifest || !manifest->has_value()) return;
  const Value* block = (*manifest)->body.find("spvf");
  if (block == nullptr || !block->is_object()) return;
  const std::optional<std::uint64_t> live = u64_of(block->find("vf_epoch"));
  if (!live) return;

  std::error_code ec;
  const fs::path dir = cm::generation_dir(store_dir, index_key);
  const std::vector<fs::path> entries = base::file::directory_entries(dir, ec);
  if (ec) return;
  std::vector<std::uint64_t> epochs;
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    if (base::utf8_error_offset(name) != std::string::npos) continue;
    if (auto epoch = epoch_of_name(name); epoch && *epoch < *live && *live - *epoch >= 2) {
      epochs.push_back(*epoch);
    }
  }
  for (const std::uint64_t epoch : epochs) {
    const fs::path base = spvf::base_path(store_dir, index_key, epoch);
    std::error_code removed;
    fs::remove(base, removed);
    if (removed) continue;  // retried by the next collection
    std::error_code ignored;
    base::file::remove_tree(spvf::delta_dir(base), ignored);
  }
}

}  // namespace mirldb::engine
