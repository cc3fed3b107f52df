/*
 * Builds the in-memory store that a commit manifest describes. load_generation_store checks the
 * index key, derives the file paths from it and the base epoch, reads the state and replays its
 * journal while the quantized index is checked, then loads the other parts the manifest pins. A
 * failure in state, quantized index, texts, token lists or multi-vectors ends the load; ANN
 * postings and the full-precision reader may fail and leave the store usable. load_store_metadata
 * fetches just the dimension and counters, and the legacy functions work on the top-level files
 * without a commit manifest.
 */
#include "mirldb-core/src/storage/generation_load.h"

#include <cstdio>
#include <system_error>

#include "base/src/pool.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/spim_delta.h"
#include "mirldb-core/src/storage/state_journal.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"

namespace mirldb::storage {

namespace fs = std::filesystem;
using commit_manifest::CommitManifest;
using json::Value;

namespace {

// A manifest without a base epoch reads as base 0, the same default write_generation_delta uses
// when it compares epochs.
std::uint64_t base_epoch_of(const Value& body) {
  return get_u64(body, "base_epoch").value_or(0);
}

// The reader of the full-precision store a commit pins, after checking that
// the manifest belongs to this index.
spvf_store::SpvfResult<spvf_store::SpvfReader> checked_spvf_reader(const fs::path& dir,
                                                                   const std::string& key,
                                                                   const Value& manifest) {
  // The epoch is not known beforehand: this call takes it from the manifest, and the next one
  // passes it back together with the key of this index.
  ASSIGN_OR_RETURN(spvf_store::ManifestIdentity identity,
                   spvf_store::validate_manifest_identity(manifest, "", 0));
  RETURN_IF_ERROR(spvf_store::validate_manifest_identity(manifest, key, identity.vf_epoch));
  return spvf_store::SpvfReader::open(dir, manifest);
}

}  // namespace

// A count taken during the load wins over the state's array. Without one, a missing or non-array
// "chunks" counts as 0.
std::size_t LoadedStore::chunk_count() const {
  if (counted_chunks) return *counted_chunks;
  const Value* chunks = state.find("chunks");
  return chunks != nullptr && chunks->is_array() ? chunks->as_array().size() : 0;
}

// Reports through `store` instead of a result: the reader is set, or the deferred flag, or
// neither. The manifest stays in the store in all three cases. Needs index_key and spvf_manifest
// filled in, so it can also run after a load that did not ask for kInLoad.
void open_spvf_reader(const fs::path& dir, LoadedStore& store) {
  if (!store.spvf_manifest) return;
  const std::string& key = store.index_key;
  auto reader = checked_spvf_reader(dir, key, *store.spvf_manifest);
  if (reader) {
    store.spvf_reader.emplace(std::move(reader).value());
  } else if (spvf_store::is_transient(reader.error())) {
    // Disabled, rescoring would drop the rows at the next commit: a lack
    // of file descriptors must not cost the store its full-precision
    // vectors.
    store.spvf_reader_deferred = true;
    std::fprintf(stderr, "mirldb: unavailable spvf sidecar for index %s; rescore skipped: %s\n",
                 key.c_str(), reader.error().to_string().c_str());
  } else {
    // Rescoring is an optimisation: the index stays usable without it.
    const spvf_store::SpvfError& error = reader.error();
    std::fprintf(stderr, "mirldb: %s spvf sidecar for index %s; rescore disabled: %s\n",
                 error.kind == spvf_store::SpvfErrorKind::Corrupt ? "corrupt" : "unavailable",
                 key.c_str(), error.to_string().c_str());
  }
}

CoreResult<LoadedStore> load_generation_store(const fs::path& dir, CommitManifest manifest,
                                              ChunkList chunk_list, SpvfOpen spvf_open) {
  using namespace commit_manifest;
  const Value& body = manifest.body;
  if (!body.is_object()) return base::fail(corrupt("commit manifest body must be a JSON object"));
  LoadedStore store;
  store.index_key = get_str(body, "index_key").value_or("");
  if (store.index_key.empty()) {
    return base::fail(corrupt("commit manifest body is missing index_key"));
  }
  // Every path below is built from the key; it must name files in `dir`.
  if (!is_plain_name(store.index_key)) {
    return base::fail(
        corrupt("commit manifest body index_key is not a plain name: " + store.index_key));
  }
  const std::string& key = store.index_key;
  RETURN_IF_ERROR(check_generation_dir(dir, key));
  const std::uint64_t n = base_epoch_of(body);
  store.base_epoch = n;

  const fs::path snapshot = base_json_path(dir, key, n);
  const Value* journal = manifest.store_manifest("json");
  const fs::path spim = base_spim_path(dir, key, n);
  const Value* spim_manifest = manifest.store_manifest("spim");
  // The quantized files' digests are checked beside the state's read; the
  // state's failures are reported first.
  CoreResult<void> state_read;
  CoreResult<spim_delta::SpimDeltaSummary> spim_checked = spim_delta::SpimDeltaSummary{};
  // A replay needs every chunk.
  const Value* segments = journal != nullptr ? journal->find("deltas") : nullptr;
  // Counting needs both the caller's consent and a journal without segments: "deltas": [] or no
  // list at all allows it, while a single segment forces the full chunk list.
  const bool count_chunks =
      chunk_list == ChunkList::kCountedWithoutSegments &&
      (segments == nullptr || !segments->is_array() || segments->as_array().empty());
  // The tasks share no written data: the first fills the state, its chunk count and state_read,
  // the second only spim_checked. Keep it so when adding work to either. Both results are looked
  // at after the call returns.
  base::pool::side_by_side({
      [&] {
        // The macros return from the function around them. The inner lambda turns such an early
        // return into the value of state_read, since the task itself has no result to hand back.
        state_read = [&]() -> CoreResult<void> {
          ASSIGN_OR_RETURN(store.state,
                           state_journal::read_base_payload(
                               snapshot, journal, count_chunks ? &store.counted_chunks : nullptr));
          if (journal != nullptr) {
            RETURN_IF_ERROR(state_journal::replay_onto_payload(store.state, snapshot, *journal));
          }
          return {};
        }();
      },
      [&] { spim_checked = spim_delta::validate(spim, spim_manifest); },
  });
  RETURN_IF_ERROR(state_read);
  RETURN_IF_ERROR(spim_checked);
  // The check above runs even without a manifest; the path is set only when the commit pins a
  // quantized index.
  if (spim_manifest != nullptr) store.spim_path = spim;

  if (const Value* sptext = manifest.store_manifest("sptext")) {
    if (!sptext->is_object() || sptext->find("base") == nullptr) {
      return base::fail(invalid(
          "unsupported pre-journal raw-text layout (no journaled base); the Python reader must "
          "migrate this store"));
    }
    ASSIGN_OR_RETURN(store.texts, text_store::load(base_sptext_path(dir, key, n), *sptext));
  }
  if (const Value* splex = manifest.store_manifest("splex")) {
    ASSIGN_OR_RETURN(store.lexical_tokens,
                     lexical_store::load(base_splex_path(dir, key, n), *splex));
  }
  if (const Value* spmv = manifest.store_manifest("spmv")) {
    ASSIGN_OR_RETURN(store.multivectors, multivec_store::load(base_spmv_path(dir, key, n), *spmv));
  }
  // Postings that fail any check only cost the index its ANN clusters.
  const Value* spann = manifest.store_manifest("spann");
  // Postings are tried only when the state has an "ann" member too; otherwise store.ann stays
  // unset and no error is raised.
  if (spann != nullptr && store.state.find("ann") != nullptr) {
    const fs::path ann_path = base_spann_path(dir, key, n);
    if (validate_sidecar_manifest(ann_path, *spann, 1, "spann index")) {
      // Two tests: the load must have succeeded, and it must have found postings, as a successful
      // result can still be empty.
      if (auto ann = spann_store::load(ann_path); ann && *ann) store.ann = std::move(**ann);
    }
  }

  if (const Value* spvf = manifest.store_manifest("spvf")) {
    // Copied before any attempt to open, so a skipped or failed open still leaves the caller the
    // manifest.
    store.spvf_manifest = *spvf;
    if (spvf_open == SpvfOpen::kInLoad) open_spvf_reader(dir, store);
  }
  // Not the same number as base_epoch: delta commits raise the generation and keep the base. After
  // three of them on base 5 the commit may say generation 8 while the files read are still g5.*.
  store.generation = manifest.generation().value_or(0);
  store.applied_lsn = manifest.applied_lsn().value_or(0);
  if (journal != nullptr) store.journal_manifest = *journal;
  return store;
}

CoreResult<StoreMetadata> load_store_metadata(const fs::path& dir, std::string_view key) {
  using namespace commit_manifest;
  if (!is_plain_name(key)) {
    return base::fail(invalid("index key is not a plain file name: " + std::string(key)));
  }
  ASSIGN_OR_RETURN(std::optional<CommitManifest> manifest,
                   read_commit_manifest(commit_manifest_path(dir, key)));
  if (!manifest) {
    return base::fail(
        invalid("no committed generation for index key " + std::string(key)));
  }
  StoreMetadata metadata;
  if (auto dim = get_u64(manifest->body, "native_dim")) {
    metadata.native_dim = *dim;
  } else {
    // Slower path, for a manifest without "native_dim": the whole base snapshot is read for one
    // number. Journal segments are not replayed, and a snapshot that lacks the member too gives 0.
    const fs::path snapshot = base_json_path(dir, key, base_epoch_of(manifest->body));
    ASSIGN_OR_RETURN(Value payload,
                     state_journal::read_base_payload(snapshot, manifest->store_manifest("json")));
    metadata.native_dim = get_u64(payload, "native_dim").value_or(0);
  }
  metadata.generation = manifest->generation().value_or(0);
  metadata.applied_lsn = manifest->applied_lsn().value_or(0);
  return metadata;
}

std::optional<fs::path> legacy_spim_path(const fs::path& dir, std::string_view key) {
  fs::path path = dir / (std::string(key) + ".spim");
  std::error_code ec;
  // The key is tested first, so a name that could point outside `dir` never reaches the file
  // system. With the error code passed, a failed lookup gives nothing instead of throwing.
  if (!is_plain_name(key) || !fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

namespace legacy {

// Returns the state and the texts of the top-level files. The state file is required; without a
// text file the map is simply empty, but one that exists and cannot be read fails the whole call.
CoreResult<std::pair<Value, TextDocuments>> load_top_level_json(const fs::path& dir,
                                                                std::string_view key) {
  if (!is_plain_name(key)) {
    return base::fail(invalid("index key is not a plain file name: " + std::string(key)));
  }
  ASSIGN_OR_RETURN(Value payload, read_json(dir / (std::string(key) + ".json"),
                                                  "legacy top-level state snapshot"));
  TextDocuments texts;
  const fs::path sptext = dir / (std::string(key) + ".sptext");
  std::error_code ec;
  if (fs::is_regular_file(sptext, ec)) {
    ASSIGN_OR_RETURN(texts, text_store::read_wrapped_document_map(sptext, 1));
  }
  return std::pair<Value, TextDocuments>(std::move(payload), std::move(texts));
}

}  // namespace legacy

}  // namespace mirldb::storage
