#pragma once

#include "twain/sources/virtual/FaultSchedule.h"
#include "twain/sources/virtual/PageImage.h"

#include <cstdint>
#include <string>

namespace quillet::virtualscanner {

enum class PagePattern { Text, Photo, Blank };
enum class PageCompression : std::uint16_t { None = 0, Group4 = 5, Jpeg = 6 }; // TWCP_ values

// The virtual scanner's configuration: the INI file beside the data source with the same base
// name (see configurationPathFor). Every key has a default, so a missing or unreadable file
// gives the stock "Velmora VS-1000 Virtual" with three text pages in its feeder. Numbers out of
// their range are brought into it; words that are not understood leave the default. The keys
// are listed in twain/sources/virtual/README.md.
struct ScannerSettings {
    // [Identity]
    std::string manufacturer = "Velmora";
    std::string productFamily = "VS Document Scanners";
    std::string productName = "Velmora VS-1000 Virtual";
    std::string version = "1.0"; // Version.Info; "major.minor" also fills MajorNum and MinorNum

    // [Scan]
    std::uint32_t pages = 3; // sheets loaded into the feeder at each open
    bool pagesGiven = false; // the file names Pages (with Images it then caps the file count)
    PixelKind pixelKind = PixelKind::Bw;
    PageCompression compression = PageCompression::None;
    std::uint32_t resolution = 300; // dpi, 50..1200
    std::uint32_t width = 0;        // pixels; 0 = A4 width at the resolution
    std::uint32_t height = 0;       // pixels; 0 = A4 height at the resolution
    PagePattern pattern = PagePattern::Text;
    std::string imagesFolder; // empty = synthesised pages; relative to the INI's folder
    std::uint32_t preferredBuffer = 65536; // bytes, 256..67108864
    std::uint32_t pagesPerMinute = 0;      // 0 = as fast as possible, at most 6000

    // [Faults]
    StripList cancelAt;
    StripList failAt;
    StripList stallAt;
    StripList emptyStripAt;
    StripList oversizedStripAt;
    StripList endsEarlyAt;
    PageList imageInfoFailsAt;
    PageList jamAt;
    PageList setupMemXferFailsAt;
    PageList fourBitInfoAt;
    PageList packBitsInfoAt;
    bool xferCountCheckStatus = false;
    bool compressionUnknown = false;

    // Reads `iniPath`; the defaults above for everything it does not hold.
    static ScannerSettings load(const std::string& iniPath);
};

// "foo.ini" beside "foo.ds": the path with its ".ds" ending replaced (".ini" appended when the
// name has no such ending). The path is taken as given: a symbolic link named foo.ds reads
// foo.ini beside the link, not beside its target.
std::string configurationPathFor(const std::string& dataSourcePath);

// Pixels of the A4 side of `millimetres` at `dpi`, rounded.
std::uint32_t a4Pixels(std::uint32_t millimetres, std::uint32_t dpi);

} // namespace quillet::virtualscanner
