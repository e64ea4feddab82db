/*
 * Translates the text of a format-list entry into its OutputFormat by searching a small fixed
 * table from the front.
 */
#include "acquisition/FormatList.h"

namespace quillet {

std::optional<OutputFormat> formatOfListText(std::string_view text) {
    struct Entry {
        std::string_view text;
        OutputFormat format;
    };
    // Entries are found by text, so this order need not follow kFormatListTexts.
    static constexpr Entry kEntries[] = {
        {"BMP", OutputFormat::BMP},   {"TIFF", OutputFormat::TIFF}, {"JPEG", OutputFormat::JPEG},
        {"GIF", OutputFormat::GIF},   {"PDF", OutputFormat::PDF},   {"MTIFF", OutputFormat::MTIFF},
        {"MPDF", OutputFormat::MPDF},
    };
    for (const Entry& entry : kEntries) {
        if (entry.text == text) {
            return entry.format;
        }
    }
    return std::nullopt;
}

} // namespace quillet
