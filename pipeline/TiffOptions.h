#pragma once

#include "platform/Environment.h"

#include <string_view>

namespace quillet {

// The scanner driver's wishes for TIFF output, read from its settings (CRegistryKey, key
// "SOFTWARE\Pexorind\TWAIN") every time they are asked, so a change counts from the next page.
// Missing or unreadable settings ask for nothing.
class TiffOptions {
public:
    explicit TiffOptions(const Environment& env) : environment(env) {}

    // "VMQT_TIFF_MODE": true when its text reads as the decimal integer 1 (leading blanks and
    // a sign allowed, reading stops at the first non-digit): every TIFF page uncompressed.
    bool IsTiffModeUncompressed() const;

    // "VMQT_TIFF_FILTER_SCANNER": a list of model names separated by commas and/or spaces.
    // True when `scannerName` (ASCII case ignored) occurs in it followed by the end of the list,
    // a comma or a space. Only the character after an occurrence counts, so a name that ends
    // a longer entry is listed too; after a rejected occurrence the search goes on behind it.
    // An empty name or list lists nothing.
    bool IsScannerListed(std::string_view scannerName) const;

    // Either of the above: the TIFF page is written without compression.
    bool forcesUncompressed(std::string_view scannerName) const {
        return IsTiffModeUncompressed() || IsScannerListed(scannerName);
    }

private:
    std::string readValue(std::string_view name) const;

    Environment environment;
};

} // namespace quillet
