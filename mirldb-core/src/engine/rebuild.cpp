#include "mirldb-core/src/engine/rebuild.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/src/pool.h"
#include "mirldb-core/src/engine/ann_adopt.h"
#include "mirldb-core/src/engine/create_index.h"
#include "mirldb-core/src/json/parallel_parse.h"
#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/records.h"
#include "mirldb-core/src/text/chunk.h"
#include "mirldb-core/src/vector/spindrel_load.h"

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

template <typename T>
std::optional<T> record_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr || !value->is_object()) return std::nullopt;
  auto read = records::from_value<T>(*value);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

// Members of an object by key, a repeated key's last member winning as in
// Value::find. Objects written in strict key order (as every writer here
// does) are read in one pass; any other order goes through a map.
struct DocumentMembers {
  std::string* id;
  Value* hash;
  Value* metadata = nullptr;
  Value* chunk_ids = nullptr;
};

Value* mutable_object_member(Value& object, std::string_view key) {
  Value* value = nullptr;
  for (json::Member& m : object.as_object()) {
    if (m.key == key) value = &m.value;
  }
  return value != nullptr && value->is_object() ? value : nullptr;
}

bool strictly_ascending(const json::Object& members) {
  return base::pool::all_of(members.size(), 16384, [&](std::size_t i) {
    return i == 0 || members[i - 1].key < members[i].key;
  });
}

// The document ids (the keys of document_hashes) in byte order.
std::vector<DocumentMembers> documents_of(Value* hashes) {
  std::vector<DocumentMembers> out;
  if (hashes == nullptr) return out;
  json::Object& members = hashes->as_object();
  out.reserve(members.size());
  if (strictly_ascending(members)) {
    for (json::Member& m : members) out.push_back({&m.key, &m.value});
    return out;
  }
  std::map<std::string_view, json::Member*> sorted;
  for (json::Member& m : members) sorted.insert_or_assign(m.key, &m);
  for (const auto& [key, m] : sorted) out.push_back({&m->key, &m->value});
  return out;
}

// Points each document's `field` at its member of `object`, if any.
void align_members(std::vector<DocumentMembers>& documents, Value* object,
                   Value* DocumentMembers::*field) {
  if (object == nullptr) return;
  json::Object& members = object->as_object();
  // The common case: the object lists exactly the documents, in their order.
  if (members.size() == documents.size() &&
      base::pool::all_of(members.size(), 16384,
                         [&](std::size_t i) { return members[i].key == *documents[i].id; })) {
    for (std::size_t i = 0; i < members.size(); ++i) documents[i].*field = &members[i].value;
    return;
  }
  if (strictly_ascending(members)) {
    auto next = members.begin();
    for (DocumentMembers& document : documents) {
      while (next != members.end() && next->key < *document.id) ++next;
      if (next != members.end() && next->key == *document.id) document.*field = &next->value;
    }
    return;
  }
  std::unordered_map<std::string_view, Value*> by_key;
  by_key.reserve(members.size());
  for (json::Member& m : members) by_key[m.key] = &m.value;
  for (DocumentMembers& document : documents) {
    if (const auto found = by_key.find(*document.id); found != by_key.end()) {
      document.*field = found->second;
    }
  }
}

// Fills the empty record of `document_id`, its strings moved out of the
// parsed state and the store's sidecar maps (each document touches only its
// own entries). Chunks get a zero vector of `zero_dim` values (none when 0).
void fill_document_record(DocumentRecord& record, const std::string& document_id,
                          DocumentMembers& entry, storage::LoadedStore& store,
                          std::uint64_t chunk_character_limit, std::uint64_t zero_dim) {
  if (Value* metadata = entry.metadata; metadata != nullptr && metadata->is_object()) {
    for (json::Member& m : metadata->as_object()) {
      // Hinted: metadata written in key order inserts at the end.
      record.metadata.insert_or_assign(
          record.metadata.end(), std::move(m.key),
          m.value.is_string() ? std::move(m.value.as_string()) : std::string());
    }
  }
  if (Value* ids = entry.chunk_ids; ids != nullptr && ids->is_array()) {
    record.chunks.reserve(ids->as_array().size());
    for (Value& id : ids->as_array()) {
      if (!id.is_string()) continue;
      ChunkRecord chunk;
      chunk.chunk_id = std::move(id.as_string());
      if (zero_dim != 0) chunk.embedding.assign(zero_dim, 0.0f);
      record.chunks.push_back(std::move(chunk));
    }
  }
  if (auto tokens = store.lexical_tokens.find(document_id); tokens != store.lexical_tokens.end()) {
    record.chunk_tokens = std::move(tokens->second);
  } else if (auto text = store.texts.find(document_id);
             text != store.texts.end() && !record.chunks.empty()) {
    // A chunk length the text cannot be cut with leaves the document
    // without token lists; the rebuild goes on. A document without chunks
    // (logged before plans had to give every document one) held none.
    if (auto pieces = text::chunk_text(text->second, chunk_character_limit)) {
      for (const std::string& piece : *pieces) {
        record.chunk_tokens.push_back(lexical::tokenize(piece));
      }
    }
    // A text without a single token gave its document no token lists when it
    // was written (and so no entry here): empty lists would add lexical units
    // that change every BM25 score after a reopen.
    if (std::all_of(record.chunk_tokens.begin(), record.chunk_tokens.end(),
                    [](const std::vector<std::string>& tokens) { return tokens.empty(); })) {
      record.chunk_tokens.clear();
    }
  }
  record.content_hash =
      entry.hash->is_string() ? std::move(entry.hash->as_string()) : std::string();
  if (auto text = store.texts.find(document_id); text != store.texts.end()) {
    record.text = std::move(text->second);
  }
  if (auto mv = store.multivectors.find(document_id); mv != store.multivectors.end()) {
    record.multivec = std::move(mv->second);
  }
}

