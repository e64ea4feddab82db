#pragma once

#include "cleanup/CleanupOptions.h"
#include "ocr/OcrStep.h"
#include "platform/Environment.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// A scan profile: a named set of the scan's choices, shared by the window's profile list and
// quillet-scan --profile. One INI file each, $XDG_CONFIG_HOME/VmQuillet/profiles/NAME.ini,
// section "[Profile]":
//
//   Driver=Velmora VS-1000 Virtual   the source's product name (letter case ignored)
//   Format=MPDF                      BMP, JPEG, GIF, PDF, MPDF, TIFF or MTIFF
//   Output=/home/me/Scans/Invoice    FOLDER/PREFIX
//   Ocr=eng+deu                      tesseract languages of the text layer
//   PdfA=2b                          1b or 2b
//   SkipBlank=1, Deskew=1, AutoRotate=1   the clean-up switches, 1 on, 0 off
//
// Every key may be left out: the scan then keeps its own choice for it.
struct ScanProfile {
    static constexpr std::string_view kSection = "Profile";

    std::string name;
    std::optional<std::string> driver;
    std::optional<std::string> format; // one of kFormatListTexts
    std::optional<std::string> output;
    std::optional<std::string> ocrLanguages;
    std::optional<PdfArchive> archive;
    std::optional<bool> skipBlank;
    std::optional<bool> deskew;
    std::optional<bool> autoRotate;

    // `options` with the switches the profile sets.
    CleanupOptions cleanupOver(CleanupOptions options) const;
    // `options` with the text layer's languages and the archival level the profile sets.
    OcrOptions ocrOver(OcrOptions options) const;
};

// The folder of the profiles.
std::string profileFolder(const Environment& environment);

// Whether `name` can name a profile: a file name, never a path (no '/', not "." or "..", no
// part ".."), not empty, without control characters.
bool isProfileName(std::string_view name);

// The names of the profiles in the folder (NAME of every NAME.ini), sorted.
std::vector<std::string> profileNames(const Environment& environment);

// A profile read, or why it cannot be used (`error`, a sentence without its end stop).
struct ProfileReading {
    std::optional<ScanProfile> profile;
    std::string error;
};
ProfileReading readProfile(const Environment& environment, std::string_view name);

// The entry of `installed` that the driver name `name` names, letter case ignored; empty when
// none does.
std::string installedDriverNamed(std::string_view name, const std::vector<std::string>& installed);

// Why the profile's driver cannot be scanned from: empty when it names none or one of
// `installed` (letter case ignored).
std::string missingDriver(const ScanProfile& profile, const std::vector<std::string>& installed);

} // namespace quillet
