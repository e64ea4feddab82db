/*
 * Wraps POSIX file calls so that a failure comes back as false instead of an exception.
 * createFolders() climbs through folderOf() to the nearest existing folder and makes the missing
 * ones on the way back.
 */
#include "platform/FileSystem.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

bool fileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isWritable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), W_OK) == 0;
}

bool createFolders(const std::string& path, unsigned mode) {
    if (path.empty()) {
        return false;
    }
    if (isDirectory(path)) {
        return true;
    }
    const std::string parent = folderOf(path);
    // An empty parent ends the climb: "/x" and "x" both give "" here.
    if (!parent.empty() && !createFolders(parent, mode)) {
        return false;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
        return true;
    }
    // Another process may have made the folder since the check above. A trailing slash also ends
    // here: for "a/b/" the parent "a/b" is made first, and mkdir then reports EEXIST.
    return errno == EEXIST && isDirectory(path);
}

bool writeFully(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes counts as a failure too; retrying it could loop forever.
        if (put <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

bool claimFileName(const std::string& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    0644);
    } while (fd < 0 && errno == EINTR);
    // Nothing runs between the failed open and this return, so errno still holds its reason for
    // the caller.
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

std::string claimFailure(const std::string& folder, int error) {
    return "no file can be created in " + folder + ": " + std::strerror(error);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string realFolderOf(const std::string& path) {
    // With a null buffer realpath allocates the result by malloc, so free has to release it; a
    // null result selects the path as given.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                               &std::free);
    return folderOf(resolved ? std::string(resolved.get()) : path);
}

} // namespace quillet
