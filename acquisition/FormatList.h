#pragma once

#include "records/OutputFormat.h"

#include <array>
#include <optional>
#include <string_view>

namespace quillet {

// The main window's output-format list, in the order it shows its entries. The settings file
// stores the index into this list, not the format code.
inline constexpr std::array<std::string_view, 7> kFormatListTexts = {
    "BMP", "JPEG", "GIF", "PDF", "MPDF", "TIFF", "MTIFF",
};

// The format an entry's text stands for, compared exactly ("MPDF" -> MPDF); nullopt for any
// other text.
std::optional<OutputFormat> formatOfListText(std::string_view text);

} // namespace quillet
