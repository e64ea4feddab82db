/*
 * Keeps the identities that data sources answered in a small tab-separated text file, and decides
 * by a stamp of a source's files whether a kept answer still holds. A caller loads the file, makes
 * the source's stamp and the application's key, and passes both to find; a fresh answer goes in
 * through remember and reaches the disk only with save. The entries stay newest first, which is
 * why save's cut at maximumEntries drops the oldest.
 */
#include "twain/manager/IdentityCache.h"

#include "twain/manager/SourceIdentities.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

namespace {

// load compares the first line of the file with this text as a whole, so changing it makes files
// written under the old text count as empty.
constexpr const char* header = "twaindsm identity cache 1";
// A `.ds` file changed less than this many seconds ago has no stamp yet.
constexpr std::time_t settledSeconds = 2;
// INI files larger than this are not read for the stamp (a source's INI is a few lines).
constexpr off_t largestIni = 1 << 20;

// The nanoseconds are not padded with zeros, so 5 s and 7 ns give "5.7"; that is enough because
// stamps are only compared for equality.
std::string nanoseconds(const timespec& time) {
    return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
}

// The INI file beside the source: the same base name, ".ini" for ".ds".
std::string iniBeside(const std::string& sourcePath) {
    // Cuts three characters unchecked (/a/scan.ds gives /a/scan.ini); stampOf refuses shorter
    // paths before it comes here.
    return sourcePath.substr(0, sourcePath.size() - 3) + ".ini";
}

// "none" when there is no INI file, else its size and a hash of its contents; nullopt when it
// is there but cannot be read.
std::optional<std::string> iniStamp(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        // A missing INI file is a state of its own, so creating one later changes the stamp. Any
        // other failure gives no stamp, so the source cannot pass for unchanged.
        return errno == ENOENT ? std::optional<std::string>("none") : std::nullopt;
    }
    struct stat status {};
    std::optional<std::string> stamp;
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_size <= largestIni) {
        std::uint64_t hash = 14695981039346656037ull; // FNV-1a, 64 bits
        std::uint64_t size = 0;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits
                // of the hash where char is signed.
                hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
            }
            size += static_cast<std::uint64_t>(got);
        }
        // The loop ends with 0 at the end of the file and with -1 on an error; a hash of only part
        // of the contents must not become a stamp.
        if (got == 0) {
            stamp = std::to_string(size) + ":" + std::to_string(hash);
        }
    }
    ::close(descriptor);
    return stamp;
}

bool isFieldText(const std::string& text) {
    return !text.empty() && text.find_first_of("\t\n") == std::string::npos;
}

} // namespace

std::optional<std::string> IdentityCache::stampOf(const std::string& sourcePath, std::time_t now) {
    struct stat status {};
    if (sourcePath.size() < 3 || ::stat(sourcePath.c_str(), &status) != 0 ||
        !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    // With `now` at 100, a file changed at 98 gets a stamp and one changed at 99 does not; nor
    // does one whose time lies in the future.
    if (status.st_mtim.tv_sec > now - settledSeconds) {
        return std::nullopt;
    }
    const std::optional<std::string> ini = iniStamp(iniBeside(sourcePath));
    if (!ini) {
        return std::nullopt;
    }
    // The change time is part of the stamp because setting a file's modification time back still
    // updates it.
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
           std::to_string(status.st_size) + ":" + nanoseconds(status.st_mtim) + ":" +
           nanoseconds(status.st_ctim) + "/" + *ini;
}

std::string IdentityCache::applicationKey(const TW_IDENTITY& application) {
    TW_IDENTITY key = application;
    key.Id = 0;
    return identityToHex(key);
}

IdentityCache IdentityCache::load(const std::string& file) {
    IdentityCache cache;
    std::FILE* stream = std::fopen(file.c_str(), "re");
    if (stream == nullptr) {
        return cache;
    }
    std::string text;
    char buffer[8192];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
        text.append(buffer, got);
    }
    const bool readWhole = std::ferror(stream) == 0;
    std::fclose(stream);
    if (!readWhole) {
        return cache;
    }
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != header) {
        return cache;
    }
    while (std::getline(lines, line)) {
        Entry entry;
        std::istringstream fields(line);
        std::string identity;
        std::string rest;
        // The last field takes the remainder of the line, so a surplus tab ends up in `identity`
        // and identityFromHex refuses it.
        if (!std::getline(fields, entry.path, '\t') || !std::getline(fields, entry.stamp, '\t') ||
            !std::getline(fields, entry.application, '\t') || !std::getline(fields, identity) ||
            std::getline(fields, rest) || entry.path.front() != '/' || entry.path.size() < 3 ||
            entry.path.compare(entry.path.size() - 3, 3, ".ds") != 0 || entry.stamp.empty() ||
            !identityFromHex(identity, entry.identity)) {
            return {}; // not written by us, or damaged: none of it is trusted
        }
        // The key stays text for find to compare; it is decoded here only to check that it is well
        // formed.
        TW_IDENTITY application{};
        if (!identityFromHex(entry.application, application)) {
            return {};
        }
        cache.entries_.push_back(std::move(entry));
    }
    // getline also accepts a last line without its newline, so the loop alone would not notice a
    // file cut there.
    if (!text.empty() && text.back() != '\n') {
        return {}; // cut off
    }
    return cache;
}

std::optional<TW_IDENTITY> IdentityCache::find(const std::string& sourcePath,
                                               const std::string& stamp,
                                               const std::string& application) const {
    for (const Entry& entry : entries_) {
        if (entry.path == sourcePath && entry.application == application) {
            // The first entry for this source and application decides: with another stamp the
            // search ends without an answer instead of going on to older entries.
            return entry.stamp == stamp ? std::optional<TW_IDENTITY>(entry.identity) : std::nullopt;
        }
    }
    return std::nullopt;
}

void IdentityCache::remember(const std::string& sourcePath, const std::string& stamp,
                             const std::string& application, const TW_IDENTITY& identity) {
    // A tab or newline inside a field would break the line when load reads it back, and with it
    // the whole file, so such a source is not kept.
    if (!isFieldText(sourcePath) || !isFieldText(stamp)) {
        return;
    }
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->path == sourcePath && it->application == application) {
            entries_.erase(it);
            break;
        }
    }
    entries_.insert(entries_.begin(), Entry{sourcePath, stamp, application, identity});
    changed_ = true;
}

bool IdentityCache::save(const std::string& file) const {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return false;
    }
    const std::string folder = file.substr(0, slash);
    // The cache folder itself, then ours in it; both may be there already.
    const std::string parent = folder.substr(0, folder.rfind('/'));
    if (!parent.empty()) {
        ::mkdir(parent.c_str(), 0700);
    }
    ::mkdir(folder.c_str(), 0700);

    std::string text = std::string(header) + "\n";
    for (std::size_t i = 0; i < entries_.size() && i < maximumEntries; ++i) {
        const Entry& entry = entries_[i];
        text += entry.path + "\t" + entry.stamp + "\t" + entry.application + "\t" +
                identityToHex(entry.identity) + "\n";
    }
    // The process id in the name keeps two processes that save at the same time from writing into
    // one temporary file.
    const std::string temporary = file + "." + std::to_string(::getpid()) + ".new";
    const int descriptor =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        return false;
    }
    const bool written = writeWhole(descriptor, text.data(), text.size());
    // close can report a write error that was held back, so its result counts before the rename
    // replaces the previous file.
    const bool closed = ::close(descriptor) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string identityCacheFile(const std::string& cacheHome) {
    return cacheHome + "/twaindsm/identities";
}

} // namespace quillet
