// Cutting a document's text into fixed-size chunks of code points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/error.h"

namespace mirldb::text {

// Trims white space from both ends of `text`, then cuts the rest into chunks
// of exactly `character_limit` code points (the last one may be shorter).
// Cuts ignore words and interior white space, so joining the chunks gives
// back the trimmed text. An empty or all-white-space text gives no chunks.
// Fails with InvalidArgument when `character_limit` is 0, whatever the text.
CoreResult<std::vector<std::string>> chunk_text(std::string_view text,
                                                std::uint64_t character_limit);

}  // namespace mirldb::text
