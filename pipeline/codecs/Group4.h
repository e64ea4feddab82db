#pragma once

#include "records/ImageFrame.h"

#include <cstdint>
#include <vector>

namespace quillet {

// The rows of a bilevel `frame` coded as one CCITT Group 4 (T.6) strip, a 1 bit coded as black
// as libtiff's Group 4 writer codes it, ending with EOFB and padded with 0 bits to a whole
// byte: the bytes libtiff writes for the same rows, bit for bit (the first reference row is
// white; where T.6 leaves a choice, the one libtiff makes). False when memory runs out.
bool encodeGroup4(const ImageFrame& frame, std::vector<std::uint8_t>& out);

} // namespace quillet
