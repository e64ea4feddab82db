/*
 * Mounts a small tmpfs or ext4 file system for a test and takes it away again. Both factories
 * first require root, then make a holder folder, then mount on a folder inside it; mountPoint_ is
 * set last, so ready() turns true only after a successful mount. On failure why_ carries the
 * reason, and the destructor still removes the holder.
 */
#include "support/ScratchDisk.h"

#include "support/Command.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace quillet::test {

namespace {

std::string makeHolder() {
    // mkdtemp fills in the X's in place, so holder then names the folder it made; an empty answer
    // means failure.
    std::string holder = (std::filesystem::temp_directory_path() / "quillet-disk-XXXXXX").string();
    return ::mkdtemp(holder.data()) != nullptr ? holder : std::string();
}

} // namespace

ScratchDisk ScratchDisk::tmpfs(std::uint64_t megabytes) {
    ScratchDisk disk;
    if (::geteuid() != 0) {
        disk.why_ = "a tmpfs of the test's own can only be mounted as root";
        return disk;
    }
    disk.holder_ = makeHolder();
    const std::string point = disk.holder_ + "/disk";
    std::error_code error;
    std::filesystem::create_directory(point, error);
    const std::string options = "size=" + std::to_string(megabytes) + "m";
    if (disk.holder_.empty() || error ||
        ::mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        disk.why_ = "tmpfs cannot be mounted here";
        return disk;
    }
    disk.mountPoint_ = point;
    return disk;
}

ScratchDisk ScratchDisk::ext4(std::uint64_t megabytes, int reservedPercent) {
    ScratchDisk disk;
    if (::geteuid() != 0) {
        disk.why_ = "an ext4 image can only be loop-mounted as root";
        return disk;
    }
    disk.holder_ = makeHolder();
    const std::string image = disk.holder_ + "/disk.img";
    const std::string point = disk.holder_ + "/disk";
    std::error_code error;
    std::filesystem::create_directory(point, error);
    // -F lets mkfs.ext4 format a plain file instead of a block device.
    const CommandResult made = runCommand(
        "truncate -s " + std::to_string(megabytes) + "M '" + image + "' && mkfs.ext4 -q -F -m " +
        std::to_string(reservedPercent) + " '" + image + "' 2>&1");
    if (disk.holder_.empty() || error || made.status != 0) {
        disk.why_ = "mkfs.ext4 (e2fsprogs) cannot make an image: " + made.output;
        return disk;
    }
    const CommandResult mounted = runCommand("mount -o loop '" + image + "' '" + point + "' 2>&1");
    if (mounted.status != 0) {
        disk.why_ = "the ext4 image cannot be loop-mounted here: " + mounted.output;
        return disk;
    }
    disk.mountPoint_ = point;
    return disk;
}

// Empties both paths in the source explicitly: a moved-from string need not be empty, and its
// destructor would otherwise unmount and delete the disk that now lives here.
ScratchDisk::ScratchDisk(ScratchDisk&& other) noexcept
    : holder_(std::exchange(other.holder_, {})), mountPoint_(std::exchange(other.mountPoint_, {})),
      why_(std::move(other.why_)) {}

ScratchDisk::~ScratchDisk() {
    if (!mountPoint_.empty()) {
        // A lazy unmount never fails on a busy folder; a loop device goes with it.
        ::umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    // Only after the unmount, so the removal does not walk into the mounted files.
    if (!holder_.empty()) {
        std::error_code error;
        std::filesystem::remove_all(holder_, error);
    }
}

} // namespace quillet::test
