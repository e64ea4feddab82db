#include "pagestore/TempTiffFile.h"

#include "platform/FileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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
    // (another run removed or replaced its page). A round that waited for another run's hold
    // was that run's turn at the file and is not counted: a waiting run waits as long as the
    // others take. A path that keeps changing while nobody holds it, or one where no file can
    // be made, gives up after a while instead of spinning for ever.
    constexpr int kRounds = 1000;
    for (int round = 0; round < kRounds;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        const bool writable = fd >= 0;
        if (fd < 0 && (errno == EACCES || errno == EPERM)) {
            // A file this user cannot write, such as another user's page: its holder, if it
            // is still at work, is waited for below before the name is taken over.
            fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        }
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Only a link, or a file this user cannot even read, is removed unseen; any other
            // failure (no descriptors, no memory, no folder) leaves the name to its owner.
            if (errno != ELOOP && errno != EACCES && errno != EPERM) {
                return false;
            }
            ++round;
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                return false;
            }
            continue;
        }
        int locked = ::flock(fd, LOCK_EX | LOCK_NB);
        const bool waited = locked != 0 && errno == EWOULDBLOCK;
        if (waited) {
            while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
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
            if (!waited) {
                ++round;
            }
            continue;
        }
        if (!writable || !S_ISREG(held.st_mode) || held.st_nlink != 1) {
            // Not a file of this program's own: its name is dropped, the file is left alone.
            ::close(fd);
            ++round;
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                return false;
            }
            continue;
        }
        fd_ = fd;
        return true;
    }
    errno = EAGAIN; // the path kept changing under every round
    return false;
}

void TempFileLock::release() {
    if (fd_ >= 0) {
        ::close(fd_); // closing the only descriptor ends the flock
        fd_ = -1;
    }
}

bool TempFileLock::removeFile(const std::string& path) const {
    return removeIfStillAt(path, fd_);
}

TempFilePin::TempFilePin(std::string path)
    : path_(std::move(path)),
      fd_(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)) {}

TempFilePin::~TempFilePin() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool TempFilePin::remove() {
    return removeIfStillAt(path_, fd_);
}

bool removeIfStillAt(const std::string& path, int fd) {
    // Runs remove or replace the name only while they hold the file it names, and the caller
    // works for the run whose file `fd` is: a name seen here to be that file stays so until it
    // is removed here.
    struct stat file {};
    struct stat atPath {};
    if (fd < 0 || ::fstat(fd, &file) != 0 || ::lstat(path.c_str(), &atPath) != 0 ||
        atPath.st_dev != file.st_dev || atPath.st_ino != file.st_ino) {
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

} // namespace quillet
