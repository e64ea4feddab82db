/*
 * Reads and edits single values of an INI text by byte offsets, so that a change touches little
 * else. LineReader cuts the content into lines and parseLine classifies each; find and withValue
 * walk them with the same section rules, in memory alone. ProfileFile's read and write put
 * loadFile before these and, for a write, createFile or replaceFile after. Each read or write
 * loads the whole file again, so no content is cached. Both also turn running out of memory into a
 * missing value or false.
 */
#include "platform/ProfileFile.h"

#include "platform/AsciiText.h"
#include "platform/FileSystem.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

namespace {

// A '\n' cannot occur here, since lines are split at it; '\r' can, at the end of an unterminated
// last line, and is trimmed like a space.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// One physical line of the file. Offsets are into the whole content.
struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;  // end of the text, before "\n" or "\r\n"
    std::size_t next = 0; // start of the following line
};

enum class LineKind { Other, Section, Key };

struct ParsedLine {
    LineKind kind = LineKind::Other;
    std::string_view name;      // section or key name (keys trimmed)
    std::size_t valueBegin = 0; // key lines: the value's first non-blank byte
    std::size_t valueEnd = 0;   // key lines: after the value's last non-blank byte
};

class LineReader {
public:
    explicit LineReader(std::string_view content) : content_(content) {}

    // "a\r\nb" gives begin 0, end 1, next 3, then begin 3, end 4, next 4. A final line ending
    // yields no extra empty line, and next equals end only on an unterminated last line, which
    // withValue relies on.
    bool next(Line& line) {
        if (pos_ >= content_.size()) {
            return false;
        }
        line.begin = pos_;
        const auto newline = content_.find('\n', pos_);
        if (newline == std::string_view::npos) {
            line.end = content_.size();
            line.next = content_.size();
        } else {
            line.end = (newline > pos_ && content_[newline - 1] == '\r') ? newline - 1 : newline;
            line.next = newline + 1;
        }
        pos_ = line.next;
        return true;
    }

private:
    std::string_view content_;
    std::size_t pos_ = 0;
};

ParsedLine parseLine(std::string_view content, const Line& line) {
    ParsedLine parsed;
    std::size_t start = line.begin;
    // Editors that save UTF-8 often start the file with a byte-order mark.
    if (start == 0 && content.substr(0, 3) == "\xEF\xBB\xBF") {
        start = 3;
    }
    while (start < line.end && isBlank(content[start])) {
        ++start;
    }
    const std::string_view text = content.substr(start, line.end - start);
    if (!text.empty() && text.front() == '[') {
        // The last ']' closes the name and text after it is ignored: "[Main] x" opens "Main".
        // Without a ']' the line falls through and may still be a key, as "[a=b" gives the key
        // "[a".
        const auto close = text.rfind(']');
        if (close != std::string_view::npos) {
            parsed.kind = LineKind::Section;
            parsed.name = text.substr(1, close - 1);
            return parsed;
        }
    }
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        return parsed;
    }
    std::size_t nameEnd = equals;
    while (nameEnd > 0 && isBlank(text[nameEnd - 1])) {
        --nameEnd;
    }
    std::size_t valueBegin = start + equals + 1;
    std::size_t valueEnd = line.end;
    while (valueBegin < valueEnd && isBlank(content[valueBegin])) {
        ++valueBegin;
    }
    while (valueEnd > valueBegin && isBlank(content[valueEnd - 1])) {
        --valueEnd;
    }
    parsed.kind = LineKind::Key;
    parsed.name = text.substr(0, nameEnd);
    parsed.valueBegin = valueBegin;
    parsed.valueEnd = valueEnd;
    return parsed;
}

// `limit` or, when the byte there continues a UTF-8 sequence that starts before it, the start
// of that sequence. Text that is not UTF-8 is cut at `limit` exactly.
std::size_t utf8SafeCut(std::string_view text, std::size_t limit) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t start = limit;
    // The byte at limit is read, so limit has to be below text.size(). Three steps back are enough
    // to reach the lead of a four-byte sequence. In "ab€" (61 62 E2 82 AC) with limit 4, start
    // goes from 4 to 2; the lead E2 needs 3 bytes, 2 + 3 = 5 passes 4, so the cut falls at 2.
    while (start > 0 && limit - start < 3 && (byte(start) & 0xC0) == 0x80) {
        --start;
    }
    if (start == limit) {
        return limit;
    }
    const unsigned char lead = byte(start);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF7   ? 4
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xC0 && lead <= 0xDF ? 2
                                                              : 0;
    return start + length > limit ? start : limit;
}

