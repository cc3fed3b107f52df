#include "mirldb-core/src/engine/text_query.h"
#if MIRLDB_ENGINE_TEXT_PLANS_AVAILABLE

#include <string>

#include "mirldb-core/src/engine/text_blank.h"
#include "mirldb-core/src/lexical/tokenize.h"

namespace mirldb::engine {

CoreResult<QueryPlan> prepare_query_text(std::string_view query, std::string_view mode) {
  if (is_blank_text(query)) {
    return base::fail(CoreError::invalid_argument("query must be a non-empty string"));
  }
  if (mode != kLexicalMode && mode != kVectorMode && mode != kHybridMode) {
    return base::fail(CoreError::invalid_argument("unsupported query mode"));
  }
  QueryPlan plan;
  plan.query = std::string(query);
  plan.mode = std::string(mode);
  plan.query_tokens = lexical::tokenize(query);
  plan.requires_embedding = mode != kLexicalMode;
  return plan;
}

}  // namespace mirldb::engine

#endif  // MIRLDB_ENGINE_TEXT_PLANS_AVAILABLE
