// Loading one committed generation of an index into memory, and reading the
// pre-generation layout, which is never written:
//
//   <dir>/<key>.json     the state payload, one JSON document of any layout
//   <dir>/<key>.sptext   optional: document texts, a checksummed envelope of
//                        schema version 1 (plain or zstd) whose body holds
//                        {"documents": {id: text}}
//   <dir>/<key>.spim     optional: the id-mapped quantized index file
//
// A load reads only the files that the given commit manifest pins, each
// checked against the digest pinned for it, so deltas appended after that
// manifest are never seen. Nothing is locked and nothing is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/generation_commit.h"
#include "mirldb-core/src/storage/spvf_reader.h"
#include "mirldb-core/src/storage/wal_format.h"

namespace mirldb::storage {

// Everything loaded for one index from one committed generation. Owns all it
// holds.
struct LoadedStore {
  std::string index_key;
  std::uint64_t base_epoch = 0;
  // The base snapshot with the state journal replayed onto it.
  json::Value state;
  // Set when the state's chunk list was counted rather than read
  // (ChunkList::kCountedWithoutSegments): its "chunks" member is then an
  // empty array.
  std::optional<std::size_t> counted_chunks;
  // The chunks the state lists: as counted, or its "chunks" array's length.
  std::size_t chunk_count() const;
  // The validated quantized-index base; its deltas are replayed by its reader.
  std::optional<std::filesystem::path> spim_path;
  TextDocuments texts;
  LexicalDocuments lexical_tokens;
  MultiVecDocuments multivectors;
  // ANN postings, absent when missing or failing any check.
  std::optional<LoadedAnn> ann;
  std::optional<json::Value> spvf_manifest;
  // The full-precision rows for rescoring, absent when the store has none or
  // it failed to open (reported on standard error).
  std::optional<spvf_store::SpvfReader> spvf_reader;
  // The reader failed for want of a resource (file descriptors, memory): the
  // rows are sound, and a later query opens it again.
  bool spvf_reader_deferred = false;
  std::uint64_t generation = 0;
  std::uint64_t applied_lsn = 0;
  std::optional<json::Value> journal_manifest;
  std::vector<wal::WalRecord> wal_records;
  bool legacy_layout = false;
};

struct StoreMetadata {
  std::uint64_t generation = 0;
  std::uint64_t applied_lsn = 0;
  // 0 when neither the commit body nor the snapshot gives one.
  std::uint64_t native_dim = 0;
};

// What a load makes of the state's chunk list. A caller that takes the
// chunks from the documents' lists may have it only checked and counted
// when no journal segment needs it, which spares a parsed tree per chunk.
enum class ChunkList : std::uint8_t { kRead, kCountedWithoutSegments };

// Whether a load opens the full-precision store's reader itself, or leaves
// that to a caller that reads other files beside the load: the reader holds
// a descriptor per segment, and opened beside those reads it could take the
// last descriptors they need.
enum class SpvfOpen : std::uint8_t { kInLoad, kByCaller };

// Loads the generation that `manifest` names. Every failure ends the load and
// no partial store is returned, except that ANN postings failing their checks
// are left out silently and a full-precision store that fails to open is
// reported on standard error and left out.
CoreResult<LoadedStore> load_generation_store(const std::filesystem::path& dir,
                                              commit_manifest::CommitManifest manifest,
                                              ChunkList chunk_list = ChunkList::kRead,
                                              SpvfOpen spvf_open = SpvfOpen::kInLoad);

// Opens the reader of the full-precision store `store.spvf_manifest` names,
// as load_generation_store does unless told otherwise.
void open_spvf_reader(const std::filesystem::path& dir, LoadedStore& store);

// The numbers an appender needs, from the commit manifest and at most the
// snapshot (never the journal). InvalidArgument when the key has no commit.
CoreResult<StoreMetadata> load_store_metadata(const std::filesystem::path& dir,
                                              std::string_view key);

// `<dir>/<key>.spim` when a regular file lies there.
std::optional<std::filesystem::path> legacy_spim_path(const std::filesystem::path& dir,
                                                      std::string_view key);

namespace legacy {

// The payload of `<dir>/<key>.json` (any JSON type) and the texts of
// `<dir>/<key>.sptext` (empty without that file).
CoreResult<std::pair<json::Value, TextDocuments>> load_top_level_json(
    const std::filesystem::path& dir, std::string_view key);

}  // namespace legacy

}  // namespace mirldb::storage
