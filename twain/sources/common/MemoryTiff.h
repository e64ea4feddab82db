#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillet::sources {

// A TIFF file in memory behind libtiff's client I/O: the bytes grow as libtiff writes them, and
// a write that cannot get the memory fails instead of throwing through libtiff.
struct MemoryTiff {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
    std::string error; // libtiff's first error message, with its module
};

// Opens `file` for libtiff in `mode` ("w", "r"); its errors go to file.error, its warnings
// nowhere. Null when libtiff refuses.
TIFF* openMemoryTiff(MemoryTiff& file, const char* mode);

} // namespace quillet::sources
