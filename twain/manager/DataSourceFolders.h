#pragma once

#include <string>
#include <vector>

namespace quillet {

// Where the data source manager looks for data sources, in this order: every folder of
// `twainDsPath` (colon-separated, as in $TWAIN_DS_PATH; relative and empty entries are left out,
// so the working folder never supplies code), then `managerFolder`/twain, then twain/ beside
// `managerFolder` (the lib/twain of an installed program whose manager sits in lib/quillet),
// then /usr/local/lib/twain. A folder named twice is kept at its first place only.
std::vector<std::string> dataSourceFolders(const std::string& twainDsPath,
                                           const std::string& managerFolder);

// Every data source below `folders`, in search order: regular files (symlinks followed) whose
// name ends in ".ds", each folder walked depth-first in byte order of the names. Symlinked
// sub-folders are not entered, so a link cannot make the walk loop. Unreadable or missing folders
// are passed over. A file met again under another path (the same path twice, a symbolic or a
// hard link to a file already found) is listed at its first place only: the loader would load
// it as the library already loaded, so it could only show that source a second time.
std::vector<std::string> findDataSourceFiles(const std::vector<std::string>& folders);

} // namespace quillet
