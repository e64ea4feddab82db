/*
 * Works out, in order of preference, which folders may hold data sources, then collects the
 * matching files below them. The order of the folders carries through to the order of the files,
 * so an earlier folder takes precedence over a later one. One set of file identities is handed
 * through the whole search, which is how a file reachable from two folders ends up listed once.
 */
#include "twain/manager/DataSourceFolders.h"

#include "platform/Environment.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace quillet {

namespace {

constexpr const char* systemFolder = "/usr/local/lib/twain";
constexpr int deepestFolder = 32;

// The length must exceed 3, so "a.ds" counts but a file named just ".ds" does not.
bool endsWithDs(const std::string& name) {
    return name.size() > 3 && name.compare(name.size() - 3, 3, ".ds") == 0;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    // readdir promises no order, so without the sort the first source found, which the manager
    // uses as its default, could change from one machine to another.
    std::sort(names.begin(), names.end());
    return names;
}

// A file as the system knows it: two paths that name one file (a symbolic or a hard link) have
// the same device and inode, and the loader would map them as one library.
using FileIdentity = std::pair<dev_t, ino_t>;

void walk(const std::string& folder, int depth, std::set<FileIdentity>& seen,
          std::vector<std::string>& found) {
    for (const std::string& name : namesIn(folder)) {
        const std::string path = folder + "/" + name;
        // lstat describes the link itself, so a link to a folder is not taken for a folder here;
        // it goes on to the file test below and fails as not regular.
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0) {
            continue;
        }
        if (S_ISDIR(link.st_mode)) {
            // A starting folder has depth 0, so files up to 32 folders below it are still found
            // and anything deeper is passed over.
            if (depth < deepestFolder) {
                walk(path, depth + 1, seen, found);
            }
            continue;
        }
        struct stat target {};
        // The insertion has to come last: a file first met under a name without ".ds" must not be
        // marked as seen, or a later link with the right name would be dropped.
        if (endsWithDs(name) && ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) &&
            seen.insert({target.st_dev, target.st_ino}).second) {
            found.push_back(path);
        }
    }
}

std::string withoutTrailingSlashes(std::string folder) {
    // Stopping at one character keeps the root folder "/" from becoming an empty string.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

} // namespace

std::vector<std::string> dataSourceFolders(const std::string& twainDsPath,
                                           const std::string& managerFolder) {
    std::vector<std::string> folders;
    auto add = [&folders](std::string folder) {
        folder = withoutTrailingSlashes(std::move(folder));
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(std::move(folder));
        }
    };
    for (const std::string& folder : splitPathList(twainDsPath)) {
        if (folder.front() == '/') {
            add(folder);
        }
    }
    if (!managerFolder.empty()) {
        add(managerFolder + "/twain");
        // A manager in a top-level folder has no folder beside its own worth searching.
        if (const std::string parent = folderOf(withoutTrailingSlashes(managerFolder));
            !parent.empty()) {
            add(parent + "/twain");
        }
    }
    add(systemFolder);
    return folders;
}

std::vector<std::string> findDataSourceFiles(const std::vector<std::string>& folders) {
    std::set<FileIdentity> seen;
    std::vector<std::string> found;
    for (const std::string& folder : folders) {
        walk(folder, 0, seen, found);
    }
    return found;
}

} // namespace quillet
