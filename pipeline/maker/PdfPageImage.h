#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillet {

// The image of one PDF page as it will be embedded: the coded bytes of the input file, never
// decoded. A CCITT Group 4 TIFF gives one band per strip (each strip is a Group 4 image of its
// own); a JPEG file gives one band holding the whole file.
struct PdfPageImage {
    enum class Coding { CcittGroup4, Jpeg };
    struct Band {
        std::uint32_t rows = 0;
        std::vector<std::uint8_t> bytes;
    };

    Coding coding = Coding::CcittGroup4;
    std::uint32_t width = 0;  // pixels
    std::uint32_t height = 0; // rows, the sum of the bands' rows
    double xResolution = 72;  // dots per inch; 72 when the file states none
    double yResolution = 72;
    std::uint32_t components = 1; // JPEG: 1 grey, 3 colour; Group 4: 1
    bool blackIs1 = false;        // Group 4: decoded 1 bits are black (photometric BlackIsZero)
    std::vector<Band> bands;
};

// Reads `path`, told apart by its first bytes: a TIFF whose first page is 1-bit CCITT Group 4,
// or a baseline or progressive 8-bit JPEG with one or three components. False, with a reason
// in `error`, for any other file, a file that cannot be read, or one beyond the limits
// (100000 pixels a side, 512 MiB of coded data). Library messages go to `error`, never to
// stderr. Nothing is kept open afterwards.
bool readPdfPageImage(const std::string& path, PdfPageImage& image, std::string& error);

} // namespace quillet
