#pragma once

#include "records/ImageFrame.h"
#include "records/ImageStatus.h"

namespace quillet {

// `turned` becomes `frame` turned by 90 degrees clockwise (`clockwise`) or counter-clockwise
// (the same as 270 degrees clockwise), in the same pixel format, with the two resolutions
// swapped. OutOfMemory leaves `turned` empty.
ImageStatus rotateFrame(const ImageFrame& frame, bool clockwise, ImageFrame& turned);

} // namespace quillet
