// Delta commit: the changes of one index since its last commit, appended as
// one segment per changed part to the base generation N that the live commit
// manifest names (journal, quantized index, texts, token lists, multi-vector
// payloads), followed by a new commit manifest pinning the updated delta
// manifests. Base files are never rewritten and nothing is removed.
//
// Delta manifests on disk may run ahead of the live commit after a delta
// failed or was killed before its commit point. Before appending, each
// manifest the live commit pins is put back to that pinned copy (keeping the
// higher "next_seq", so no segment name is reused): segments of a failed
// delta are never pinned by a later commit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/generation_commit.h"
#include "mirldb-core/src/storage/spim_delta.h"
#include "mirldb-core/src/storage/state_journal.h"

namespace mirldb::storage {

// The quantized-index rows written and removed since the last commit.
using SpimDeltaWrite = spim_delta::SpimDeltaWrite;

struct GenerationDeltaWrite {
  std::string index_key;
  // Must be the base epoch of the live commit.
  std::uint64_t base_epoch = 0;
  std::uint64_t generation_after = 0;
  std::uint64_t applied_lsn = 0;
  state_journal::StateJournalDeltaInput journal;
  std::optional<SpimDeltaWrite> spim;
  std::optional<TextDocuments> text_documents;
  std::vector<std::string> text_removed_ids;
  std::optional<LexicalDocuments> lexical_documents;
  std::vector<std::string> lexical_removed_ids;
  std::optional<MultiVecDocuments> multivec_documents;
  std::vector<std::string> multivec_removed_ids;
  // Set when new full-precision rows were written during this persist.
  std::optional<json::Value> spvf;
  bool drop_ann = false;
  bool drop_spvf = false;
  bool compress_text = false;
};

// Appends the delta and replaces the commit manifest; returns the new body.
// After a failure the live commit is the previous one; segments written
// before it stay on disk unlisted by any commit.
// REQUIRES: the caller is the only writer of the index key's files.
// The write's journal documents move into the journal segment.
CoreResult<json::Value> write_generation_delta(const std::filesystem::path& dir,
                                               GenerationDeltaWrite write, bool durable);

}  // namespace mirldb::storage
