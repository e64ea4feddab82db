/*
 * Gives enum values and free text printable names for test rows. Two enum lookups index a table by
 * number, one searches pairs, and an unlisted value gets a "(?)" text.
 */
#include "support/TestRows.h"

#include <array>
#include <cctype>
#include <utility>

namespace quillet::test {

std::string_view nameOf(OutputFormat format) {
    // Indexed by the enum's number, so the order must follow the enumerators; the returned view
    // points at a literal and outlives this array.
    constexpr std::array<std::string_view, 7> names{"BMP", "TIFF",  "JPEG", "GIF",
                                                    "PDF", "MTIFF", "MPDF"};
    const auto code = static_cast<std::size_t>(format);
    return code < names.size() ? names[code] : "OutputFormat(?)";
}

std::string_view nameOf(PixelFormat format) {
    constexpr std::array<std::pair<PixelFormat, std::string_view>, 4> names{{
        {PixelFormat::Bilevel, "Bilevel"},
        {PixelFormat::Grey8, "Grey8"},
        {PixelFormat::Rgb24, "Rgb24"},
        {PixelFormat::Argb32, "Argb32"},
    }};
    for (const auto& [value, name] : names) {
        if (value == format) {
            return name;
        }
    }
    return "PixelFormat(?)";
}

std::string_view nameOf(EncoderParameterKind kind) {
    constexpr std::array<std::string_view, 3> names{"Compression", "Quality", "SaveFlag"};
    const auto code = static_cast<std::size_t>(kind);
    return code < names.size() ? names[code] : "EncoderParameterKind(?)";
}

std::string testNameOf(std::string_view text) {
    std::string name;
    bool gap = false;
    for (const char c : text) {
        // Without the cast, a negative char would be undefined behaviour in isalnum.
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            gap = true;
            continue;
        }
        // The underscore waits for the next kept character, so "-a, b!" becomes "a_b".
        if (gap && !name.empty()) {
            name += '_';
        }
        name += c;
        gap = false;
    }
    return name.empty() ? std::string("Row") : name;
}

} // namespace quillet::test
