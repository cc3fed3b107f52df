// The two layouts of stored JSON texts besides the compact one of
// `writer.h`: the canonical text every stored digest is taken over, and the
// pretty form of manifests.
#pragma once

#include <string>

#include "mirldb-core/src/json/value.h"

namespace mirldb::json {

// The one canonical JSON text of the system, over which every stored JSON
// digest is taken: json.dumps(v, sort_keys=True) of the host interpreter,
// ASCII only, separators ", " and ": " (the canonical layout of `writer.h`).
std::string py_canonical_json(const Value& value);

// Pretty form of manifests: two blanks per level, one member or element per
// line, ": " after keys, members in ascending byte order (the last of a
// repeated key wins), {} and [] for empty containers, no final newline;
// numbers and strings as the compact layout writes them.
std::string write_pretty_json(const Value& value);

}  // namespace mirldb::json
