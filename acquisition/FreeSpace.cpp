#include "acquisition/FreeSpace.h"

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
        if ((errno != ENOENT && errno != ENOTDIR) || place.size() == 1) {
            return 0;
        }
        // The path starts with '/', so there is always a parent, "/" the last one.
        const std::size_t slash = place.rfind('/');
        place.resize(slash == 0 ? 1 : slash);
    }
    // f_bfree * f_frsize >> 20, without overflowing on very large file systems.
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    const std::uint64_t blocks = figures.f_bfree;
    const std::uint64_t blockSize = figures.f_frsize;
    return blocks / kMiB * blockSize + blocks % kMiB * blockSize / kMiB;
}

} // namespace quillet
