#include "acquisition/TempTiffFile.h"

#include "platform/FileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

std::string tempFilePath(const std::string& outputFolder) {
    return outputFolder + "/~tmp.tif";
}

void writeTempFile(const std::string& path, const std::uint8_t* data, std::size_t length,
                   bool append) {
    if (!append) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return;
        }
        const int created =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (created < 0) {
            return;
        }
        ::close(created);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (::lseek(fd, 0, SEEK_END) >= 0 && length > 0 && data != nullptr) {
        writeFully(fd, std::string_view(reinterpret_cast<const char*>(data), length));
    }
    ::close(fd);
}

TempFileLock::~TempFileLock() {
    release();
}

bool TempFileLock::acquire(const std::string& path) {
    release();
    // Each round either holds the file at the path or finds that the path changed meanwhile
    // (another run removed or replaced its page); a path that keeps changing, or one where no
    // file can be made, gives up after a while instead of spinning for ever.
    constexpr int kRounds = 1000;
    for (int round = 0; round < kRounds; ++round) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            // A link, or something this user cannot open: whatever is there is removed, as
            // the file is made anew for every page.
            if (errno == EINTR) {
                continue;
            }
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                return false;
            }
            continue;
        }
        int locked = 0;
        while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat held {};
        struct stat atPath {};
        if (locked != 0 || ::fstat(fd, &held) != 0) {
            ::close(fd);
            return false;
        }
        if (::lstat(path.c_str(), &atPath) != 0 || atPath.st_dev != held.st_dev ||
            atPath.st_ino != held.st_ino) {
            ::close(fd); // the file held is no longer the one at the path
            continue;
        }
        if (!S_ISREG(held.st_mode) || held.st_nlink != 1) {
            // Not a file of this program's own: its name is dropped, the file is left alone.
            ::close(fd);
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                return false;
            }
            continue;
        }
        fd_ = fd;
        return true;
    }
    return false;
}

void TempFileLock::release() {
    if (fd_ >= 0) {
        ::close(fd_); // closing the only descriptor ends the flock
        fd_ = -1;
    }
}

} // namespace quillet
