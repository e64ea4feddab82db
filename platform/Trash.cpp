#include "platform/Trash.h"

#include "platform/Environment.h"
#include "platform/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

namespace {

std::string reason(int error) {
    return std::strerror(error);
}

// The path as the info file's Path key holds it: every byte outside the unreserved characters
// and '/' percent-encoded.
std::string encodedPath(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || c == '/' || c == '-' || c == '_' ||
                           c == '.' || c == '~';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') {
        return path;
    }
    char here[4096];
    if (::getcwd(here, sizeof here) == nullptr) {
        return path;
    }
    return std::string(here) + "/" + path;
}

// The mount point of the file system holding `path`: the highest folder above it on the same
// device.
std::string topFolderOf(const std::string& path, dev_t device) {
    std::string top = folderOf(path);
    while (!top.empty()) {
        const std::string parent = folderOf(top);
        struct stat status {};
        if (::stat(parent.empty() ? "/" : parent.c_str(), &status) != 0 ||
            status.st_dev != device) {
            break;
        }
        top = parent;
    }
    return top.empty() ? "/" : top;
}

// NAME, NAME.2.EXT, NAME.3.EXT, ...
std::string candidateName(const std::string& name, int attempt) {
    if (attempt == 1) {
        return name;
    }
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension =
        dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    return stem + "." + std::to_string(attempt) + extension;
}

// Claims a name in `trash` by its info file and renames the file into files/. `pathInInfo` is
// what the Path key says (absolute, or relative to the top folder of a $topdir trash).
// Answers 0 or the errno of the failing rename; other failures give EIO with `error` set.
int trashInto(const std::string& trash, const std::string& path, const std::string& pathInInfo,
              TrashedFile& trashed, std::string& error) {
    if (!createFolders(trash + "/files", 0700) || !createFolders(trash + "/info", 0700)) {
        error = "cannot make the trash folder " + trash + ": " + reason(errno);
        return EIO;
    }
    const auto slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);

    char date[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string info =
        "[Trash Info]\nPath=" + encodedPath(pathInInfo) + "\nDeletionDate=" + date + "\n";

    for (int attempt = 1; attempt < 10000; ++attempt) {
        const std::string candidate = candidateName(name, attempt);
        const std::string infoPath = trash + "/info/" + candidate + ".trashinfo";
        const std::string filePath = trash + "/files/" + candidate;
        const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            error = "cannot write in the trash " + trash + ": " + reason(errno);
            return EIO;
        }
        const bool written = writeFully(fd, info);
        if (::close(fd) != 0 || !written) {
            ::unlink(infoPath.c_str());
            error = "cannot write in the trash " + trash + ": " + reason(errno);
            return EIO;
        }
        if (fileExists(filePath)) {
            ::unlink(infoPath.c_str()); // a stray file without its info: pass its name over
            continue;
        }
        if (::rename(path.c_str(), filePath.c_str()) != 0) {
            const int failure = errno;
            ::unlink(infoPath.c_str());
            error = "cannot move " + path + " to the trash: " + reason(failure);
            return failure;
        }
        trashed.trashedPath = filePath;
        trashed.infoPath = infoPath;
        return 0;
    }
    error = "the trash " + trash + " has no free name for " + name;
    return EIO;
}

} // namespace

bool moveToTrash(const Environment& environment, const std::string& path, TrashedFile& trashed,
                 std::string& error) {
    const std::string original = absolutePath(path);
    struct stat status {};
    if (::lstat(original.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = original + " is not a file";
        return false;
    }
    trashed = TrashedFile{original, {}, {}};
    const int home = trashInto(environment.dataHome + "/Trash", original, original, trashed, error);
    if (home != EXDEV) {
        return home == 0;
    }
    // Another file system: the trash of its own top folder, which names files relative to it.
    const std::string top = topFolderOf(original, status.st_dev);
    const std::string relative = top == "/" ? original.substr(1) : original.substr(top.size() + 1);
    error.clear();
    return trashInto((top == "/" ? std::string() : top) + "/.Trash-" + std::to_string(::getuid()),
                     original, relative, trashed, error) == 0;
}

bool restoreFromTrash(const TrashedFile& trashed, std::string& error) {
    // The original name is taken only while it is free.
    int moved = ::renameat2(AT_FDCWD, trashed.trashedPath.c_str(), AT_FDCWD,
                            trashed.originalPath.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
        // A file system without that flag: a hard link is as careful.
        moved = ::link(trashed.trashedPath.c_str(), trashed.originalPath.c_str());
        if (moved == 0) {
            ::unlink(trashed.trashedPath.c_str());
        }
    }
    if (moved != 0) {
        error = "cannot put " + trashed.originalPath + " back: " + reason(errno);
        return false;
    }
    ::unlink(trashed.infoPath.c_str());
    return true;
}

} // namespace quillet
