/*
 * Finds the running program's path by resolving /proc/self/exe or, when that fails, from the
 * link's own text, and cuts such a path down to its folder.
 */
#include "platform/ProgramFolder.h"

#include "platform/FileSystem.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <unistd.h>

namespace quillet {

std::string executablePath() {
    if (std::unique_ptr<char, decltype(&std::free)> resolved(::realpath("/proc/self/exe", nullptr),
                                                             &std::free);
        resolved) {
        return resolved.get();
    }
    // The file was replaced or deleted while running: the link still names where it was.
    char link[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", link, sizeof link - 1);
    if (length <= 0) {
        return {};
    }
    std::string path(link, static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    // The kernel adds this mark for an unlinked file: "/opt/q (deleted)" becomes "/opt/q".
    if (path.size() > deleted.size() && path.ends_with(deleted)) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

std::string programFolderOf(const std::string& executablePath) {
    return folderOf(executablePath);
}

} // namespace quillet
