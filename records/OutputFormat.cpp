/*
 * Maps each output format to its file-name suffix, a multi-page format sharing that of its
 * single-page form.
 */
#include "records/OutputFormat.h"

namespace quillet {

std::string_view suffixOf(OutputFormat format) {
    switch (format) {
    case OutputFormat::BMP:
        return "bmp";
    case OutputFormat::TIFF:
    case OutputFormat::MTIFF:
        return "tif";
    case OutputFormat::JPEG:
        return "jpg";
    case OutputFormat::GIF:
        return "gif";
    case OutputFormat::PDF:
    case OutputFormat::MPDF:
        return "pdf";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

} // namespace quillet
