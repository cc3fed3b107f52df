#include "mirldb-core/src/engine/rebuild.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mirldb-core/src/engine/ann_adopt.h"
#include "mirldb-core/src/engine/create_index.h"
#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/records.h"
#include "mirldb-core/src/text/chunk.h"
#include "mirldb-core/src/vector/spindrel_load.h"
#include "mirldb-core/src/vector/stable_ids.h"

namespace mirldb::engine {

namespace {

using json::Value;

const Value* member(const Value& object, std::string_view key) { return object.find(key); }

std::optional<std::string> string_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// A JSON integer without sign, fraction or exponent.
std::optional<std::uint64_t> u64_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr || value->kind() != json::Kind::kUnsigned) return std::nullopt;
  return value->as_u64();
}

const Value* object_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

template <typename T>
std::optional<T> record_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr || !value->is_object()) return std::nullopt;
  auto read = records::from_value<T>(*value);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

}  // namespace

CoreResult<VectorOnlyIndex> index_from_loaded_store(CommittedStore committed,
                                                    std::uint64_t chunk_character_limit,
                                                    bool read_only) {
  storage::LoadedStore& store = committed.store;
  const Value& payload = store.state;
  if (!payload.is_object()) {
    return base::fail(CoreError::invalid_argument("loaded state must be a JSON object"));
  }

  CoreIndexCreateOptions options;
  options.index_id = string_member(payload, "index_id").value_or(store.index_key);
  options.index_key = string_member(payload, "index_key").value_or(store.index_key);
  options.client_id_hash = string_member(payload, "client_id_hash").value_or(options.index_key);
  options.vector_dim = u64_member(payload, "native_dim").value_or(1);
  options.bit_width = u64_member(payload, "spindrel_bit_width").value_or(4);
  RETURN_IF_ERROR(validate_index_shape(options.vector_dim, options.bit_width));
  const std::uint64_t dim = options.vector_dim;

  options.name = string_member(payload, "name").value_or("mirldb-local");
  options.model = string_member(payload, "model").value_or("native-core");
  options.provider = string_member(payload, "provider").value_or("native");
  options.task = string_member(payload, "task").value_or("native-core");
  options.route_profile = string_member(payload, "route_profile").value_or("native-core");
  options.storage_profile = string_member(payload, "storage_profile").value_or("native-core");
  if (auto rescore = record_member<CoreRescoreOptions>(payload, "rescore")) {
    if (validate_rescore_options(*rescore)) options.rescore = std::move(*rescore);
  }
  if (auto ann = record_member<CoreAnnOptions>(payload, "ann")) {
    if (validate_ann_options(*ann)) options.ann = std::move(*ann);
  }

  const Value* chunks_value = member(payload, "chunks");
  const bool chunks_listed =
      chunks_value != nullptr && chunks_value->is_array() && !chunks_value->as_array().empty();
  const bool quantized_base = store.spim_path.has_value();
  const bool lazy = read_only && quantized_base && chunks_listed;

  VectorOnlyIndex index(std::move(options));

  // Documents: exactly the keys of document_hashes, in byte order.
  const Value* hashes = object_member(payload, "document_hashes");
  const Value* metadata_by_id = object_member(payload, "document_metadata");
  const Value* chunk_ids_by_id = object_member(payload, "document_chunk_ids");
  // Members by key, the last of a repeated key winning as in Value::find,
  // which is a linear scan and would make the rebuild quadratic.
  const auto members_by_key = [](const Value* object) {
    std::unordered_map<std::string_view, const Value*> out;
    if (object == nullptr) return out;
    out.reserve(object->as_object().size());
    for (const json::Member& m : object->as_object()) out[m.key] = &m.value;
    return out;
  };
  const auto metadata_of = members_by_key(metadata_by_id);
  const auto chunk_ids_of = members_by_key(chunk_ids_by_id);
  const auto lookup = [](const auto& map, std::string_view key) -> const Value* {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : found->second;
  };
  std::map<std::string, const Value*> hash_of;
  if (hashes != nullptr) {
    for (const json::Member& m : hashes->as_object()) hash_of[m.key] = &m.value;
  }
  for (const auto& [document_id, hash] : hash_of) {
    DocumentRecord record;
    if (const Value* metadata = lookup(metadata_of, document_id);
        metadata != nullptr && metadata->is_object()) {
      for (const json::Member& m : metadata->as_object()) {
        record.metadata[m.key] = m.value.is_string() ? m.value.as_string() : std::string();
      }
    }
    if (const Value* ids = lookup(chunk_ids_of, document_id);
        ids != nullptr && ids->is_array()) {
      for (const Value& id : ids->as_array()) {
        if (!id.is_string()) continue;
        ChunkRecord chunk;
        chunk.chunk_id = id.as_string();
        if (!lazy) chunk.embedding.assign(dim, 0.0f);
        record.chunks.push_back(std::move(chunk));
      }
    }
    if (auto tokens = store.lexical_tokens.find(document_id);
        tokens != store.lexical_tokens.end()) {
      record.chunk_tokens = tokens->second;
    } else if (auto text = store.texts.find(document_id); text != store.texts.end()) {
      // A chunk length the text cannot be cut with leaves the document
      // without token lists; the rebuild goes on.
      if (auto pieces = text::chunk_text(text->second, chunk_character_limit)) {
        for (const std::string& piece : *pieces) record.chunk_tokens.push_back(lexical::tokenize(piece));
      }
    }
    record.content_hash = hash->is_string() ? hash->as_string() : std::string();
    if (auto text = store.texts.find(document_id); text != store.texts.end()) {
      record.text = text->second;
    }
    if (auto mv = store.multivectors.find(document_id); mv != store.multivectors.end()) {
      record.multivec = mv->second;
    }
    index.documents.emplace(document_id, std::move(record));
  }

  // BM25, field indexes, chunk owners.
  std::map<std::string, filter::Metadata> metadata_for_fields;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [document_id, record] : index.documents) {
    index.bm25.remove_group(document_id);
    // A document without token lists (no text, or text not indexed) has no
    // lexical units, as when it was written: an empty unit would still count
    // in the average unit length and change every BM25 score after a reopen.
    const std::size_t units = record.chunk_tokens.empty() ? 0 : record.chunks.size();
    for (std::size_t i = 0; i < units; ++i) {
      static const std::vector<std::string> kNoTokens;
      const std::vector<std::string>& tokens =
          i < record.chunk_tokens.size() ? record.chunk_tokens[i] : kNoTokens;
      index.bm25.add_unit(record.chunks[i].chunk_id, tokens, document_id);
    }
    metadata_for_fields.emplace(document_id, record.metadata);
    for (const ChunkRecord& chunk : record.chunks) {
      index.chunk_documents[chunk.chunk_id] = document_id;
      pairs.emplace_back(chunk.chunk_id, document_id);
    }
  }
  for (const auto& [document_id, record] : index.documents) {
    index.document_lookup.emplace(std::string_view(document_id), &record);
  }
  auto [fields, universe] = filter::build_field_indexes(metadata_for_fields);
  index.field_indexes = std::move(fields);
  index.all_document_ids = std::move(universe);

  // The quantized index must hold exactly the committed chunks.
  std::uint64_t fingerprint = 0;
  if (quantized_base) {
    const Value* spim_block = committed.spim_manifest ? &*committed.spim_manifest : nullptr;
    ASSIGN_OR_RETURN(spindrel::id_map::IdMapIndex loaded,
                     vector::load_id_map_with_manifest(*store.spim_path, spim_block));
    if (!loaded.dim() || *loaded.dim() == 0) {
      return base::fail(CoreError::invalid_argument("native_dim must be positive"));
    }
    if (loaded.bit_width() != 2 && loaded.bit_width() != 4) {
      return base::fail(CoreError::invalid_argument("Spindrel bit_width must be 2 or 4"));
    }
    if (*loaded.dim() != dim) {
      return base::fail(CoreError::corrupt_store(
          "persisted Spindrel dimension does not match the committed state"));
    }
    std::vector<std::string> chunk_ids;
    chunk_ids.reserve(pairs.size());
    for (const auto& pair : pairs) chunk_ids.push_back(pair.first);
    const std::vector<std::uint64_t> stable_ids = vector::stable_uint64_ids_for_chunk_ids(chunk_ids);
    if (loaded.n_vectors() != pairs.size()) {
      return base::fail(CoreError::corrupt_store(
          "persisted Spindrel row count does not match the committed state's chunks"));
    }
    for (const std::uint64_t id : stable_ids) {
      if (!loaded.contains(id)) {
        return base::fail(CoreError::corrupt_store(
            "committed state lists a chunk absent from the persisted Spindrel index"));
      }
    }
    fingerprint = loaded.calibration_fingerprint();
    const std::uint64_t bit_width = loaded.bit_width();
    index.native_index.emplace(vector::SpindrelNativeIndex::from_id_parts(
        std::move(loaded), pairs, stable_ids, dim, bit_width));

    if (!lazy && chunks_listed) {
      ASSIGN_OR_RETURN(auto rebuilt, index.native_index->reconstruct_chunks(chunk_ids));
      std::unordered_map<std::string, std::vector<float>> vectors;
      vectors.reserve(rebuilt.size());
      for (auto& [chunk_id, values] : rebuilt) vectors.emplace(chunk_id, std::move(values));
      for (auto& [document_id, record] : index.documents) {
        for (ChunkRecord& chunk : record.chunks) {
          if (auto found = vectors.find(chunk.chunk_id); found != vectors.end()) {
            chunk.embedding = found->second;
          }
        }
      }
    }
  }
  index.base_calibration_fingerprint = fingerprint;
  index.sidecars_loaded = !(chunks_listed && !quantized_base);
  index.vectors_resident = !lazy;

  index.spvf_manifest = store.spvf_manifest;
  if (index.rescore()) {
    if (store.spvf_reader) {
      index.spvf_reader =
          std::make_shared<const storage::spvf_store::SpvfReader>(std::move(*store.spvf_reader));
    }
    index.rescore_disabled = store.spvf_manifest.has_value() && index.spvf_reader == nullptr;
  }

  index.generation = std::max(store.generation, store.applied_lsn);
  index.applied_lsn = store.applied_lsn;
  index.committed_lsn = store.applied_lsn;
  index.base_epoch = store.base_epoch;
  index.delete_count = u64_member(payload, "delete_count").value_or(0);
  index.deleted_chunk_count = u64_member(payload, "deleted_chunk_count").value_or(0);

  if (store.ann && loaded_ann_fits(index, *store.ann, fingerprint)) {
    if (lazy) {
      index.loaded_ann = std::make_shared<const storage::LoadedAnn>(std::move(*store.ann));
    } else {
      adopt_persisted_ann(index, *store.ann);
    }
  }
  return index;
}

}  // namespace mirldb::engine
