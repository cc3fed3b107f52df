// Persist: each index of a writable store commits what changed since its
// last commit as nothing (skip), a watermark (the commit manifest rewritten
// with a new generation and applied LSN), a delta generation on its current
// base, or a whole base generation. The commit manifest written last is the
// commit point: a persist cut short at any step leaves the previous commit
// of that index live and loadable. `CoreEngine::persist` (engine.h) runs it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/error.h"

namespace mirldb::engine {

enum class CommitKind : std::uint8_t { kSkip, kWatermark, kDelta, kBase };

// How the next persist commits the index, and with which generation number
// (0 for a skip). May raise the index's generation (a watermark or forced
// base that must move past its base epoch). A delta or watermark needs the
// live commit to be the one the handle last saw (note_live_commit) and
// every file it pins as pinned; otherwise, or when the state journal's
// manifest cannot be read, the commit is a base written from memory.
struct CommitChoice {
  CommitKind kind = CommitKind::kSkip;
  std::uint64_t generation = 0;
  std::uint64_t fingerprint = 0;
};
CoreResult<CommitChoice> choose_commit(VectorOnlyIndex& index,
                                       const std::filesystem::path& store_dir, bool store_text,
                                       bool index_text);

// Records the live commit manifest of the index as the one the handle saw:
// after its open and after each of its commits. Forgets it when the
// manifest cannot be read, which makes the next commit a base.
void note_live_commit(VectorOnlyIndex& index, const std::filesystem::path& store_dir);

// Whether the state journal of the base still takes a delta: at most 63
// deltas so far, and four times the documents they changed below the
// document count (at least 1).
bool journal_takes_delta(const json::Value* journal_manifest, std::uint64_t document_count);

// Before a base: lays the quantized rows out cluster after cluster, in the
// order of the cluster index's postings, so that the base file holds each
// cluster's rows together. Runs only while the index keeps its clusters
// with the base (ANN options, at least two rows and two clusters, fewer
// probes than clusters, a cluster index built). Postings that do not name
// every live row exactly once leave the rows as they were; otherwise the
// device copy of the rows is dropped, also when no row had to move.
void order_rows_by_cluster(VectorOnlyIndex& index);

}  // namespace mirldb::engine
