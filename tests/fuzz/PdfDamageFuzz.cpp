// The PDF appender on damaged documents. The first byte gives the number of pages (1 to 80)
// of a document the appender made itself; the rest are edits of four bytes each: a position
// counted back from the end of the file (two bytes), what is done there (overwrite, cut the
// file, put a byte in, take one out) and the byte. The damaged file then gets two more pages.
//
// What must hold: no crash; the first append leaves every byte that was there and either adds
// a page or leaves the file exactly as it was; a page it added can be followed by another.

#include "pipeline/maker/PdfAppender.h"
#include "pipeline/maker/PdfPageImage.h"
#include "tests/fuzz/FuzzFiles.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using quillet::fuzz::folder;
using quillet::fuzz::readAll;

void writeAll(const std::string& path, const std::string& bytes) {
    quillet::fuzz::writeAll(path, bytes.data(), bytes.size());
}

quillet::PdfPageImage smallPage(std::uint32_t variant) {
    quillet::PdfPageImage page;
    page.width = 8 + variant % 8;
    page.height = 2;
    page.xResolution = page.yResolution = 100 + variant;
    page.bands.push_back({2, {0xA0, 0x01, 0x00, 0x10}});
    return page;
}

// The undamaged documents, made once per page count.
const std::string& document(unsigned pages) {
    static std::map<unsigned, std::string> made;
    auto found = made.find(pages);
    if (found == made.end()) {
        const std::string path = folder() + "/base.pdf";
        std::filesystem::remove(path);
        for (unsigned i = 0; i < pages; ++i)
            quillet::appendPdfPage(path, smallPage(i));
        found = made.emplace(pages, readAll(path)).first;
    }
    return found->second;
}

bool added(quillet::PdfAppendResult result) {
    return result == quillet::PdfAppendResult::Appended ||
           result == quillet::PdfAppendResult::Created;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string bytes = document(data[0] % 80 + 1);
    for (std::size_t at = 1; at + 4 <= size && !bytes.empty(); at += 4) {
        const std::size_t back = (static_cast<std::size_t>(data[at]) << 8 | data[at + 1]);
        const std::size_t position = bytes.size() - 1 - back % bytes.size();
        const char value = static_cast<char>(data[at + 3]);
        switch (data[at + 2] % 4) {
        case 0:
            bytes[position] = value;
            break;
        case 1:
            bytes.resize(position);
            break;
        case 2:
            bytes.insert(position, 1, value);
            break;
        default:
            bytes.erase(position, 1);
            break;
        }
    }

    const std::string pdf = folder() + "/damaged.pdf";
    writeAll(pdf, bytes);
    const quillet::PdfAppendResult first = quillet::appendPdfPage(pdf, smallPage(1));
    const std::string after = readAll(pdf);
    if (added(first)) {
        if (after.size() <= bytes.size() || after.compare(0, bytes.size(), bytes) != 0)
            std::abort();
        // The document now ends in an update of the appender's own.
        if (quillet::appendPdfPage(pdf, smallPage(2)) != quillet::PdfAppendResult::Appended)
            std::abort();
    } else if (after != bytes) {
        std::abort();
    }
    return 0;
}
