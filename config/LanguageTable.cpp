/*
 * Holds the user texts in an array filled from a profile file, with built-in English as the
 * fallback for each key. load() walks the numbers 1 to kEntryCount, turns each into its key name
 * and stores what the file or the default gives. Look-ups by id index the array directly, while
 * look-ups by name first go through idOf(), which validates the name.
 */
#include "config/LanguageTable.h"

#include "platform/AsciiText.h"
#include "platform/ProfileFile.h"

#include <cstdio>

namespace quillet {

namespace {

// Position decides which key a text belongs to: the first is IDC_001, the last IDC_036. A new text
// must go in at its number, with kEntryCount and TextId extended to match. An initialiser too few
// still compiles and leaves the last entry empty; one too many does not compile.
constexpr std::array<std::string_view, LanguageTable::kEntryCount> kDefaults = {
    "Driver Type:",      // IDC_001
    "Scanner Model:",    // IDC_002
    "File",              // IDC_003
    "View",              // IDC_004
    "About",             // IDC_005
    "Setup",             // IDC_006
    "Scan",              // IDC_007
    "Quit",              // IDC_008
    "Toolbar",           // IDC_009
    "Status Bar",        // IDC_010
    "About",             // IDC_011
    "Setup",             // IDC_012
    "Scan",              // IDC_013
    "File Format:",      // IDC_014
    "Save",              // IDC_015
    "OK",                // IDC_016
    "Cancel",            // IDC_017
    "Velmora Homepage",  // IDC_018
    "Fit Page",          // IDC_019
    "Actual Size(100%)", // IDC_020
    // IDC_021 to IDC_024: the legal lines of the About box.
    "Copyright (C) 2026 Velmora. All rights reserved.",
    "Velmora Quillet is protected by copyright law and international treaties.",
    "Unauthorized reproduction or distribution of this program, or any portion of it, is "
    "prohibited.",
    "Velmora and Quillet are trademarks of Velmora.",
    "version:",              // IDC_025
    "About",                 // IDC_026
    "Select Scanner Model",  // IDC_027
    "Duplex",                // IDC_028
    "Thumbnail",             // IDC_029
    "Insufficient memory.",  // IDC_030
    "Not enough disk space", // IDC_031
    "Reading error.",        // IDC_032
    "If you have chosen JPEG or G4 as your compression type, make sure the Save button has "
    "been selected.  Otherwise, the scan job can not be performed.", // IDC_033
    // IDC_034: the licensor of the PDF-creation technology.
    "The PDF creation technology in Velmora Quillet is licensed from Velmora.",
    "Please install Adode Reader...", // IDC_035
    "Do not show again.",             // IDC_036
};

// Ids count from 1 and arrays from 0, so IDC_007 is at index 6. Nothing is range-checked here: an
// id cast from a number outside 1 to kEntryCount would index past the arrays.
std::size_t indexOf(TextId id) {
    return static_cast<std::size_t>(static_cast<int>(id) - 1);
}

} // namespace

void LanguageTable::load(const std::string& path) {
    const ProfileFile file(path);
    // One look-up per key, each reading the file afresh, as the profile functions do.
    for (int n = 1; n <= kEntryCount; ++n) {
        const auto id = static_cast<TextId>(n);
        entries_[indexOf(id)] = file.readText(kSection, key(id), defaultText(id));
    }
}

const std::string& LanguageTable::text(TextId id) const {
    return entries_[indexOf(id)];
}

std::optional<std::string> LanguageTable::text(std::string_view key) const {
    const auto id = idOf(key);
    if (!id) {
        return std::nullopt;
    }
    // Returns a copy, unlike the overload by id, whose reference points into the table and sees a
    // later load().
    return text(*id);
}

std::string LanguageTable::key(TextId id) {
    char name[16];
    std::snprintf(name, sizeof name, "IDC_%03d", static_cast<int>(id));
    return name;
}

std::string_view LanguageTable::defaultText(TextId id) {
    return kDefaults[indexOf(id)];
}

std::optional<TextId> LanguageTable::idOf(std::string_view key) {
    // Exactly seven characters leaves three after the prefix, so the number below is at most 999
    // and cannot overflow.
    if (key.size() != 7) {
        return std::nullopt;
    }
    if (!equalNoCase(key.substr(0, 4), "IDC_")) {
        return std::nullopt;
    }
    int n = 0;
    for (char c : key.substr(4)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // For "idc_012" n goes 0, 1, 12, which is IDC_012.
        n = n * 10 + (c - '0');
    }
    // Turns down names that are well formed but have no entry, such as "IDC_000" and "IDC_037", so
    // the cast gives only ids that indexOf() can take.
    if (n < 1 || n > kEntryCount) {
        return std::nullopt;
    }
    return static_cast<TextId>(n);
}

std::string languageFilePath(const std::string& programFolder) {
    return programFolder + "/" + std::string(LanguageTable::kFileName);
}

} // namespace quillet
