// The metadata filter language and its validator.
//
// A filter is a JSON object whose keys must all hold: "$and" and "$or" take a
// non-empty list of filters, "$not" one filter, and any key not beginning
// with "$" names a metadata field, mapped to a scalar (equality) or to a
// non-empty map of the operators "$eq", "$ne", "$gt", "$gte", "$lt", "$lte",
// "$in", "$nin" and "$exists". `walk` checks a filter and returns its
// normalised form, in which every operand is already a string; every other
// filter function works on that form only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::filter {

// Validates `filter` and returns its normalised form: the same keys in
// ascending byte order (the last of a repeated key wins), scalar operands
// replaced by their string forms, "$in"/"$nin" lists by lists of strings and
// "$exists" kept as a boolean. Every caller passes depth 0. Recursion is
// bounded by kMaxFilterDepth whatever the input. Fails with InvalidArgument.
CoreResult<json::Value> walk(const json::Value& filter, std::size_t depth);

// The string form of a scalar operand: "" for null, "true"/"false", a string
// unchanged, a number as the JSON writer prints it. Lists and objects fail;
// `field` only names the field in that message.
CoreResult<std::string> scalar(std::string_view field, const json::Value& operand);

// `text` between double quotes with quotes, backslashes, control and
// non-printable characters escaped, as messages show names.
std::string quoted(std::string_view text);

}  // namespace mirldb::filter
