/*
 * Finds, reads and applies named scan profiles, each kept as one ini file in a folder under the
 * configuration home. readProfile checks the name, then the file, then the values, and returns
 * either a whole profile or an error text. Settings the file leaves out stay unset, and
 * cleanupOver and ocrOver let the caller's options stand for them. Whether the named driver is
 * installed is a separate question, answered by missingDriver.
 */
#include "job/ScanProfile.h"

#include "acquisition/FormatList.h"
#include "platform/AsciiText.h"
#include "platform/FileSystem.h"
#include "platform/ProfileFile.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace quillet {

namespace {

constexpr std::string_view kSuffix = ".ini";

// Puts the name into the path unchecked, so a name from outside must pass isProfileName first.
std::string profilePath(const Environment& environment, std::string_view name) {
    return profileFolder(environment) + "/" + std::string(name) + std::string(kSuffix);
}

} // namespace

// An unset field keeps the caller's value, while a stored false replaces it: SkipBlank=0 turns off
// a skipBlank that was on. Other clean-up options pass through unchanged.
CleanupOptions ScanProfile::cleanupOver(CleanupOptions options) const {
    options.skipBlank = skipBlank.value_or(options.skipBlank);
    options.deskew = deskew.value_or(options.deskew);
    options.autoRotate = autoRotate.value_or(options.autoRotate);
    return options;
}

OcrOptions ScanProfile::ocrOver(OcrOptions options) const {
    options.ocrLanguages = ocrLanguages.value_or(options.ocrLanguages);
    options.archive = archive.value_or(options.archive);
    return options;
}

std::string profileFolder(const Environment& environment) {
    return environment.configHome + "/VmQuillet/profiles";
}

// Keeps a profile inside its folder, as the name becomes part of a path. Two dots are refused
// anywhere, so "a..b" fails too.
bool isProfileName(std::string_view name) {
    if (name.empty() || name == "." || name.find("..") != std::string_view::npos) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and names
        // in UTF-8 would be refused as control characters.
        return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

std::vector<std::string> profileNames(const Environment& environment) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry :
         std::filesystem::directory_iterator(profileFolder(environment), error)) {
        const std::string file = entry.path().filename().string();
        // The size test drops a file called just ".ini", which would leave an empty name.
        if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix) ||
            !entry.is_regular_file(error)) {
            continue;
        }
        std::string name = file.substr(0, file.size() - kSuffix.size());
        if (isProfileName(name)) {
            names.push_back(std::move(name));
        }
    }
    // Directory order is unspecified; sorting by bytes makes the list stable, with capitals before
    // small letters.
    std::sort(names.begin(), names.end());
    return names;
}

ProfileReading readProfile(const Environment& environment, std::string_view name) {
    const std::string quoted = "the profile \"" + std::string(name) + "\"";
    if (!isProfileName(name)) {
        return {std::nullopt, quoted + " is not a profile name: a file name without '/' or '..'"};
    }
    const ProfileFile file(profilePath(environment, name));
    if (!isRegularFile(file.path())) {
        return {std::nullopt, quoted + " does not exist: no file " + file.path()};
    }
    ScanProfile profile;
    profile.name = std::string(name);
    // An empty value counts as a missing key, so "Ocr=" leaves the caller's languages in force.
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        std::optional<std::string> value = file.read(ScanProfile::kSection, key, 4096);
        if (value && value->empty()) {
            return std::nullopt;
        }
        return value;
    };
    std::string error;
    // Keeps the first fault only, so the order of the checks below decides which one the user
    // reads.
    const auto fault = [&](std::string_view key, const std::string& value, const char* wanted) {
        if (error.empty()) {
            error = quoted + " has " + std::string(key) + "=" + value + ", not " + wanted;
        }
    };
    profile.driver = text("Driver");
    profile.output = text("Output");
    profile.ocrLanguages = text("Ocr");
    // The value is stored before it is checked; a bad one does no harm, since the error return
    // below drops the whole profile.
    if ((profile.format = text("Format")) && !formatOfListText(*profile.format)) {
        fault("Format", *profile.format, "BMP, JPEG, GIF, PDF, MPDF, TIFF or MTIFF");
    }
    if (const std::optional<std::string> archive = text("PdfA")) {
        profile.archive = archiveOfText(*archive);
        if (!profile.archive) {
            fault("PdfA", *archive, "1b or 2b");
        }
    }
    // Pairs each key with the address of its field, so one check serves all three switches. Only
    // "1" and "0" are accepted; a word such as "yes" is a fault.
    for (const auto& [key, into] : {std::pair{"SkipBlank", &profile.skipBlank},
                                    {"Deskew", &profile.deskew},
                                    {"AutoRotate", &profile.autoRotate}}) {
        if (const std::optional<std::string> value = text(key)) {
            if (*value == "1" || *value == "0") {
                *into = *value == "1";
            } else {
                fault(key, *value, "1 or 0");
            }
        }
    }
    if (!error.empty()) {
        return {std::nullopt, error};
    }
    return {std::move(profile), {}};
}

// Ignores case but returns the installed spelling, the first match winning; an empty string means
// none.
std::string installedDriverNamed(std::string_view name, const std::vector<std::string>& installed) {
    const auto named =
        std::find_if(installed.begin(), installed.end(),
                     [&](const std::string& driver) { return equalNoCase(driver, name); });
    return named != installed.end() ? *named : std::string();
}

std::string missingDriver(const ScanProfile& profile, const std::vector<std::string>& installed) {
    if (!profile.driver || !installedDriverNamed(*profile.driver, installed).empty()) {
        return {};
    }
    return "the profile \"" + profile.name + "\" names the driver " + *profile.driver +
           ", which is not installed";
}

} // namespace quillet
