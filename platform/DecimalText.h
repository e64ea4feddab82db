#pragma once

#include <string_view>

namespace quillet {

// The standard decimal conversion of the program's INI values: leading blanks, an optional
// sign and the leading digits; 0 when there are no digits. Values beyond the range of int are
// clamped to it.
int decimalValue(std::string_view text);

} // namespace quillet
