// Fuzz target for the virtual scanner's PNM reader (the pages of an Images folder). For any
// bytes: the reader answers false with an error, or a page within the page limits whose pixel
// buffer is exactly rowBytes x height and whose bilevel rows have their padding bits clear.

#include "twain/sources/virtual/PageFiles.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace quillet::virtualscanner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PageImage page;
    std::string error;
    if (!readPnm(std::string(reinterpret_cast<const char*>(data), size), page, error)) {
        if (error.empty()) {
            std::abort();
        }
        return 0;
    }
    if (!pageSizeAllowed(page.kind, page.width, page.height) ||
        page.pixels.size() != page.bytesPerRow() * page.height) {
        std::abort();
    }
    if (page.kind == PixelKind::Bw && page.width % 8 != 0) {
        const auto padding = static_cast<std::uint8_t>(0xffu >> (page.width % 8));
        for (std::uint32_t y = 0; y < page.height; ++y) {
            if (page.row(y)[page.bytesPerRow() - 1] & padding) {
                std::abort();
            }
        }
    }
    return 0;
}
