#include "acquisition/PageRecordText.h"

#include "acquisition/PageRecord.h"

#include <cstdio>
#include <sys/stat.h>
#include <vector>

namespace quillet {

namespace {

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* imageType(std::uint8_t bitsPerPixel) {
    switch (bitsPerPixel) {
    case 1:
        return "B&W";
    case 8:
        return "Gray";
    case 24:
        return "Color";
    default:
        return "";
    }
}

} // namespace

std::string itemLabel(const PageRecord& record) {
    if (record.documentPath.empty()) {
        return lastComponent(record.fileName);
    }
    const std::string name = lastComponent(record.documentPath);
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    return stem + "(" + std::to_string(record.pageNumber) + ")" + extension;
}

std::string informationLine(const PageRecord& record) {
    struct stat st {};
    const double kbytes =
        ::stat(record.fileName.c_str(), &st) == 0 ? static_cast<double>(st.st_size) * 0.001 : 0.0;
    const std::string name = lastComponent(record.fileName);
#define QUILLET_INFORMATION_LINE                                                                   \
    "File Name:%s, Image Type:%s, Width:%d, Length:%d, Resolution:%d dpi, Image Size:%2.2f Kbytes"
    const int length = std::snprintf(nullptr, 0, QUILLET_INFORMATION_LINE, name.c_str(),
                                     imageType(record.bitsPerPixel), record.width, record.height,
                                     record.xResolution, kbytes);
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::snprintf(text.data(), text.size(), QUILLET_INFORMATION_LINE, name.c_str(),
                  imageType(record.bitsPerPixel), record.width, record.height, record.xResolution,
                  kbytes);
#undef QUILLET_INFORMATION_LINE
    return std::string(text.data(), static_cast<std::size_t>(length));
}

} // namespace quillet
