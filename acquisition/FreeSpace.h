#pragma once

#include <cstdint>
#include <string>

namespace quillet {

// Free space of the file system that holds `folder`, in MiB: the blocks this user may write
// (the blocks kept for root are not counted), f_bavail * f_frsize >> 20. A relative folder is
// taken from the current directory, where its files will be written; a folder that does not
// exist yet is measured at its nearest existing ancestor. 0 when `folder` is empty or the file
// system cannot be asked.
std::uint64_t freeMegabytes(const std::string& folder);

// The free-space question the transfer asks before every page. The default answers with
// freeMegabytes(); tests derive from it to give any figure without filling a disk.
class FreeSpace {
public:
    // A page is refused while its output folder has less than this much room.
    static constexpr std::uint64_t kMegabytesPerPage = 300;

    virtual ~FreeSpace() = default;
    virtual std::uint64_t megabytesFree(const std::string& folder) const {
        return freeMegabytes(folder);
    }
    bool roomForPage(const std::string& folder) const {
        return megabytesFree(folder) >= kMegabytesPerPage;
    }
};

} // namespace quillet
