// The per-document step shared by the store-free planner and the planner
// that runs against an index.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "mirldb-core/src/engine/plan.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine::ingest_internal {

// Appends the plan of `document` to `plan` (its chunks to the plan's chunks
// to embed when `held` is empty or does not hold their chunk id). Every
// check runs before anything is appended, so a failure leaves `plan` as it
// was.
CoreResult<void> plan_document(const CoreDocument& document, bool store_text, bool index_text,
                               std::uint64_t chunk_character_limit,
                               const std::function<bool(std::string_view)>& held,
                               IngestPlan& plan);

}  // namespace mirldb::engine::ingest_internal
