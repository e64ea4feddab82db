/*
 * Translates between the OCR options and their text in the settings file, and lists the languages
 * found in a folder.
 */
#include "ocr/OcrSettings.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace quillet {

OcrOptions readOcrOptions(const SettingsFile& settings) {
    OcrOptions options;
    options.ocrLanguages = settings.readValue(SettingsFile::kUI, kOcrLanguageKey);
    // Unknown text reads as None, which archiveText later writes back as empty.
    options.archive =
        archiveOfText(settings.readValue(SettingsFile::kUI, kPdfAKey)).value_or(PdfArchive::None);
    return options;
}

void writeOcrOptions(const SettingsFile& settings, const OcrOptions& options) {
    settings.writeValue(SettingsFile::kUI, kOcrLanguageKey, options.ocrLanguages);
    settings.writeValue(SettingsFile::kUI, kPdfAKey, archiveText(options.archive));
}

std::vector<std::string> installedOcrLanguages(const std::string& dataPath) {
    std::vector<std::string> languages;
    std::error_code error;
    // A folder that cannot be opened gives an empty list; an error midway ends the loop and keeps
    // the names found so far.
    for (std::filesystem::directory_iterator entry(dataPath, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::filesystem::path& path = entry->path();
        if (path.extension() == ".traineddata" && path.stem() != "osd") {
            languages.push_back(path.stem().string());
        }
    }
    // Directory order is unspecified; sorting keeps the menu's order stable.
    std::sort(languages.begin(), languages.end());
    return languages;
}

} // namespace quillet
