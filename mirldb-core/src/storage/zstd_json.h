// zstd-compressed JSON files: sidecar bases may be stored compressed and are
// recognised by the zstd frame magic 28 B5 2F FD at offset 0.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::storage {

// True when the bytes are more than three long and open with a zstd frame.
bool starts_with_zstd_frame(std::string_view bytes);

// Decompresses a whole zstd stream (one or more frames). On failure returns
// false and leaves the library's error text in `error`.
bool zstd_decompress(std::string_view compressed, std::string& out, std::string& error);

// As read_json (`json_file.h`), also accepting a zstd-compressed file:
// "<label> could not be decompressed: <cause>".
CoreResult<json::Value> read_maybe_zstd_json(const std::filesystem::path& path,
                                             std::string_view label);

}  // namespace mirldb::storage
