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
    std::vector<char> buffer(std::max<std::size_t>(260, path.size() + 1), '\0');
    std::copy(path.begin(), path.end(), buffer.begin());
    return buffer;
}

} // namespace

int ImageToPdf(const std::string& imagePath, const std::string& pdfPath,
               const std::string& programFolder) {
    if (imagePath.find('\0') != std::string::npos || pdfPath.find('\0') != std::string::npos)
        return 0;
    MakerLibrary library(programFolder, "Ze2ZED.so");
    const auto image2Pdf = library.function<Image2PDFProcType>("Image2PDFProc");
    if (image2Pdf == nullptr)
        return 0;
    auto image = pathBuffer(imagePath);
    auto pdf = pathBuffer(pdfPath);
    image2Pdf(image.data(), pdf.data());
    return 1;
}

int ImageToPdf(const std::string& imagePath, const std::string& pdfPath,
               const std::string& programFolder, const PdfPageExtras& extras) {
    if (!extras.any()) {
        return ImageToPdf(imagePath, pdfPath, programFolder);
    }
    if (imagePath.find('\0') != std::string::npos || pdfPath.find('\0') != std::string::npos)
        return 0;
    MakerLibrary library(programFolder, "Ze2ZED.so");
    const auto image2Pdf = library.function<Image2PDFProcExType>("Image2PDFProcEx");
    if (image2Pdf == nullptr)
        return 0;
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
    auto image = pathBuffer(imagePath);
    auto pdf = pathBuffer(pdfPath);
    image2Pdf(image.data(), pdf.data(), &record);
    return 1;
}

int ImageToPdf(const std::string& imagePath, const std::string& pdfPath) {
    return ImageToPdf(imagePath, pdfPath, programFolderOf(executablePath()));
}

} // namespace quillet
