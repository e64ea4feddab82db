#pragma once

#include "twain/sources/virtual/PageImage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillet::virtualscanner {

// The compressed forms the scanner can deliver. Both answer false with `error` set (libtiff's
// or libjpeg's own message) when the encoder fails; nothing is printed.

// CCITT T.6 (Group 4) data of a bilevel page, as one strip, with no TIFF wrapping: what a TIFF
// with Compression 4, PhotometricInterpretation 0 (white is zero) and FillOrder 1 holds as its
// strip. Made by libtiff's own encoder. The page must be bilevel.
bool encodeGroup4(const PageImage& page, std::vector<std::uint8_t>& out, std::string& error);

// A complete baseline JFIF stream of a grey or colour page at `quality` (1..100), made by
// libjpeg-turbo. Bilevel pages are refused. The JFIF density states the page's resolution in
// dots per inch, as a scanner's stream does; 0 (or above 65535) leaves it unstated (1:1).
bool encodeJpeg(const PageImage& page, int quality, std::vector<std::uint8_t>& out,
                std::string& error, std::uint32_t xDpi = 0, std::uint32_t yDpi = 0);

} // namespace quillet::virtualscanner
