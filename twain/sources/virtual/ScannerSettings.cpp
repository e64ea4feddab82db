/*
 * Builds the scanner's settings from an INI file, starting from the defaults in ScannerSettings
 * and replacing those the file gives usable values for. Numbers go through clampedNumber, which
 * forces them into range, and words are lowercased and compared with the known spellings, so an
 * unknown word leaves the default in place. The fault keys are parsed into lists of strips or
 * pages, or read as on/off switches. The INI path itself comes from configurationPathFor, and
 * load() also uses that path to resolve a relative images folder.
 */
#include "twain/sources/virtual/ScannerSettings.h"

#include "platform/AsciiText.h"
#include "platform/DecimalText.h"
#include "platform/FileSystem.h"
#include "platform/ProfileFile.h"

#include <algorithm>
#include <optional>

namespace quillet::virtualscanner {

namespace {

// A missing or empty key gives the fallback exactly as passed, without clamping it. The comparison
// is made in long long before narrowing, so a huge number ends at the upper limit instead of
// wrapping. With limits 50 and 1200, 20 becomes 50 and 5000 becomes 1200.
std::uint32_t clampedNumber(const ProfileFile& file, std::string_view section, std::string_view key,
                            std::uint32_t fallback, std::uint32_t low, std::uint32_t high) {
    const auto text = file.read(section, key);
    if (!text || text->empty()) {
        return fallback;
    }
    const long long value = decimalValue(*text);
    return static_cast<std::uint32_t>(std::clamp<long long>(value, low, high));
}

// Four spellings in any letter case mean on; any other text, and a key that is absent, means off.
bool switchedOn(const ProfileFile& file, std::string_view key) {
    const std::string text = lowerAscii(file.readText("Faults", key));
    return text == "1" || text == "yes" || text == "true" || text == "on";
}

} // namespace

// The size test is strict, so a path that is just ".ds" keeps its name and becomes ".ds.ini". The
// ending matches in any letter case: "scan.DS" gives "scan.ini".
std::string configurationPathFor(const std::string& dataSourcePath) {
    constexpr std::string_view suffix = ".ds";
    if (dataSourcePath.size() > suffix.size() &&
        equalNoCase(std::string_view(dataSourcePath).substr(dataSourcePath.size() - suffix.size()),
                    suffix)) {
        return dataSourcePath.substr(0, dataSourcePath.size() - suffix.size()) + ".ini";
    }
    return dataSourcePath + ".ini";
}

// An inch is 254 tenths of a millimetre, and adding 127, half of that, rounds to the nearest
// pixel. For 210 mm at 300 dpi: (630000 + 127) / 254 = 2480. The 64-bit product keeps large inputs
// from overflowing.
std::uint32_t a4Pixels(std::uint32_t millimetres, std::uint32_t dpi) {
    return static_cast<std::uint32_t>((std::uint64_t{millimetres} * dpi * 10 + 127) / 254);
}

ScannerSettings ScannerSettings::load(const std::string& iniPath) {
    ScannerSettings s;
    const ProfileFile file(iniPath);

    s.manufacturer = file.readText("Identity", "Manufacturer", s.manufacturer);
    s.productFamily = file.readText("Identity", "ProductFamily", s.productFamily);
    s.productName = file.readText("Identity", "ProductName", s.productName);
    s.version = file.readText("Identity", "Version", s.version);

    // Recorded apart from the number, because the default count and the same count written in the
    // file mean different things once an images folder is set.
    s.pagesGiven = file.read("Scan", "Pages").has_value();
    s.pages = clampedNumber(file, "Scan", "Pages", s.pages, 0, 65535);

    const std::string pixelType = lowerAscii(file.readText("Scan", "PixelType"));
    if (pixelType == "bw") {
        s.pixelKind = PixelKind::Bw;
    } else if (pixelType == "gray" || pixelType == "grey") {
        s.pixelKind = PixelKind::Gray;
    } else if (pixelType == "rgb") {
        s.pixelKind = PixelKind::Rgb;
    }

    const std::string compression = lowerAscii(file.readText("Scan", "Compression"));
    if (compression == "none") {
        s.compression = PageCompression::None;
    } else if (compression == "group4") {
        s.compression = PageCompression::Group4;
    } else if (compression == "jpeg") {
        s.compression = PageCompression::Jpeg;
    }

    s.resolution = clampedNumber(file, "Scan", "Resolution", s.resolution, 50, 1200);
    s.width = clampedNumber(file, "Scan", "Width", 0, 0, kMaxPageSide);
    s.height = clampedNumber(file, "Scan", "Height", 0, 0, kMaxPageSide);

    const std::string pattern = lowerAscii(file.readText("Scan", "Pattern"));
    if (pattern == "text") {
        s.pattern = PagePattern::Text;
    } else if (pattern == "photo") {
        s.pattern = PagePattern::Photo;
    } else if (pattern == "blank") {
        s.pattern = PagePattern::Blank;
    }

    s.imagesFolder = file.readText("Scan", "Images");
    // A relative folder is taken from the INI's folder, not from the process's working directory:
    // "pages" beside "/opt/a/scan.ini" becomes "/opt/a/pages". When the base is empty, a relative
    // INI path gets "." so that the result stays relative, while an INI in the root directory
    // gives "/pages".
    if (!s.imagesFolder.empty() && s.imagesFolder.front() != '/') {
        const std::string base = folderOf(iniPath);
        const bool rooted = !iniPath.empty() && iniPath.front() == '/';
        s.imagesFolder = (base.empty() && !rooted ? std::string(".") : base) + "/" + s.imagesFolder;
    }

    s.preferredBuffer =
        clampedNumber(file, "Scan", "PreferredBuffer", s.preferredBuffer, 256, 64u << 20);
    s.pagesPerMinute = clampedNumber(file, "Scan", "PagesPerMinute", 0, 0, 6000);

    s.cancelAt = StripList::parse(file.readText("Faults", "CancelAt"));
    s.failAt = StripList::parse(file.readText("Faults", "FailAt"));
    s.stallAt = StripList::parse(file.readText("Faults", "StallAt"));
    s.emptyStripAt = StripList::parse(file.readText("Faults", "EmptyStripAt"));
    s.oversizedStripAt = StripList::parse(file.readText("Faults", "OversizedStripAt"));
    s.endsEarlyAt = StripList::parse(file.readText("Faults", "EndsEarlyAt"));
    s.imageInfoFailsAt = PageList::parse(file.readText("Faults", "ImageInfoFailsAt"));
    s.jamAt = PageList::parse(file.readText("Faults", "JamAt"));
    s.setupMemXferFailsAt = PageList::parse(file.readText("Faults", "SetupMemXferFailsAt"));
    s.fourBitInfoAt = PageList::parse(file.readText("Faults", "FourBitInfoAt"));
    s.packBitsInfoAt = PageList::parse(file.readText("Faults", "PackBitsInfoAt"));
    s.xferCountCheckStatus = switchedOn(file, "XferCountCheckStatus");
    s.compressionUnknown = switchedOn(file, "CompressionUnknown");
    return s;
}

} // namespace quillet::virtualscanner
