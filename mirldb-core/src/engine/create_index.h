// Checks of the options an index is created (or rebuilt) with.
#pragma once

#include <cstdint>
#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine {

// Empty or made only of Unicode white space.
bool is_blank(std::string_view text);

// vector_dim a multiple of 8 from 8 to 65536; bit_width 2 or 4.
CoreResult<void> validate_index_shape(std::uint64_t vector_dim, std::uint64_t bit_width);

// algorithm "cluster"; clusters and nprobe positive when given.
CoreResult<void> validate_ann_options(const CoreAnnOptions& ann);

// mode "original"; dtype (default "float16") one of int8, float16, float32;
// oversample (default 4.0) finite and at least 1.0.
CoreResult<void> validate_rescore_options(const CoreRescoreOptions& rescore);

// The nine option strings non-blank (in field order), the index id and key
// usable as file names, then the ANN and rescore options. The shape is
// checked separately, first.
CoreResult<void> validate_create_options(const CoreIndexCreateOptions& options);

// An index key names files in the store directory (`<key>.wal`,
// `<key>.gen/`...): it must not hold a path separator or NUL, nor be "." or
// "..". `field` names the key in the message.
CoreResult<void> validate_file_name_key(std::string_view field, std::string_view key);

}  // namespace mirldb::engine
