// What a normalised filter means for one document: the reference semantics
// that every index-based resolution must agree with.
#pragma once

#include <optional>
#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::filter {

// Parses the filter's number syntax: case-insensitively, an optional sign
// then "inf", "infinity", "nan" or decimal digits with at most one point and
// at least one digit, optionally followed by "e", an optional sign and
// digits; nothing else, no white space. Returns the correctly rounded double
// (overflow to infinity, underflow to zero), or nothing when `text` is not a
// number or is NaN.
std::optional<double> parse_number(std::string_view text);

// The ordered comparison of a document value `left` with an operand `right`
// for op "$gt", "$gte", "$lt" or "$lte": numeric when both parse as numbers,
// byte-wise otherwise. Any other op gives false.
bool compare_ordered(std::string_view left, std::string_view op, std::string_view right);

// Whether `metadata` satisfies the normalised `filter` (from `walk`). Fails
// with InvalidArgument, messages beginning "validated", only for shapes that
// `walk` never produces. Pure; callable from any thread.
CoreResult<bool> matches_metadata_filter(const Metadata& metadata, const json::Value& filter);

}  // namespace mirldb::filter
