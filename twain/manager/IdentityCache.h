#pragma once

#include "twain/TwainTypes.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

// The identities data sources answered at an earlier MSG_OPENDSM, kept in a file of the user's
// cache folder so that a source whose files have not changed since is listed without starting
// its helper process (and without loading it at all).
//
// An answer is kept for one source file and one application (its identity without the Id the
// manager gave it), together with the source's stamp: the device, inode, size and modification
// and change times of the `.ds` file (symbolic links followed) and the size and contents of the
// INI file of the same base name beside it (a source's configuration; its absence counts too).
// Any difference in the stamp makes the manager ask the source again. A `.ds` file changed in the
// last few seconds has no stamp: two changes within the file system's time granularity could not
// be told apart, so such a source is asked every time until it has stood still.
//
// The file is only a help: one that cannot be read, is not of this format or holds a single line
// that does not read back is ignored as a whole (and replaced at the next save); one that cannot
// be written leaves the manager asking the sources every time. It is written to a temporary file
// beside it and renamed over it, so a reader never sees half of it.
class IdentityCache {
public:
    // The source's stamp now (`now` in seconds since the epoch); nullopt when the `.ds` file
    // cannot be examined or was changed too recently to be told apart from a later change.
    static std::optional<std::string> stampOf(const std::string& sourcePath, std::time_t now);

    // The key of an application's identity: the identity without its Id, in hexadecimal.
    static std::string applicationKey(const TW_IDENTITY& application);

    // The entries of `file`; none when it is missing, unreadable or not entirely valid.
    static IdentityCache load(const std::string& file);

    // The identity kept for the source, when its stamp and the application are the same.
    std::optional<TW_IDENTITY> find(const std::string& sourcePath, const std::string& stamp,
                                    const std::string& application) const;

    // Keeps `identity` for the source (replacing what was kept for it and this application).
    void remember(const std::string& sourcePath, const std::string& stamp,
                  const std::string& application, const TW_IDENTITY& identity);

    // Whether remember changed anything since load.
    bool changed() const { return changed_; }

    // Writes the entries to `file` (its folder made when missing), the newest first and at most
    // `maximumEntries` of them; false when it could not be written.
    bool save(const std::string& file) const;

    static constexpr std::size_t maximumEntries = 64;

private:
    struct Entry {
        std::string path;
        std::string stamp;
        std::string application;
        TW_IDENTITY identity{};
    };
    std::vector<Entry> entries_; // the newest first
    bool changed_ = false;
};

// The cache file below the user's cache folder (XDG_CACHE_HOME).
std::string identityCacheFile(const std::string& cacheHome);

} // namespace quillet
