#pragma once

#include <cstdint>
#include <string>

namespace quillet {

// Free space of the file system that holds `folder`, in MiB: the free blocks counted for the
// whole file system (not only those open to this user), f_bfree * f_frsize >> 20. A folder
// that does not exist yet is measured at its nearest existing ancestor. 0 when `folder` is
// empty or relative (there is nothing to measure it on) or the file system cannot be asked.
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
