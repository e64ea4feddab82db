#include "acquisition/FreeSpace.h"

#include "platform/FileSystem.h"

#include <cerrno>
#include <sys/statvfs.h>

namespace quillet {

std::uint64_t freeMegabytes(const std::string& folder) {
    if (folder.empty() || folder.front() != '/') {
        return 0;
    }
    std::string place = folder;
    struct statvfs figures {};
    while (::statvfs(place.c_str(), &figures) != 0) {
        // Only a missing part of the path moves the question up; any other failure is final.
        if ((errno != ENOENT && errno != ENOTDIR) || place == "/") {
            return 0;
        }
        place = folderOf(place);
        if (place.empty()) {
            place = "/";
        }
    }
    // f_bfree * f_frsize >> 20, without overflowing on very large file systems.
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    const std::uint64_t blocks = figures.f_bfree;
    const std::uint64_t blockSize = figures.f_frsize;
    return blocks / kMiB * blockSize + blocks % kMiB * blockSize / kMiB;
}

} // namespace quillet
