#pragma once

#include <string>

namespace quillet {

struct Environment;

// A file moved to the desktop trash, laid out as every freedesktop desktop keeps it:
// the file itself under the trash's files/ folder and its description (original path and
// deletion date) in info/NAME.trashinfo.
struct TrashedFile {
    std::string originalPath; // absolute
    std::string trashedPath;  // in files/
    std::string infoPath;     // in info/
};

// Moves the regular file `path` into the trash of the user's home ($XDG_DATA_HOME/Trash)
// when it is on the same file system, else into $topdir/.Trash-$uid of the file's own file
// system. The file is renamed, never copied, so its bytes stay as they were. The name in the
// trash is the file's own, or NAME.2.EXT, NAME.3.EXT, ... when taken; the info file is made
// first (O_EXCL), so two programs trashing at once never share a name. False, with the reason
// in `error`, when no trash can take it; the file is then where it was.
bool moveToTrash(const Environment& environment, const std::string& path, TrashedFile& trashed,
                 std::string& error);

// Puts a trashed file back at its original path and removes its info file. Nothing that is at
// the original path meanwhile is replaced: false, with the reason in `error`, and the file
// stays in the trash.
bool restoreFromTrash(const TrashedFile& trashed, std::string& error);

} // namespace quillet
