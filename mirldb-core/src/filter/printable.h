#pragma once

namespace mirldb::filter {

// False for control, format, separator (other than the blank), private-use,
// surrogate and unassigned code points: the ones a quoted text escapes.
bool is_printable(char32_t code_point);

}  // namespace mirldb::filter
