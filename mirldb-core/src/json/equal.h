// Structural equality of JSON values as their content, not their text.
#pragma once

#include "mirldb-core/src/json/value.h"

namespace mirldb::json {

// Same kind and same content: integers equal integers of the same value and
// doubles equal doubles of the same value, never each other (1 differs from
// 1.0); strings byte for byte; arrays element by element; objects by their
// key sets and values whatever the member order, the last value of a
// repeated key counting, as the compact writer keeps it.
bool deep_equal(const Value& a, const Value& b);

// A copy with the members of every object, at every level, in ascending byte
// order of their keys and each key once (its last value). Two sorted copies
// compare equal with `==` exactly when `deep_equal` holds.
Value sorted_copy(const Value& value);

}  // namespace mirldb::json
