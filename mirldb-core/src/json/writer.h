// JSON writers. There are two layouts in the system and they differ in
// separators, escapes and float forms, so each has its own entry points:
//
// Compact (records, WAL payloads, everything handed to Python): no white
// space; object keys in ascending byte order, the last value of a repeated
// key winning; strings escape only the quote, the backslash and control
// characters (\b \t \n \f \r, others \u00xx), everything else stays UTF-8;
// floats from their shortest round-trip digits d1.d2...dn x 10^E, written
// positionally while E is in [-6, 12] for single precision or [-5, 15] for
// double precision (3 -> 3.0, 1e-6 -> 0.000001) and otherwise as d1.d2...e±E
// without leading exponent zeros (1e+13, 1.5e-7); a non-finite float is null.
//
// Canonical (every hashed JSON body): byte for byte what Python's
// json.dumps(value, sort_keys=True) writes: separators ", " and ": ", ASCII
// only (\uXXXX escapes, surrogate pairs above U+FFFF), and Python's float
// repr: positional while E is in [-4, 15], else d1.d2...e±XX with at least
// two exponent digits (1e-05, 1e+16).
//
// Writing cannot fail. Strings that are not valid UTF-8 (never produced by
// the reader) are written byte for byte by the compact writer and with
// U+FFFD for each bad byte by the canonical writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/json/value.h"

namespace mirldb::json {

// Members of an object in ascending byte order of their keys, one per key
// (the last one given): the member order of every layout.
std::vector<const Member*> members_in_key_order(const Object& members);

std::string write_compact(const Value& value);
void append_compact(std::string& out, const Value& value);

std::string write_canonical(const Value& value);
void append_canonical(std::string& out, const Value& value);

// Number and string pieces of the compact layout.
void append_compact_f32(std::string& out, float value);
void append_compact_f64(std::string& out, double value);
void append_compact_string(std::string& out, std::string_view text);

// Number and string pieces of the canonical layout. A non-finite double has
// no canonical form (the value model holds none); it is written as null.
void append_canonical_f64(std::string& out, double value);
std::string encode_json_string_ascii(std::string_view text);
void append_json_string_ascii(std::string& out, std::string_view text);

}  // namespace mirldb::json
