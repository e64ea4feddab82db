#pragma once

#include "twain/TwainTypes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillet::sources {

// One uncompressed page in the layout of the memory transfer: rows without padding, bitonal
// rows packed 8 pixels a byte with 0 = black, grey 0 = black, colour R, G, B.
struct PageRaster {
    const std::uint8_t* rows = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int samplesPerPixel = 1; // 1 or 3
    int bitsPerSample = 8;   // 1 or 8
    double xResolution = 300;
    double yResolution = 300;
};

// The page as a complete single-strip uncompressed TIFF, the native image of a TWAIN source on
// Linux (DAT_IMAGENATIVEXFER). Empty when libtiff fails.
std::vector<std::uint8_t> nativeTiff(const PageRaster& page);

// The TIFF in a handle of `allocate`, for DAT_IMAGENATIVEXFER; null when it could not be made.
TW_HANDLE nativeImageHandle(const PageRaster& page, TW_HANDLE (*allocate)(TW_UINT32));

} // namespace quillet::sources
