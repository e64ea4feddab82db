#pragma once

#include "pipeline/codecs/ImageCodec.h"
#include "pipeline/codecs/Thumbnail.h"

#include <span>

namespace quillet {

// The Tiff codec of the codec table.
const ImageCodec& tiffCodec();

// The rows of the first page of a TIFF file in memory where they can be read in place:
// uncompressed strips one after the other, of 1-bit, 8-bit min-is-black or 8-bit RGB pixels. False
// for any other file (decode it instead).
bool uncompressedTiffRows(std::span<const std::uint8_t> bytes, PixelRows& rows);

} // namespace quillet
