#include "cleanup/MappedPageTurn.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillet {

ScratchMap::~ScratchMap() {
    if (data_ != nullptr) {
        ::munmap(data_, size_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool ScratchMap::make(const std::string& folder, std::size_t bytes) {
    if (bytes == 0 || fd_ >= 0) {
        return false;
    }
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = folder + "/~turn.XXXXXX";
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ >= 0) {
            ::unlink(name.c_str());
        }
    }
    if (fd_ < 0 || ::posix_fallocate(fd_, 0, static_cast<off_t>(bytes)) != 0) {
        return false;
    }
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    data_ = static_cast<std::uint8_t*>(mapped);
    size_ = bytes;
    return true;
}

void turnRowsByQuarters(const std::uint8_t* in, std::size_t inStride, std::int32_t width,
                        std::int32_t height, int channels, int quarterTurns, std::uint8_t* out,
                        std::size_t outStride) {
    constexpr std::int32_t kTile = 64;
    const auto c = static_cast<std::size_t>(channels);
    for (std::int32_t top = 0; top < height; top += kTile) {
        const std::int32_t bottom = std::min(height, top + kTile);
        for (std::int32_t left = 0; left < width; left += kTile) {
            const std::int32_t right = std::min(width, left + kTile);
            for (std::int32_t y = top; y < bottom; ++y) {
                const std::uint8_t* row = in + inStride * static_cast<std::size_t>(y);
                for (std::int32_t x = left; x < right; ++x) {
                    const std::int32_t tx = quarterTurns == 1   ? height - 1 - y
                                            : quarterTurns == 2 ? width - 1 - x
                                                                : y;
                    const std::int32_t ty = quarterTurns == 1   ? x
                                            : quarterTurns == 2 ? height - 1 - y
                                                                : width - 1 - x;
                    std::memcpy(out + outStride * static_cast<std::size_t>(ty) +
                                    c * static_cast<std::size_t>(tx),
                                row + c * static_cast<std::size_t>(x), c);
                }
            }
        }
    }
}

namespace {

// Writes `data` at the start of the file open as `fd`; answers how many of its bytes were
// written, all of them unless a write failed.
std::size_t writeFromStart(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace

bool rewriteFileInPlace(const std::string& path, std::span<const std::uint8_t> bytes,
                        std::span<const std::uint8_t> original) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 ||
        static_cast<std::uint64_t>(status.st_size) != original.size()) {
        ::close(fd);
        return false;
    }
    std::size_t written = 0;
    bool whole = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes.size())) == 0;
    if (whole) {
        written = writeFromStart(fd, bytes);
        whole = written == bytes.size() && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
    }
    if (!whole) {
        // Only what was written has changed (a reservation that failed midway may have made
        // the file longer, never different within its length). Those bytes go back where the
        // failed write left off.
        const std::size_t changed = std::min(written, original.size());
        if (writeFromStart(fd, original.first(changed)) != changed ||
            ::ftruncate(fd, static_cast<off_t>(original.size())) != 0) {
            // A disk that fails these writes too leaves the file as it is: nothing here could
            // mend it.
        }
    }
    ::close(fd);
    return whole;
}

} // namespace quillet