// Hashes the keys of a bulk-built table side by side.
constexpr auto kHashSideBySide = [](std::size_t count, const auto& hash_at) {
  base::pool::parallel_for(count, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) hash_at(i);
  });
};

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
  // A state taken from another index's commit would open under that index's
  // key, and its commits would replace that index's files.
  if (options.index_key != store.index_key) {
    return base::fail(CoreError::corrupt_store("the state committed under index key " +
                                               store.index_key + " names index key " +
                                               options.index_key));
  }
  // Creation refuses such an id, and the id names files (a base commit's
  // scratch file): one read from the state must pass the same checks.
  if (is_blank(options.index_id) || !validate_file_name_key("index_id", options.index_id)) {
    return base::fail(CoreError::corrupt_store("the state committed under index key " +
                                               store.index_key + " names an invalid index id"));
  }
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

  // Read before the parsed state is freed.
  const std::size_t snapshot_chunks = store.chunk_count();
  const bool chunks_listed = snapshot_chunks > 0;
  const bool quantized_base = store.spim_path.has_value();
  const bool lazy = read_only && quantized_base && chunks_listed;
  const bool rebuilt_from_codes = !read_only && quantized_base && chunks_listed;

  VectorOnlyIndex index(std::move(options));

  // Documents: exactly the keys of document_hashes, in byte order. The
  // payload is ours: its strings move into the records.
  Value& state = store.state;
  std::vector<DocumentMembers> documents =
      documents_of(mutable_object_member(state, "document_hashes"));
  align_members(documents, mutable_object_member(state, "document_metadata"),
                &DocumentMembers::metadata);
  align_members(documents, mutable_object_member(state, "document_chunk_ids"),
                &DocumentMembers::chunk_ids);
  // The records are made side by side: each task enters one run of the
  // ids, which ascend, into a map of its own and fills them. The runs' nodes
  // move into the index in order beside the builds below, which only
  // relinks them. Rows rebuilt from the quantized index stay there: the
  // native index holds every vector.
  using Documents = decltype(index.documents);
  constexpr std::size_t kRun = 8192;
  std::vector<Documents> runs(base::pool::run_count(documents.size(), kRun));
  std::vector<std::pair<const std::string*, DocumentRecord*>> stored(documents.size());
  // Chunks before each run's first, once the runs are filled.
  std::vector<std::size_t> chunks_before(runs.size() + 1, 0);
  base::pool::for_each_run(documents.size(), kRun,
                           [&](std::size_t run, std::size_t begin, std::size_t end) {
    std::size_t chunks = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const auto placed =
          runs[run].emplace_hint(runs[run].end(), std::move(*documents[i].id), DocumentRecord());
      stored[i] = {&placed->first, &placed->second};
      fill_document_record(placed->second, placed->first, documents[i], store,
                           chunk_character_limit, rebuilt_from_codes || lazy ? 0 : dim);
      chunks += placed->second.chunks.size();
    }
    chunks_before[run + 1] = chunks;
  });
  std::partial_sum(chunks_before.begin(), chunks_before.end(), chunks_before.begin());
  const std::size_t chunk_total = chunks_before.back();
  documents.clear();

  const std::uint64_t delete_count = u64_member(payload, "delete_count").value_or(0);
  const std::uint64_t deleted_chunk_count = u64_member(payload, "deleted_chunk_count").value_or(0);

  // Views of the records' chunk and document ids, which stay in place.
  std::vector<vector::ChunkName> names(chunk_total);
  base::pool::for_each_run(stored.size(), kRun,
                           [&](std::size_t run, std::size_t begin, std::size_t end) {
    std::size_t next = chunks_before[run];
    for (std::size_t i = begin; i < end; ++i) {
      const auto& [document_id, record] = stored[i];
      for (const ChunkRecord& chunk : record->chunks) {
        names[next++] = {chunk.chunk_id, *document_id};
      }
    }
  });

  // The lookup structures read the documents and each fills its own member
  // of the index: they build side by side.
  std::uint64_t fingerprint = 0;
  auto build_fields = [&] {
    std::vector<filter::DocumentMetadata> metadata;
    metadata.reserve(stored.size());
    for (const auto& [document_id, record] : stored) {
      metadata.push_back({document_id, &record->metadata});
    }
    auto [fields, universe] = filter::build_field_indexes(metadata);
    index.field_indexes = std::move(fields);
    index.all_document_ids = std::move(universe);
  };
  auto build_chunk_documents = [&] {
    std::vector<std::pair<std::string, std::string>> entries(names.size());
    base::pool::parallel_for(names.size(), 4096, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        entries[i] = {std::string(names[i].chunk_id), std::string(names[i].document_id)};
      }
    });
    // A chunk id listed twice belongs to the later document, as in a replay.
    index.chunk_documents.assign(std::move(entries), kHashSideBySide);
  };
  auto build_document_lookup = [&] {
    std::vector<std::pair<std::string_view, const DocumentRecord*>> entries;
    entries.reserve(stored.size());
    for (const auto& [document_id, record] : stored) entries.emplace_back(*document_id, record);
    index.document_lookup.assign(std::move(entries), kHashSideBySide);
  };
  auto build_bm25 = [&] {
    // A document without token lists (no text, or text not indexed) has no
    // lexical units, as when it was written: an empty unit would still count
    // in the average unit length and change every BM25 score after a reopen.
    static const std::vector<std::string> kNoTokens;
    for (const auto& [document_id, record] : stored) {
      const std::size_t units = record->chunk_tokens.empty() ? 0 : record->chunks.size();
      for (std::size_t i = 0; i < units; ++i) {
        const std::vector<std::string>& tokens =
            i < record->chunk_tokens.size() ? record->chunk_tokens[i] : kNoTokens;
        index.bm25.add_unit(record->chunks[i].chunk_id, tokens, *document_id);
      }
    }
  };
  // Moving a node keeps its record where it is: the other builds read the
  // records through `stored` meanwhile.
  auto merge_runs = [&] {
    for (Documents& run : runs) {
      while (!run.empty()) index.documents.insert(index.documents.end(), run.extract(run.begin()));
    }
  };
  // The quantized index must hold exactly the committed chunks.
  auto load_quantized = [&]() -> CoreResult<void> {
    if (!quantized_base) return {};
    const Value* spim_block = committed.spim_manifest ? &*committed.spim_manifest : nullptr;
    const auto vectors =
        rebuilt_from_codes ? vector::ChunkVectors::kFromRows : vector::ChunkVectors::kElsewhere;
    ASSIGN_OR_RETURN(
        vector::SpindrelNativeIndex native,
        committed.quantized
            ? vector::name_native_index(std::move(*committed.quantized), names, dim, vectors)
            : vector::load_native_index(*store.spim_path, spim_block, names, dim, vectors));
    fingerprint = native.index().calibration_fingerprint();
    index.native_index.emplace(std::move(native));
    return {};
  };
  CoreResult<void> quantized_loaded;
  // What the records did not take from the parsed state is freed once the
  // other builds are done, beside the quantized index's last steps, which
  // run largely in turn: freeing beside the builds made every allocation
  // wait on the arenas' locks.
  base::pool::side_by_side({
      [&] {
        base::pool::side_by_side(
            {build_fields, build_chunk_documents, build_document_lookup, build_bm25, merge_runs});
        json::destroy_in_parallel(std::move(store.state));
      },
      [&] { quantized_loaded = load_quantized(); },
  });
  RETURN_IF_ERROR(quantized_loaded);
  index.base_calibration_fingerprint = fingerprint;
  index.base_chunks_disagree = snapshot_chunks != index.chunk_documents.size();
  index.sidecars_loaded = !(chunks_listed && !quantized_base);
  index.vectors_resident = !lazy;

  index.spvf_manifest = store.spvf_manifest;
  if (index.rescore()) {
    if (store.spvf_reader) {
      index.spvf_reader =
          std::make_shared<const storage::spvf_store::SpvfReader>(std::move(*store.spvf_reader));
    }
    index.rescore_disabled = store.spvf_manifest.has_value() && index.spvf_reader == nullptr &&
                             !store.spvf_reader_deferred;
  }

  index.generation = std::max(store.generation, store.applied_lsn);
  index.applied_lsn = store.applied_lsn;
  index.committed_lsn = store.applied_lsn;
  index.base_epoch = store.base_epoch;
  index.delete_count = delete_count;
  index.deleted_chunk_count = deleted_chunk_count;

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
