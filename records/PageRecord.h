#pragma once

#include "records/OutputFormat.h"

#include <cstdint>
#include <string>

namespace quillet {

// One written file, as the thumbnail list shows it. For a compressed page `imageByteCount`
// holds the uncompressed size.
struct PageRecord {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t xResolution = 0;
    std::int32_t yResolution = 0;
    std::uint8_t bitsPerPixel = 0;
    std::uint32_t imageByteCount = 0;
    std::string fileName;
    OutputFormat format = OutputFormat::BMP;
    std::uint8_t compression = 0;
    std::string documentPath;
    std::int32_t pageNumber = 0;
    // The blank-page test found the page blank and it was kept (CleanupOptions::markBlank):
    // the list marks its item.
    bool blank = false;
};

} // namespace quillet
