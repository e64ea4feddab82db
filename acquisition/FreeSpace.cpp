#include "acquisition/FreeSpace.h"

#include <cerrno>
#include <sys/statvfs.h>
#include <unistd.h>

#include <vector>

namespace quillet {

std::uint64_t freeMegabytes(const std::string& folder) {
    if (folder.empty()) {
        return 0;
    }
    // A relative folder is written relative to the current directory, so it is measured there.
    std::string place = folder;
    if (place.front() != '/') {
        std::vector<char> current(4096);
        while (::getcwd(current.data(), current.size()) == nullptr) {
            if (errno != ERANGE) {
                return 0;
            }
            current.resize(current.size() * 2);
        }
        place = std::string(current.data()) + "/" + place;
    }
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
    // f_bavail * f_frsize >> 20 (what this user may write: the blocks kept for root are not
    // counted), without overflowing on very large file systems.
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    const std::uint64_t blocks = figures.f_bavail;
    const std::uint64_t blockSize = figures.f_frsize;
    return blocks / kMiB * blockSize + blocks % kMiB * blockSize / kMiB;
}

} // namespace quillet
