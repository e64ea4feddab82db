#pragma once

#include "support/Command.h"

#include "records/ImageFrame.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillet::test {

// Test pages, the same for every run.
//  - bilevel: white paper with black text-like strokes (0 bits black unless `zeroIsWhite`);
//  - grey: a gradient with strokes and a noisy band;
//  - colour (Rgb24, or opaque Argb32): strokes on white and a photo-like region of smooth
//    colour and noise.
ImageFrame textPage(std::int32_t width, std::int32_t height, bool zeroIsWhite = false);
ImageFrame greyPage(std::int32_t width, std::int32_t height);
ImageFrame colourPage(std::int32_t width, std::int32_t height);
ImageFrame pageOf(PixelFormat format, std::int32_t width, std::int32_t height);

// The colour of one pixel as 0xRRGGBB, whatever the frame's format.
std::uint32_t rgbAt(const ImageFrame& frame, std::int32_t x, std::int32_t y);
// Same size and the same colour at every pixel.
bool samePixels(const ImageFrame& a, const ImageFrame& b);
// Peak signal-to-noise ratio over the red, green and blue values, in dB (1000 when equal).
double psnr(const ImageFrame& a, const ImageFrame& b);

// `frame` as a TIFF file in memory, written by libtiff through its client I/O, one strip of
// `rowsPerStrip` rows (0: the whole image) and the given compression tag value.
std::vector<std::uint8_t> tiffInMemory(const ImageFrame& frame, std::uint16_t compression,
                                       std::uint32_t rowsPerStrip = 0);

// The bilevel `frame` as the transfer loop holds it once received as CCITT Group 4: the page
// header at 300 dpi, then the first `codeBytes` of the frame's coded rows (all of them, EOFB
// included, when there are fewer), the header's byte count set to them.
std::vector<std::uint8_t> receivedGroup4Page(const ImageFrame& frame,
                                             std::size_t codeBytes = SIZE_MAX);

} // namespace quillet::test
