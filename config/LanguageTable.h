#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// The keys of the 36 user texts, "IDC_001" to "IDC_036", in key order.
enum class TextId : int {
    IDC_001 = 1,
    IDC_002,
    IDC_003,
    IDC_004,
    IDC_005,
    IDC_006,
    IDC_007,
    IDC_008,
    IDC_009,
    IDC_010,
    IDC_011,
    IDC_012,
    IDC_013,
    IDC_014,
    IDC_015,
    IDC_016,
    IDC_017,
    IDC_018,
    IDC_019,
    IDC_020,
    IDC_021,
    IDC_022,
    IDC_023,
    IDC_024,
    IDC_025,
    IDC_026,
    IDC_027,
    IDC_028,
    IDC_029,
    IDC_030,
    IDC_031,
    IDC_032,
    IDC_033,
    IDC_034,
    IDC_035,
    IDC_036,
};

// Every translatable user text: menu captions, tooltips, dialog captions, About box texts and
// error messages. Constructed with all entries empty, filled once by load() at start-up and
// read-only afterwards, so any thread may read it once it is loaded.
class LanguageTable {
public:
    static constexpr int kEntryCount = 36;
    static constexpr std::string_view kFileName = "VmQuillet_lng.ini";
    static constexpr std::string_view kSection = "Language";

    // Reads all 36 keys, in key order, from section "Language" of the file at `path`. An entry
    // whose key (or whose whole file) is missing gets its English default; a key present with
    // an empty value gives an empty text. Never fails.
    void load(const std::string& path);

    // The entry's text (empty before load()).
    const std::string& text(TextId id) const;
    // The entry named "IDC_0nn" (letter case ignored); nullopt for any other name.
    std::optional<std::string> text(std::string_view key) const;

    static std::string key(TextId id);              // "IDC_007"
    static std::string_view defaultText(TextId id); // the built-in English text
    static std::optional<TextId> idOf(std::string_view key);

private:
    std::array<std::string, kEntryCount> entries_{};
};

// "<program folder>/VmQuillet_lng.ini": where the texts are read from.
std::string languageFilePath(const std::string& programFolder);

} // namespace quillet
