// Generation directory and base commit.
//
// Per index key `<key>` a store directory `<dir>` holds the commit manifest
// `<key>.commit.json` (the commit point, commit_manifest.h), the generation
// directory `<key>.gen/`, the log `<key>.wal`, the counter `<key>.lsn` and,
// read only, the pre-generation files `<key>.json`, `<key>.sptext`,
// `<key>.spim` (generation_load.h).
//
// Generation directory, N a generation and E a full-precision epoch, both in
// decimal without leading zeros:
//
//   g<N>.json     state snapshot, canonical JSON       g<N>.json.json-delta/     delta-%08u.jsd
//   g<N>.spim     quantized index (.spim image)        g<N>.spim.spim-delta/     delta-%08u.spd
//   g<N>.sptext   document texts                       g<N>.sptext.sptext-delta/ text-%08u.txd
//   g<N>.splex    lexical token lists                  g<N>.splex.splex-delta/   lexical-%08u.lxd
//   g<N>.spmv     multi-vector payloads                g<N>.spmv.spmv-delta/     mv-%08u.mvd
//   g<N>.spann    ANN postings (no deltas)
//   vf<E>.spvf    full-precision vectors               vf<E>.spvf.spvf-delta/    delta-%08u.spfd
//
// Each delta directory holds a pretty-printed manifest.json: {"schema_version":
// 1, "base": {"file_name", "sha256", "file_bytes", ...}, "deltas": [...],
// "next_seq"}. The journal's base adds "document_count" and "chunk_count", the
// quantized index's "rows" and "calibration_fingerprint". Any file may have a
// leftover `<name>.tmp` beside it after a crash.
//
// A generation's files are valid only as far as a commit manifest pins them:
// a base commit writes every file of generation N first and the commit
// manifest last, so until that replacement the previous generation stays live
// and untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/lexical_store.h"
#include "mirldb-core/src/storage/multivec_store.h"
#include "mirldb-core/src/storage/plain_name.h"
#include "mirldb-core/src/storage/spann_store.h"
#include "mirldb-core/src/storage/text_store.h"

namespace mirldb::storage {

using TextDocuments = text_store::DocumentTextMap;
using LexicalDocuments = lexical_store::TokenListMap;
using MultiVecDocuments = multivec_store::MultiVecMap;

// Replaces the commit manifest of `key` with `body`: the commit point. When
// the replacement fails, even after its rename, the previous file is put back
// byte for byte (or a first manifest removed) so that a commit reported as
// failed is never the live one; a failed restore is reported on standard
// error.
CoreResult<void> replace_commit_manifest(const std::filesystem::path& dir, std::string_view key,
                                         const json::Value& body, bool durable);

// One complete generation of one index, borrowed for the commit.
struct GenerationCommitWrite {
  std::string index_key;
  std::uint64_t generation = 0;
  std::uint64_t applied_lsn = 0;
  // N of the new base files; the engine passes `generation`.
  std::uint64_t base_epoch = 0;
  json::Value state_snapshot;
  // The whole `.spim` file image, absent when the index has none.
  std::optional<std::string> spim_bytes;
  std::uint64_t spim_rows = 0;
  std::uint64_t calibration_fingerprint = 0;
  std::optional<TextDocuments> text_documents;
  std::optional<LexicalDocuments> lexical_documents;
  std::optional<MultiVecDocuments> multivec_documents;
  std::optional<LoadedAnn> ann_postings;
  bool compress_text = false;
  // The full-precision store's manifest document, pinned as "spvf".
  std::optional<json::Value> spvf;
};

// Writes generation N and then the commit manifest that makes it live, and
// collects old generations; returns the commit body. A failure before the
// manifest replacement leaves the previous commit live (new files stay as
// orphans); a collection failing after it is a warning on standard error,
// never a failed commit. Refuses to rewrite the base that the live commit
// manifest names.
// REQUIRES: the caller is the only writer of the index key's files.
CoreResult<json::Value> write_generation_commit(const std::filesystem::path& dir,
                                                const GenerationCommitWrite& write, bool durable);

}  // namespace mirldb::storage
