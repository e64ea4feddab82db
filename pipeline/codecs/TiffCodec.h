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

// How many rows of the first page of a TIFF file in memory decode whole, from the top: the
// page's height for a whole page, fewer for coded data that ends (or breaks off) early, 0 for
// bytes libtiff cannot open. Decodes a row at a time into one row of memory, the file's strips
// read where they lie; the cost is one decode of the page.
std::uint32_t decodableRows(std::span<const std::uint8_t> bytes);

} // namespace quillet
