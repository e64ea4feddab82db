#pragma once

#include "pipeline/codecs/ImageCodec.h"

namespace quillet {

// The Gif codec of the codec table.
const ImageCodec& gifCodec();

} // namespace quillet
