#pragma once

#include <string>
#include <string_view>

namespace quillet {

// Small file-system queries. None of them throws; a failing system call answers false.

bool fileExists(const std::string& path);    // anything at that path (file, folder, ...)
bool isRegularFile(const std::string& path); // a regular file, symlinks followed
bool isDirectory(const std::string& path);   // a folder, symlinks followed
bool isWritable(const std::string& path);    // the process may write it (access(2))

// Creates `path` and every missing parent with `mode` (less the umask). True when the folder
// exists afterwards.
bool createFolders(const std::string& path, unsigned mode = 0755);

// Writes all of `data` to `fd`, going on after interrupted or short writes. False on the
// first failing write.
bool writeFully(int fd, std::string_view data);

// Takes the name `path` for a file of this process: creates it empty, only if nothing is there
// (O_EXCL, no link followed). Two processes claiming one name at once: exactly one gets it.
// False when the name cannot be had; errno then says why: EEXIST only when something is at
// `path` already, anything else (ENAMETOOLONG, EACCES, ENOENT, EROFS, ...) when no file can
// be made there at all.
bool claimFileName(const std::string& path);

// What a file whose name cannot be claimed in `folder` for any reason but a taken name is
// reported with: "no file can be created in FOLDER: REASON", the reason in strerror's words.
std::string claimFailure(const std::string& folder, int error);

// The part of `path` before its last '/', or "" when it has none. "/x" gives "".
std::string folderOf(const std::string& path);

// The folder of the file that `path` names once every symbolic link on the way is resolved, so
// that a link elsewhere gives the folder of the real file. When it cannot be resolved (the file
// is gone), the folder of `path` as given.
std::string realFolderOf(const std::string& path);

} // namespace quillet
