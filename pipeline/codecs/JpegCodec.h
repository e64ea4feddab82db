#pragma once

#include "pipeline/codecs/ImageCodec.h"

namespace quillet {

// The Jpeg codec of the codec table.
const ImageCodec& jpegCodec();

} // namespace quillet
