/*
 * Both queries fetch their setting as text through readValue, which yields an empty string if the
 * key does not open.
 */
#include "pipeline/TiffOptions.h"

#include "pipeline/CRegistryKey.h"
#include "platform/AsciiText.h"
#include "platform/DecimalText.h"

#include <string>

namespace quillet {

std::string TiffOptions::readValue(std::string_view name) const {
    CRegistryKey key(environment);
    std::string text;
    if (key.Open("SOFTWARE\\Pexorind\\TWAIN")) {
        key.ReadText(name, text);
    }
    key.Close();
    return text;
}

bool TiffOptions::IsTiffModeUncompressed() const {
    return decimalValue(readValue("VMQT_TIFF_MODE")) == 1;
}

bool TiffOptions::IsScannerListed(std::string_view scannerName) const {
    const std::string list = lowerAscii(readValue("VMQT_TIFF_FILTER_SCANNER"));
    const std::string name = lowerAscii(std::string(scannerName));
    // An empty name would match without advancing `at`, so the loop below could run forever.
    if (list.empty() || name.empty()) {
        return false;
    }
    // With list "ab1,ab" and name "ab", the match at 0 is rejected for the '1' behind it;
    // searching from 2 finds 4, which ends the list.
    for (std::size_t at = list.find(name); at != std::string::npos;) {
        const std::size_t end = at + name.size();
        if (end == list.size() || list[end] == ',' || list[end] == ' ') {
            return true;
        }
        at = list.find(name, end);
    }
    return false;
}

} // namespace quillet
