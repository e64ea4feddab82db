// The maker's PDF library: Image2PDFProc turns a CCITT Group 4 TIFF or a JPEG file into a page
// of a PDF file, creating the file or appending to it (PdfAppender). Built as Ze2ZED.so in the
// program folder and bound by the core at run time (MakerPdfLibrary).

#include "pipeline/maker/PdfAppender.h"
#include "pipeline/maker/PdfPageImage.h"

#define QUILLET_EXPORT extern "C" __attribute__((visibility("default")))

// Both paths are zero-terminated. Nothing is reported: an image that cannot be read, or a
// PDF path holding something this library cannot append to, gives no page and changes no
// file.
QUILLET_EXPORT void Image2PDFProc(char* imagePath, char* pdfPath) noexcept {
    if (imagePath == nullptr || pdfPath == nullptr)
        return;
    try {
        quillet::PdfPageImage image;
        std::string error;
        if (!quillet::readPdfPageImage(imagePath, image, error))
            return;
        quillet::appendPdfPage(pdfPath, image);
    } catch (...) {
        // Out of memory on a huge page: no page, and the document as it was.
    }
}
