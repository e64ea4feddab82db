#pragma once

#include "pipeline/codecs/ImageCodec.h"

namespace quillet {

// The Bmp codec of the codec table.
const ImageCodec& bmpCodec();

} // namespace quillet
