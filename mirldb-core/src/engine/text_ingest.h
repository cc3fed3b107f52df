// Ingest planning: a batch of text documents becomes an ingest plan of
// chunks with content-derived ids and token lists, and the list of chunks the
// caller must embed (in plan order, one embedding each).
//
// A chunk id is "<document id>:<12 hex of the chunk's normalised hash>:
// <ordinal>", the ordinal counting earlier chunks of the same document with
// the same normalised content. Ids therefore depend on content, not on
// position, and a chunk held unchanged by an index keeps its id across
// re-ingests, which is what lets planning against an index reuse its vector.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/plan.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine {

// Plans `documents` without a store: every chunk is to be embedded; the plan
// has plan id 0, an empty index id and base generation 0. Refuses an empty
// batch and a batch that repeats a document id (exact bytes).
CoreResult<IngestPlan> plan_documents(std::span<const CoreDocument> documents, bool store_text,
                                      bool index_text, std::uint64_t chunk_character_limit);

// Plans `documents` against the index `index_id` of `engine`: a chunk whose
// id the index already holds is marked reusable and left out of the chunks
// to embed, so re-ingesting unchanged documents embeds nothing. The plan is
// stamped with the index's generation (apply refuses it once the index has
// changed) and with the engine's next plan id, which a successful call
// advances; nothing else changes. Refuses a read-only engine, an unknown
// index, an index whose sidecars are not loaded, and a batch that repeats a
// document id (a log record of such a batch could not be replayed).
CoreResult<IngestPlan> prepare_text_upsert(CoreEngine& engine, std::string_view index_id,
                                           std::span<const CoreDocument> documents,
                                           bool store_text, bool index_text,
                                           std::uint64_t chunk_character_limit);

}  // namespace mirldb::engine

