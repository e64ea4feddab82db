#pragma once

#include "pipeline/codecs/ImageCodec.h"

namespace quillet {

// The Tiff codec of the codec table.
const ImageCodec& tiffCodec();

} // namespace quillet
