// Text query plans: the first of the two calls of a text search. The plan
// tells the caller whether to embed the query with its own model before the
// search (modes "vector" and "hybrid") or not ("lexical").
#pragma once

#include "mirldb-core/src/engine/text_ingest.h"
#if MIRLDB_ENGINE_TEXT_PLANS_AVAILABLE

#include <string_view>

#include "mirldb-core/src/engine/plan.h"
#include "mirldb-core/src/error.h"

namespace mirldb::engine {

inline constexpr std::string_view kLexicalMode = "lexical";
inline constexpr std::string_view kVectorMode = "vector";
inline constexpr std::string_view kHybridMode = "hybrid";

// Refuses a query that is blank once trimmed, then a mode other than the
// three (exact, case-sensitive). The plan keeps the query untrimmed, with
// its tokens in order, repeats kept. Reads no engine state.
CoreResult<QueryPlan> prepare_query_text(std::string_view query, std::string_view mode);

}  // namespace mirldb::engine

#endif  // MIRLDB_ENGINE_TEXT_PLANS_AVAILABLE
