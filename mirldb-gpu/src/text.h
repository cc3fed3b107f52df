// The few text rules the switches need: UTF-8 validation with Unicode white
// space trimming, and ASCII lower-casing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirldb::gpu {

// `text` without Unicode white space at either end; nothing when it is not
// well-formed UTF-8.
std::optional<std::string_view> trim_unicode_white_space(std::string_view text);

std::string ascii_lower(std::string_view text);

}  // namespace mirldb::gpu
