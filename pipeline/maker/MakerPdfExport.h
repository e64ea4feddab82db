#pragma once

#include <cstdint>

// The exports of the maker's PDF library (Ze2ZED.so).
extern "C" {
// The source image path and the PDF path, zero-terminated, in writable buffers. No result.
using Image2PDFProcType = void (*)(char* imagePath, char* pdfPath);

// Image2PDFProcEx: the same, with what the page carries beyond its image (PdfPageExtras).
// Texts are zero-terminated UTF-8; word boxes are in pixels of the image, from its top left.
struct QuilletPdfWord {
    std::uint32_t left, top, right, bottom;
    const char* text;
    std::int32_t lineEnd; // 1 for the last word of a line
};
struct QuilletPdfExtras {
    std::int32_t archive;   // 0 none, 1 PDF/A-1b, 2 PDF/A-2b
    const char* iccProfile; // the output intent's sRGB profile, for an archival document
    const char* fontFile;   // the glyphless font of the text layer
    const QuilletPdfWord* words;
    std::uint32_t wordCount;
    std::int32_t quarterTurns; // clockwise quarter turns the page is shown by (/Rotate), 0-3;
                               // the words' boxes are then in pixels of the turned image
};
using Image2PDFProcExType = void (*)(char* imagePath, char* pdfPath,
                                     const QuilletPdfExtras* extras);
}
