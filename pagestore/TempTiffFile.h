#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillet {

// "~tmp.tif" in the output folder: the one temporary page file, which holds a page as its
// header and strips while it is mapped or converted. There is one at a time; each user makes
// it anew, holding it (TempFileLock) while the page is there.
std::string tempFilePath(const std::string& outputFolder); // "%s/~tmp.tif"

// Writes `length` bytes from `data` at the end of the file `path`. With `append` false the
// file is made anew first: whatever is at `path` is deleted and an empty file created; when
// that fails nothing is written. With `append` true the file must exist already; a missing
// file gets nothing. Failures are not reported; the transfer finds a missing or short file
// when it opens it. Symbolic links at `path` are not followed: a link is replaced (append
// false) or left alone (append true).
void writeTempFile(const std::string& path, const std::uint8_t* data, std::size_t length,
                   bool append);

// An exclusive hold on "~tmp.tif" for as long as one page lives there: from its making through
// the conversion that reads it and its removal. Runs that write into one folder at once take
// turns at the file instead of making, mapping or deleting each other's page; a second run
// waits for the first to let go. The hold is an flock(2) on the file itself, so the system
// ends it when its holder closes it or dies, and a file left by a run that died holds nothing
// and is taken over.
//
// Because the file is removed while held, a waiter may win the lock of a file that is gone or
// was replaced: it then tries again on whatever is at the path now. Only a regular file with a
// single name is held; anything else at the path (a link, a file that is also known by another
// name) is removed and the file made anew, so the page never reaches another file through it.
//
// The name is the holder's only while it names the held file: once the page has left it
// (removed by the step that used it, or moved on as the first page of a document), the next
// run may already have its own page there. Whoever removes "~tmp.tif" after the page was read
// from it therefore removes it only while it is still the page's own file (TempFileLock::
// removeFile, TempFilePin).
class TempFileLock {
public:
    TempFileLock() = default;
    ~TempFileLock();
    TempFileLock(const TempFileLock&) = delete;
    TempFileLock& operator=(const TempFileLock&) = delete;

    // Waits until `path` is held by this object, creating the file (empty, mode 0644) when
    // it is missing; however long other runs hold it, this waits for them. False when no file
    // can be had there; nothing is held then, and errno says why.
    bool acquire(const std::string& path);
    // Lets go of the file; the file itself stays as it is. Safe when nothing is held.
    void release();
    // Removes `path` when it still names the held file, and answers whether it did; the hold
    // stays until release.
    bool removeFile(const std::string& path) const;

    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; } // the held file, open for reading and writing

private:
    int fd_ = -1;
};

// The file at `path` ("~tmp.tif") as a user of its page found it: kept open, so that the page's
// file can be removed when the user is done without removing a file that another run made
// under the name after this page's file had gone. Nothing is pinned when nothing (or a link)
// is at the path.
class TempFilePin {
public:
    explicit TempFilePin(std::string path);
    ~TempFilePin();
    TempFilePin(const TempFilePin&) = delete;
    TempFilePin& operator=(const TempFilePin&) = delete;

    // Removes the path when it still names the pinned file; a second call, or one after the
    // page's file went another way, leaves the name alone. True when the name was removed.
    bool remove();

private:
    std::string path_;
    int fd_ = -1;
};

// Removes the name `path` only while it names the file open as `fd` (a link is never
// followed). True when the name was removed.
bool removeIfStillAt(const std::string& path, int fd);

} // namespace quillet
