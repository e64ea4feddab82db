// The maker's PDF library over hostile files. The first byte picks what the rest is:
// even, the PDF file a page is appended to (with a fixed small Group 4 page); odd, the image
// file a new PDF is made from.
//
// What must hold: no crash; a PDF file that was there keeps every byte it had (a page may only
// have been added after them); an image that cannot be read makes no PDF file.

#include "pipeline/maker/PdfAppender.h"
#include "pipeline/maker/PdfPageImage.h"
#include "tests/fuzz/FuzzFiles.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using quillet::fuzz::folder;
using quillet::fuzz::readAll;

void writeAll(const std::string& path, const std::uint8_t* data, std::size_t size) {
    quillet::fuzz::writeAll(path, data, size);
}

// A small page; the writer never decodes the bytes, so any will do.
quillet::PdfPageImage smallPage() {
    quillet::PdfPageImage page;
    page.width = 8;
    page.height = 2;
    page.bands.push_back({2, {0xA0, 0x01, 0x00, 0x10}});
    return page;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string pdf = folder() + "/target.pdf";
    std::filesystem::remove(pdf);
    if (data[0] % 2 == 0) {
        writeAll(pdf, data + 1, size - 1);
        const std::string before = readAll(pdf);
        quillet::appendPdfPage(pdf, smallPage());
        if (readAll(pdf).compare(0, before.size(), before) != 0)
            std::abort();
    } else {
        const std::string image = folder() + "/image";
        writeAll(image, data + 1, size - 1);
        quillet::PdfPageImage page;
        std::string error;
        const bool read = quillet::readPdfPageImage(image, page, error);
        if (read)
            quillet::appendPdfPage(pdf, page);
        if (!read && std::filesystem::exists(pdf))
            std::abort();
    }
    return 0;
}
