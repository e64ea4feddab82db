// The maker's PDF library: Image2PDFProc turns a CCITT Group 4 TIFF or a JPEG file into a page
// of a PDF file, creating the file or appending to it (PdfAppender); Image2PDFProcEx does the
// same with a text layer and archival documents. Built as Ze2ZED.so in the program folder and
// bound by the core at run time (MakerPdfLibrary).

#include "pipeline/maker/MakerPdfExport.h"
#include "pipeline/maker/PdfAppender.h"
#include "pipeline/maker/PdfPageImage.h"

#define QUILLET_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void imageToPdf(const char* imagePath, const char* pdfPath,
                const quillet::PdfPageExtras& extras) noexcept {
    if (imagePath == nullptr || pdfPath == nullptr)
        return;
    try {
        quillet::PdfPageImage image;
        std::string error;
        if (!quillet::readPdfPageImage(imagePath, image, error))
            return;
        quillet::appendPdfPage(pdfPath, image, extras);
    } catch (...) {
        // Out of memory on a huge page: no page, and the document as it was.
    }
}

} // namespace

// Both paths are zero-terminated. Nothing is reported: an image that cannot be read, or a
// PDF path holding something this library cannot append to, gives no page and changes no
// file.
QUILLET_EXPORT void Image2PDFProc(char* imagePath, char* pdfPath) noexcept {
    imageToPdf(imagePath, pdfPath, {});
}

// As Image2PDFProc; `extras` may be null (a page of the image alone).
QUILLET_EXPORT void Image2PDFProcEx(char* imagePath, char* pdfPath,
                                    const QuilletPdfExtras* extras) noexcept {
    quillet::PdfPageExtras pageExtras;
    try {
        if (extras != nullptr) {
            if (extras->archive == 1 || extras->archive == 2)
                pageExtras.archive = static_cast<quillet::PdfArchive>(extras->archive);
            pageExtras.iccProfile = extras->iccProfile != nullptr ? extras->iccProfile : "";
            pageExtras.fontFile = extras->fontFile != nullptr ? extras->fontFile : "";
            if (extras->quarterTurns >= 0 && extras->quarterTurns <= 3)
                pageExtras.quarterTurns = extras->quarterTurns;
            for (std::uint32_t i = 0; extras->words != nullptr && i < extras->wordCount; ++i) {
                const QuilletPdfWord& word = extras->words[i];
                pageExtras.words.push_back({word.left, word.top, word.right, word.bottom,
                                            word.text != nullptr ? word.text : "",
                                            word.lineEnd == 1});
            }
        }
    } catch (...) {
        return;
    }
    imageToPdf(imagePath, pdfPath, pageExtras);
}
