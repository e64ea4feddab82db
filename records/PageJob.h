#pragma once

#include "records/OutputFormat.h"
#include "records/PageBuffer.h"

#include <cstdint>
#include <string>

namespace quillet {

// One transferred page waiting for conversion. The page buffer belongs to the job: to the
// page being transferred, then to its queue entry, until the conversion has written the page.
struct PageJob {
    PageBuffer imageData;         // TIFF header and image, or the received compressed bytes;
                                  // a view of the mapped temporary file for a mapped page
    std::int32_t width = 0;       // pixels per row
    std::int32_t height = 0;      // rows
    std::int32_t xResolution = 0; // dots per inch, whole part
    std::int32_t yResolution = 0;
    std::uint8_t bitsPerPixel = 0;    // 1, 8 or 24 for every transferred page
    std::uint32_t imageByteCount = 0; // image bytes without the header
    std::string outputPath;           // the file this page becomes
    OutputFormat format = OutputFormat::BMP;
    std::uint8_t compression = 0; // 0 none, 5 CCITT Group 4, 6 JPEG, else raw bytes
    std::string documentPath;     // multi-page document; empty for single-page formats
    std::int32_t pageNumber = 0;  // page counter when the page was transferred
    // Clockwise quarter turns (0 to 3) that an MPDF page is shown turned by (/Rotate):
    // the clean-up turns a page that came sideways or upside down so when its image is the
    // scanner's coded data, instead of coding it again.
    std::uint8_t pdfQuarterTurns = 0;
    // Found blank by the blank-page test and kept, to be marked (PageRecord::blank).
    bool blank = false;
};

} // namespace quillet
