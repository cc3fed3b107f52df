// Stored JSON files and the member accessors their readers share.
//
// Messages carry a label naming the file's role ("commit manifest", ...):
// "<label> could not be read: <cause>", "<label> is corrupt: <cause>".
// Every failure is CorruptStore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/parallel_parse.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::storage {

// One JSON value stored as UTF-8 text, white space allowed after it.
CoreResult<json::Value> read_json(const std::filesystem::path& path, std::string_view label);
// The part of read_json after the read: `text` is the file's bytes.
CoreResult<json::Value> parse_json_file_text(std::string_view text, std::string_view label);
// The same with the top-level arrays `counted` names counted, not read.
CoreResult<json::Value> parse_json_file_text(std::string_view text, std::string_view label,
                                             json::CountedMembers& counted);
// As read_json, and the value must be an object: "<label> is not a JSON object".
CoreResult<json::Value> read_json_object(const std::filesystem::path& path,
                                         std::string_view label);
// Parses text already read from the file `label` names.
CoreResult<json::Value> parse_json_text(std::string_view text, std::string_view label);
// The object a value is, or "<label> must be a JSON object".
CoreResult<const json::Object*> value_object(const json::Value& value, std::string_view label);

// The largest segment seq a delta writer hands out: the readers of most
// delta manifests take a seq as a signed 64-bit integer (get_i64), and a
// larger one would read as missing and stop every later load.
inline constexpr std::uint64_t kMaxSegmentSeq = std::numeric_limits<std::int64_t>::max();
// One past the largest seq a delta manifest's "deltas" list (0 for none): the
// least "next_seq" that names no listed segment.
std::uint64_t past_listed_seqs(const json::Value& manifest);

// The member as a signed 64-bit integer; -1 when absent, not an integer (a
// double such as 5.0 included) or above the signed range.
std::int64_t get_i64(const json::Value& object, std::string_view key);
// The member's text when it is a string.
std::optional<std::string> get_str(const json::Value& object, std::string_view key);
// The member when it is an unsigned integer (a double never counts).
std::optional<std::uint64_t> get_u64(const json::Value& object, std::string_view key);

}  // namespace mirldb::storage
