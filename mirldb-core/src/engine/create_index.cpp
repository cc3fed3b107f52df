/*
 * Checks the options of a new index and adds the index to the engine. Each validator stops at the
 * first broken rule, so the order of the tests decides which message a caller sees. Creation goes
 * through the writable check, shape, options, file room and duplicates before it touches the index
 * map. In a writable WAL-mode store outside replay it then commits an empty base, and takes the
 * map entry back if that write fails.
 */
#include "mirldb-core/src/engine/create_index.h"

#include <cmath>
#include <string>

#include "mirldb-core/src/text/utf8.h"

#include "mirldb-core/src/engine/base_writer.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/store_path.h"

namespace mirldb::engine {

namespace {

CoreError invalid(std::string message) { return CoreError::invalid_argument(std::move(message)); }

}  // namespace

bool is_blank(std::string_view text) {
  // Steps by whole code points, since white space such as U+3000 takes three bytes in UTF-8 and
  // would not be recognised byte by byte. Empty text never enters the loop and counts as blank.
  for (std::size_t pos = 0; pos < text.size();) {
    const text::utf8::DecodedChar c = text::utf8::decode_at(text, pos);
    if (!text::utf8::is_white_space(c.code_point)) return false;
    pos += c.length;
  }
  return true;
}

CoreResult<void> validate_index_shape(std::uint64_t vector_dim, std::uint64_t bit_width) {
  if (vector_dim < 1 || vector_dim > 65536) {
    return base::fail(invalid("vector_dim must be between 1 and 65536"));
  }
  // The range test alone lets 12 through; 12 % 8 is 4, so it is refused here. 0 is a multiple of 8
  // and is caught by the range test above, while 65536 passes both.
  if (vector_dim % 8 != 0)
    return base::fail(invalid("vector_dim must be a positive multiple of 8"));
  if (bit_width != 2 && bit_width != 4) return base::fail(invalid("bit_width must be 2 or 4"));
  return {};
}

CoreResult<void> validate_ann_options(const CoreAnnOptions& ann) {
  if (ann.algorithm != "cluster") {
    return base::fail(
        invalid("unsupported ann algorithm: " + ann.algorithm + " (expected cluster)"));
  }
  if (ann.clusters && *ann.clusters == 0)
    return base::fail(invalid("ann.clusters must be positive"));
  if (ann.nprobe && *ann.nprobe == 0) return base::fail(invalid("ann.nprobe must be positive"));
  return {};
}

CoreResult<void> validate_rescore_options(const CoreRescoreOptions& rescore) {
  if (rescore.mode != "original") {
    return base::fail(
        invalid("unsupported rescore mode: " + rescore.mode + " (expected original)"));
  }
  // The fallbacks here and for oversample are only checked, not written back to the options.
  // stats() applies the same float16 and 4.0 when it reports, so a changed default has to change
  // in both places.
  const std::string dtype = rescore.dtype.value_or("float16");
  if (dtype != "int8" && dtype != "float16" && dtype != "float32") {
    return base::fail(
        invalid("unsupported rescore dtype: " + dtype + " (expected float16, float32, or int8)"));
  }
  const float oversample = rescore.oversample.value_or(4.0f);
  // Positive infinity would pass the comparison, so isfinite has to refuse it; exactly 1.0 is
  // accepted.
  if (!std::isfinite(oversample) || !(oversample >= 1.0f)) {
    return base::fail(invalid("rescore.oversample must be finite and at least 1.0"));
  }
  return {};
}

CoreResult<void> validate_file_name_key(std::string_view field, std::string_view key) {
  // Only a key that is wholly "." or ".." is refused, so "a..b" passes. An empty key passes too;
  // validate_create_options tests for blanks first.
  const bool unsafe = key == "." || key == ".." || key.find('/') != std::string_view::npos ||
                      key.find('\\') != std::string_view::npos ||
                      key.find('\0') != std::string_view::npos;
  if (unsafe) {
    return base::fail(invalid(std::string(field) +
                              " must not contain path separators or NUL, nor be \".\" or \"..\""));
  }
  return {};
}

CoreResult<void> validate_create_options(const CoreIndexCreateOptions& options) {
  const std::pair<std::string_view, const std::string*> kRequired[] = {
      {"index_id", &options.index_id},
      {"index_key", &options.index_key},
      {"client_id_hash", &options.client_id_hash},
      {"name", &options.name},
      {"model", &options.model},
      {"provider", &options.provider},
      {"task", &options.task},
      {"route_profile", &options.route_profile},
      {"storage_profile", &options.storage_profile},
  };
  for (const auto& [key, value] : kRequired) {
    if (is_blank(*value)) {
      return base::fail(invalid(std::string(key) + " is required"));
    }
  }
  RETURN_IF_ERROR(validate_file_name_key("index_id", options.index_id));
  RETURN_IF_ERROR(validate_file_name_key("index_key", options.index_key));
  RETURN_IF_ERROR(validate_index_key_length_and_bytes("index_key", options.index_key));
  if (options.ann) RETURN_IF_ERROR(validate_ann_options(*options.ann));
  if (options.rescore) RETURN_IF_ERROR(validate_rescore_options(*options.rescore));
  return {};
}

CoreResult<void> CoreEngine::create_index_with_options(CoreIndexCreateOptions options) {
  RETURN_IF_ERROR(check_writable());
  RETURN_IF_ERROR(validate_index_shape(options.vector_dim, options.bit_width));
  RETURN_IF_ERROR(validate_create_options(options));
  if (persistence) RETURN_IF_ERROR(validate_index_file_room(persistence->path, options.index_key));
  if (indexes.contains(options.index_id)) {
    return base::fail(invalid("index already exists"));
  }
  // The map is keyed by index id, so a clash of index keys needs a scan. Two indexes under one key
  // would share the same files in the store directory.
  for (const auto& [id, index] : indexes) {
    if (index.index_key() == options.index_key) return base::fail(invalid("index already exists"));
  }
  // Copied before options is moved into the index, which would otherwise leave no dependable id
  // for the map key.
  std::string id = options.index_id;
  const auto created = indexes.emplace(id, VectorOnlyIndex(std::move(options))).first;
  // In WAL commit mode the writes that follow are durable once logged, and a
  // reopen replays them onto the index's commit: without one, a crash before
  // the first persist would leave logged writes with no index to replay onto.
  // The empty base is generation 0, which every record's stamp is at or above
  // and which leaves the index's own numbering and its first persist as they
  // would be without it.
  if (persistence && !persistence->read_only && !replaying && persistence->wal_commit_mode()) {
    const CommitSwitches switches{persistence->fsync, persistence->store_text,
                                  persistence->index_text, persistence->compress_text};
    if (auto written = write_index_base(created->second, persistence->path, switches, 0);
        !written) {
      // Without the erase, the engine would hold an index whose creation was reported as failed,
      // and a retry would be refused as already existing.
      indexes.erase(created);
      return base::fail(std::move(written.error()));
    }
  }
  return {};
}

}  // namespace mirldb::engine