// Quotes go before the cut, so they do not count towards maxLength. A lone quote character or two
// that differ stay in the value.
std::string cookValue(std::string_view raw, std::size_t maxLength) {
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
        raw = raw.substr(1, raw.size() - 2);
    }
    if (raw.size() > maxLength) {
        raw = raw.substr(0, utf8SafeCut(raw, maxLength));
    }
    return std::string(raw);
}

bool storableName(std::string_view name, char forbidden) {
    // A key line starting with '[' would read back as a section header.
    if (name.empty() || isBlank(name.front()) || isBlank(name.back()) || name.front() == '[') {
        return false;
    }
    for (char c : name) {
        if (c == '\n' || c == '\r' || c == '\0' || c == forbidden) {
            return false;
        }
    }
    return true;
}

// A line break inside a value would start a line of its own that could read as another key or
// section.
bool storableValue(std::string_view value) {
    for (char c : value) {
        if (c == '\n' || c == '\r' || c == '\0') {
            return false;
        }
    }
    return true;
}

std::string_view lineEndingOf(std::string_view content) {
    const auto newline = content.find('\n');
    if (newline != std::string_view::npos && newline > 0 && content[newline - 1] == '\r') {
        return "\r\n";
    }
    return "\n";
}

// Missing lets write create the file, while Failed makes it stop, so a file that exists but cannot
// be read is not replaced.
enum class LoadResult { Loaded, Missing, Failed };

LoadResult loadFile(const std::string& path, std::string& content, struct stat* info = nullptr) {
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; only regular files are read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? LoadResult::Missing : LoadResult::Failed;
    }
    struct stat st {};
    // Checked on the open descriptor, so it is the very file read below, whatever happens to the
    // path meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return LoadResult::Failed;
    }
    content.clear();
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return LoadResult::Failed;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (info) {
        *info = st;
    }
    return LoadResult::Loaded;
}

// Replaces the existing file `path` with `content` through a temporary file beside it.
bool replaceFile(const std::string& path, std::string_view content, const struct stat& old) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        if (errno != EACCES && errno != EPERM) {
            return false;
        }
        // The folder may not take a new file while the file itself may be written: rewrite it.
        const int direct = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (direct < 0) {
            return false;
        }
        // The bytes go over the old ones, so shorter content needs the old tail cut: 80 bytes over
        // 100 leave 20 for ftruncate to drop.
        bool ok = writeFully(direct, content) &&
                  ::ftruncate(direct, static_cast<off_t>(content.size())) == 0;
        // close stands first so that it runs even after a failed write; its own error counts as a
        // failure too.
        ok = (::close(direct) == 0) && ok;
        return ok;
    }
    // The new file takes the old one's owner (which only root can set; for anyone else it is
    // theirs already) and mode.
    [[maybe_unused]] const int owned = ::fchown(fd, old.st_uid, old.st_gid);
    // mkstemp creates the file with mode 0600, so the old mode has to be put back, and after
    // fchown, because a change of owner may clear the set-user-ID bit. fsync comes before the
    // rename, so that after a crash the name does not lead to content that never reached the disk.
    bool ok = ::fchmod(fd, old.st_mode & 07777) == 0 && writeFully(fd, content) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) {
        return true;
    }
    ::unlink(temp.c_str());
    return false;
}

// O_EXCL makes this fail, rather than overwrite, when another process has created the file since
// loadFile found it missing.
bool createFile(const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    bool ok = writeFully(fd, content);
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(path.c_str());
    }
    return ok;
}

} // namespace

bool ProfileFile::exists() const {
    return fileExists(path_);
}

