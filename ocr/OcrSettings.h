#pragma once

#include "config/SettingsFile.h"
#include "ocr/OcrStep.h"

#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The window's searchable and archival PDF settings, in section "UI" of the settings file:
// "OcrLanguage" (tesseract codes joined by '+'; empty or missing: no OCR) and "PdfA" ("1b",
// "2b"; anything else: none). Both are off unless set.
inline constexpr std::string_view kOcrLanguageKey = "OcrLanguage";
inline constexpr std::string_view kPdfAKey = "PdfA";

OcrOptions readOcrOptions(const SettingsFile& settings);
void writeOcrOptions(const SettingsFile& settings, const OcrOptions& options);

// The languages with a traineddata file in `dataPath`, by name, without the script and
// orientation model "osd".
std::vector<std::string> installedOcrLanguages(const std::string& dataPath);

} // namespace quillet
