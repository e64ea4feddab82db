#pragma once

#include <cstdint>
#include <string_view>

namespace quillet {

// Format of the output files. Codes above PDF are multi-page documents.
enum class OutputFormat : std::uint8_t {
    BMP = 0,
    TIFF = 1,
    JPEG = 2,
    GIF = 3,
    PDF = 4,
    MTIFF = 5,
    MPDF = 6,
};

// The file-name suffix: "bmp", "tif", "jpg", "gif" or "pdf".
std::string_view suffixOf(OutputFormat format);

constexpr bool isMultiPage(OutputFormat format) {
    return static_cast<std::uint8_t>(format) > static_cast<std::uint8_t>(OutputFormat::PDF);
}

} // namespace quillet
