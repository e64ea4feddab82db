// Fuzz target for the private-profile parser and editor. The input is the file's content; the
// look-ups and the write below must hold for any bytes:
//  - find() never reads past the content and never returns more than 255 bytes;
//  - a stored value reads back exactly, and what else the content holds still reads the same.

#include "platform/ProfileFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using quillet::ProfileFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"IDC_001", "IDC_Path", "mode"}) {
        const auto value = ProfileFile::find(content, "UI", key);
        if (value && value->size() > ProfileFile::kMaxValueLength) {
            std::abort();
        }
    }
    const auto before = ProfileFile::find(content, "Language", "IDC_007");
    const auto edited = ProfileFile::withValue(content, "UI", "IDC_Path", "/home/u/My Scan/Image");
    if (!edited) {
        std::abort(); // these names and this value can always be stored
    }
    if (ProfileFile::find(*edited, "UI", "IDC_Path") != "/home/u/My Scan/Image") {
        std::abort();
    }
    if (ProfileFile::find(*edited, "Language", "IDC_007") != before) {
        std::abort();
    }
    return 0;
}