std::optional<std::string> ProfileFile::find(std::string_view content, std::string_view section,
                                             std::string_view key, std::size_t maxLength) {
    LineReader reader(content);
    Line line;
    bool inSection = false;
    while (reader.next(line)) {
        const ParsedLine parsed = parseLine(content, line);
        if (parsed.kind == LineKind::Section) {
            if (inSection) {
                return std::nullopt; // only the first section of the name counts
            }
            inSection = equalNoCase(parsed.name, section);
        } else if (parsed.kind == LineKind::Key && inSection && equalNoCase(parsed.name, key)) {
            return cookValue(content.substr(parsed.valueBegin, parsed.valueEnd - parsed.valueBegin),
                             maxLength);
        }
    }
    return std::nullopt;
}

std::optional<std::string> ProfileFile::withValue(std::string_view content,
                                                  std::string_view section, std::string_view key,
                                                  std::string_view value) {
    if (!storableName(section, ']') || !storableName(key, '=') || !storableValue(value)) {
        return std::nullopt;
    }
    const std::string_view eol = lineEndingOf(content);
    std::string result(content);

    LineReader reader(content);
    Line line;
    bool inSection = false;
    std::size_t insertAt = std::string_view::npos; // after the section's last non-blank line
    bool insertNeedsEol = false;
    while (reader.next(line)) {
        const ParsedLine parsed = parseLine(content, line);
        if (parsed.kind == LineKind::Section) {
            if (inSection) {
                break;
            }
            inSection = equalNoCase(parsed.name, section);
        } else if (parsed.kind == LineKind::Key && inSection && equalNoCase(parsed.name, key)) {
            // result is still an exact copy, so offsets into content fit it. The replacement runs
            // to the line's end and takes old quotes and trailing blanks with it, while the key's
            // spelling and the blanks around '=' stay: "k = old  " becomes "k = new".
            result.replace(parsed.valueBegin, line.end - parsed.valueBegin, value);
            return result;
        }
        // The header line counts too, so insertAt is set as soon as the section is found. Blank
        // lines do not move it and end up after the new key: in "[A]\nk=1\n\n[B]" it goes to 4,
        // then 8, right behind k=1.
        if (inSection) {
            bool blank = true;
            for (std::size_t i = line.begin; i < line.end; ++i) {
                blank = blank && isBlank(content[i]);
            }
            if (!blank) {
                insertAt = line.next;
                insertNeedsEol = line.next == line.end; // the file's last line, unterminated
            }
        }
    }

    std::string entry;
    // Still unset means that no section matched, so a new header goes to the end with the key.
    // Storing j=2 in B turns "[A]\nk=1" into "[A]\nk=1\n[B]\nj=2\n".
    if (insertAt == std::string_view::npos) {
        insertAt = content.size();
        insertNeedsEol = !content.empty() && content.back() != '\n';
        entry.append("[").append(section).append("]").append(eol);
    }
    std::string added = insertNeedsEol ? std::string(eol) : std::string();
    added.append(entry).append(key).append("=").append(value).append(eol);
    result.insert(insertAt, added);
    return result;
}

std::optional<std::string> ProfileFile::read(std::string_view section, std::string_view key,
                                             std::size_t maxLength) const {
    try {
        std::string content;
        if (loadFile(path_, content) != LoadResult::Loaded) {
            return std::nullopt;
        }
        return find(content, section, key, maxLength);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// A key with nothing after '=' gives empty text, not the fallback.
std::string ProfileFile::readText(std::string_view section, std::string_view key,
                                  std::string_view fallback) const {
    auto value = read(section, key);
    return value ? std::move(*value) : std::string(fallback);
}

bool ProfileFile::write(std::string_view section, std::string_view key,
                        std::string_view value) const {
    try {
        // Write through a symlink to the file it names, so the link itself stays.
        std::string target = path_;
        if (std::unique_ptr<char, decltype(&std::free)> real(::realpath(path_.c_str(), nullptr),
                                                             &std::free);
            real) {
            target = real.get();
        }
        std::string content;
        struct stat info {};
        const LoadResult loaded = loadFile(target, content, &info);
        if (loaded == LoadResult::Failed) {
            return false;
        }
        const auto updated = withValue(content, section, key, value);
        if (!updated) {
            return false;
        }
        if (loaded == LoadResult::Missing) {
            return createFile(target, *updated);
        }
        // Storing the value that is already there leaves the file untouched and needs no
        // permission to write it.
        if (*updated == content) {
            return true;
        }
        return replaceFile(target, *updated, info);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace quillet
