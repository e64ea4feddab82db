#include "acquisition/PageRecordText.h"

#include "records/PageRecord.h"

#include <iomanip>
#include <locale>
#include <sstream>
#include <sys/stat.h>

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
    // A page of a multi-page document has no file of its own: the line names the page in its
    // document as the label does, and the size is the document's.
    const bool inDocument = !record.documentPath.empty();
    const std::string& file = inDocument ? record.documentPath : record.fileName;
    struct stat st {};
    const double kbytes =
        ::stat(file.c_str(), &st) == 0 ? static_cast<double>(st.st_size) * 0.001 : 0.0;
    // "File Name:%s, Image Type:%s, Width:%d, Length:%d, Resolution:%d dpi, Image Size:%2.2f
    // Kbytes"; the size has at least four characters, so the width 2 never pads.
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "File Name:" << (inDocument ? itemLabel(record) : lastComponent(record.fileName))
         << ", Image Type:" << imageType(record.bitsPerPixel) << ", Width:" << record.width
         << ", Length:" << record.height << ", Resolution:" << record.xResolution
         << " dpi, Image Size:" << std::fixed << std::setprecision(2) << kbytes << " Kbytes";
    return line.str();
}

} // namespace quillet
