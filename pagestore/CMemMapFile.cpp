/*
 * Maps an existing file into memory and pairs the view with an flock on a separate lock file.
 * open() sets the access mode, size and mapping name, then mapFile() builds the view and
 * openMutex() derives the lock file from the name. lock() hands out the view, for a writable
 * object only once takeMutex() has the flock; unlock() drops it. Failures inside open() after its
 * first step go through close(), which is also the destructor's work, so a failed object is back
 * at its start values.
 */
#include "pagestore/CMemMapFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quillet {

std::string lockFolder(const Environment& env, const std::string& privateRoot) {
    // A relative path would name different folders in processes with different working
    // directories, and their locks would not meet.
    if (!env.runtimeDir.empty() && env.runtimeDir.front() == '/') {
        return env.runtimeDir;
    }
    const uid_t uid = ::getuid();
    const std::string folder = privateRoot + "/quillet-" + std::to_string(uid);
    // EEXIST is the usual case after the first run; whether the existing folder is acceptable is
    // settled by the checks on the descriptor below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    // Opened without following links, so the checks and the mode change apply to what is
    // there, not to what a link points at.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    struct stat status {};
    bool usable = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == uid;
    // Any group or other permission bit counts: 0755 & 077 is 055, so the mode is cut to 0700.
    if (usable && (status.st_mode & 077) != 0) {
        usable = ::fchmod(fd, 0700) == 0;
    }
    ::close(fd);
    return usable ? folder : std::string();
}

CMemMapFile::CMemMapFile(const Environment& env, std::string privateFolderRoot)
    : environment(env), privateRoot(std::move(privateFolderRoot)) {}

CMemMapFile::CMemMapFile() : CMemMapFile(Environment::fromProcess()) {}

CMemMapFile::~CMemMapFile() {
    close();
}

int CMemMapFile::open(const std::string& path, int readOnlyAccess, int /*shareMode*/,
                      int withTerminator, int named) {
    // Must come before the two assignments below, since close() resets both flags.
    close();
    readOnly = readOnlyAccess ? 1 : 0;
    addTerminator = withTerminator ? 1 : 0;

    fileHandle = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fileHandle < 0) {
        close();
        return 0;
    }
    struct stat status {};
    constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
    // fileSize has 32 bits: a file of 4 GiB + 5 bytes would be stored as 5.
    if (::fstat(fileHandle, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<std::uint64_t>(status.st_size) >= kFourGiB) {
        close();
        return 0;
    }
    fileSize = static_cast<std::uint32_t>(status.st_size);

    // Set before openMutex(), which builds the lock file's name from it: "/tmp/~tmp.tif" gives
    // "_TMP_~TMP.TIFMUTEX".
    if (named) {
        mappingName = path;
        for (char& c : mappingName) {
            c = c == '/' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        }
    }
    if (!mapFile()) {
        close();
        return 0;
    }
    if (addTerminator && !readOnly) {
        view[fileSize] = 0;
        view[fileSize + 1] = 0;
    }
    openMutex();
    return 1;
}

bool CMemMapFile::mapFile() {
    const int protection = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    if (!addTerminator) {
        if (fileSize == 0) {
            return false; // nothing to map, as with an empty file mapping
        }
        void* mapped = ::mmap(nullptr, fileSize, protection, MAP_SHARED, fileHandle, 0);
        if (mapped == MAP_FAILED) {
            return false;
        }
        view = static_cast<std::uint8_t*>(mapped);
        mappingLength = fileSize;
        return true;
    }
    // The terminator must not reach the file, and the bytes behind the file's last page are not
    // backed by it: reserve zero pages for file and terminator, then lay the file over them.
    const std::size_t length = std::size_t{fileSize} + 2;
    // With 4096-byte pages, a file of 8192 bytes reserves 8194: the file covers two pages and the
    // terminator lies in the anonymous third. For 5000 bytes the terminator falls in the tail of
    // the file's own second page, past its end.
    void* reserved =
        ::mmap(nullptr, length, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
        return false;
    }
    // MAP_FIXED replaces the reserved pages in place, so file and terminator stay contiguous and
    // one munmap of the whole length removes both.
    if (fileSize > 0 && ::mmap(reserved, fileSize, protection, MAP_SHARED | MAP_FIXED, fileHandle,
                               0) == MAP_FAILED) {
        ::munmap(reserved, length);
        return false;
    }
    view = static_cast<std::uint8_t*>(reserved);
    mappingLength = length;
    return true;
}

void CMemMapFile::openMutex() {
    const std::string folder = lockFolder(environment, privateRoot);
    if (folder.empty()) {
        return;
    }
    const std::string lockFile = folder + "/" + nameOfMutex();
    // Without O_EXCL, whoever comes first creates the file and later openers get the same one. On
    // failure the handle stays negative, which lock() checks.
    mutexHandle = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool CMemMapFile::takeMutex(std::uint32_t timeoutMs) {
    if (timeoutMs == kInfinite) {
        while (::flock(mutexHandle, LOCK_EX) != 0) {
            if (errno != EINTR) {
                return false;
            }
        }
        return true;
    }
    // flock has no time limit of its own: try, and try again until the time is up.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (::flock(mutexHandle, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        // The time is checked after the attempt, so a timeout of 0 still tries once.
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(
            std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(2)));
    }
}

// Holds do not nest: a repeated lock() on the same object succeeds again, and a single unlock()
// ends it.
std::uint8_t* CMemMapFile::lock(std::uint32_t timeoutMs) {
    if (!view) {
        return nullptr;
    }
    if (!readOnly && (mutexHandle < 0 || !takeMutex(timeoutMs))) {
        return nullptr;
    }
    locked = 1;
    return view;
}

int CMemMapFile::unlock() {
    if (!locked) {
        return 0;
    }
    locked = 0;
    if (mutexHandle >= 0) {
        ::flock(mutexHandle, LOCK_UN);
    }
    return 1;
}

void CMemMapFile::close() {
    unlock();
    if (view) {
        // Only fileSize bytes are flushed, while the unmapping takes mappingLength, terminator
        // included.
        if (!readOnly && fileSize > 0) {
            ::msync(view, fileSize, MS_SYNC);
        }
        ::munmap(view, mappingLength);
        view = nullptr;
        mappingLength = 0;
    }
    if (fileHandle >= 0) {
        ::close(fileHandle);
        fileHandle = -1;
    }
    if (mutexHandle >= 0) {
        ::close(mutexHandle);
        mutexHandle = -1;
    }
    // Reset last, because the flush above still depends on readOnly and fileSize.
    readOnly = 1;
    addTerminator = 0;
    mappingName.clear();
    fileSize = 0;
}

} // namespace quillet
