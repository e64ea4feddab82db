#pragma once

#include <cstdint>
#include <string>

namespace quillet::test {

// A small file system of a test's own, mounted on a fresh folder for as long as the object
// lives: tmpfs of a given size, or an ext4 image (mkfs.ext4, loop-mounted) with a share of its
// blocks kept for root. Mounting needs root; ready() is false otherwise, and why() says what
// was missing, for GTEST_SKIP.
class ScratchDisk {
public:
    static ScratchDisk tmpfs(std::uint64_t megabytes);
    static ScratchDisk ext4(std::uint64_t megabytes, int reservedPercent);

    ScratchDisk(ScratchDisk&& other) noexcept;
    ScratchDisk& operator=(ScratchDisk&&) = delete;
    ~ScratchDisk();

    bool ready() const { return !mountPoint_.empty(); }
    const std::string& why() const { return why_; }
    // The mounted folder (empty when not ready).
    const std::string& path() const { return mountPoint_; }

private:
    ScratchDisk() = default;
    std::string holder_;     // temporary folder holding the mount point and the image
    std::string mountPoint_; // holder_/disk while mounted
    std::string why_;
};

} // namespace quillet::test
