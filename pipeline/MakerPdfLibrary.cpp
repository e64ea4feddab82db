/*
 * Passes an image path and a PDF path to a function exported by a library that is loaded for that
 * one call. Each ImageToPdf overload ends in callPdfLibrary, which hands the looked-up export and
 * writable copies of both paths to a lambda that knows the export's signature. Nothing is kept
 * between calls.
 */
#include "pipeline/MakerPdfLibrary.h"

#include "pipeline/MakerLibrary.h"
#include "pipeline/maker/MakerPdfExport.h"
#include "platform/ProgramFolder.h"

#include <algorithm>
#include <vector>

namespace quillet {
namespace {

// The library takes writable buffers of at least 260 characters.
std::vector<char> pathBuffer(const std::string& path) {
    // The extra byte keeps a terminating zero: a path of 20 characters gets 260 bytes, one of 300
    // gets 301.
    std::vector<char> buffer(std::max<std::size_t>(260, path.size() + 1), '\0');
    std::copy(path.begin(), path.end(), buffer.begin());
    return buffer;
}

// Calls the export `name` of the PDF library in `programFolder` as `call(export, image,
// pdf)`, with the two paths in the buffers it takes; 0 when a path holds a zero byte or the
// export cannot be had, else 1.
template <typename Function, typename Call>
int callPdfLibrary(const std::string& imagePath, const std::string& pdfPath,
                   const std::string& programFolder, const char* name, Call&& call) {
    // The export receives bare char pointers without lengths, so a zero byte would end the path
    // early.
    if (imagePath.find('\0') != std::string::npos || pdfPath.find('\0') != std::string::npos)
        return 0;
    // Must stay in scope until the call below returns, since its destructor unloads the code
    // `function` points to.
    MakerLibrary library(programFolder, "Ze2ZED.so");
    const auto function = library.function<Function>(name);
    if (function == nullptr)
        return 0;
    auto image = pathBuffer(imagePath);
    auto pdf = pathBuffer(pdfPath);
    call(function, image.data(), pdf.data());
    return 1;
}

} // namespace

int ImageToPdf(const std::string& imagePath, const std::string& pdfPath,
               const std::string& programFolder) {
    return callPdfLibrary<Image2PDFProcType>(
        imagePath, pdfPath, programFolder, "Image2PDFProc",
        [](Image2PDFProcType image2Pdf, char* image, char* pdf) { image2Pdf(image, pdf); });
}

int ImageToPdf(const std::string& imagePath, const std::string& pdfPath,
               const std::string& programFolder, const PdfPageExtras& extras) {
    // Pages without extras thus need only Image2PDFProc; with extras, a missing Image2PDFProcEx
    // gives 0, not a page without them.
    if (!extras.any()) {
        return ImageToPdf(imagePath, pdfPath, programFolder);
    }
    return callPdfLibrary<Image2PDFProcExType>(
        imagePath, pdfPath, programFolder, "Image2PDFProcEx",
        [&extras](Image2PDFProcExType image2Pdf, char* image, char* pdf) {
            // Built only once the export is found. The entries borrow their text from `extras`,
            // and `record` points into this vector, so both must outlive the call.
            std::vector<QuilletPdfWord> words;
            words.reserve(extras.words.size());
            for (const PdfWord& word : extras.words) {
                words.push_back({word.left, word.top, word.right, word.bottom, word.text.c_str(),
                                 word.lineEnd ? 1 : 0});
            }
            const QuilletPdfExtras record{static_cast<std::int32_t>(extras.archive),
                                          extras.iccProfile.c_str(),
                                          extras.fontFile.c_str(),
                                          words.data(),
                                          static_cast<std::uint32_t>(words.size()),
                                          static_cast<std::int32_t>(extras.quarterTurns)};
            image2Pdf(image, pdf, &record);
        });
}

int ImageToPdf(const std::string& imagePath, const std::string& pdfPath) {
    return ImageToPdf(imagePath, pdfPath, programFolderOf(executablePath()));
}

} // namespace quillet
