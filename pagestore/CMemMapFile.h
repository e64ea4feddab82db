#pragma once

#include "platform/Environment.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillet {

// An existing file mapped into memory as one view (mmap, MAP_SHARED), paired with a mutex
// that guards the view between processes. The transfer has the scanner write a high-resolution
// page straight into the mapped "~tmp.tif"; the grey JPEG encoder maps the same file again.
// Each user opens, locks, works and closes; the file, not the mapping, carries the page on.
//
// The mutex is an flock(2) on a lock file named after the mapping: "MUTEX" for an unnamed
// mapping (so every unnamed user of this class, in any process, shares it), else the mapping
// name followed by "MUTEX". Lock files live in $XDG_RUNTIME_DIR or, when that is not set, in
// the user's own folder "quillet-<uid>" (mode 0700) under /tmp; they are never deleted. The
// system releases the lock when its holder closes it or dies. Two objects exclude each other
// even within one process; a child made by fork() without exec shares the parent's hold.
//
// Call order: open, then lock for the view, then unlock and/or close. close() is safe in every
// state and as often as wanted; it flushes the view to the file. One object is used by one
// thread at a time. Operations answer 1 for success and 0 for failure, as the callers expect.
class CMemMapFile {
public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFF; // lock() without a time limit

    // Lock files go to `env.runtimeDir` when it is an absolute path, else to the private
    // folder under `privateRoot` (the system's /tmp; tests pass a folder of their own).
    explicit CMemMapFile(const Environment& env, std::string privateRoot = "/tmp");
    // As above with the environment of the running process.
    CMemMapFile();
    ~CMemMapFile();
    CMemMapFile(const CMemMapFile&) = delete;
    CMemMapFile& operator=(const CMemMapFile&) = delete;

    // Maps the existing regular file `path` (read only, or read and write) and opens its
    // mutex. `shareMode` has no meaning on this platform: nothing stops another opener.
    // With `addTerminator` the view is 2 bytes longer than the file and ends with two zero
    // bytes, which never reach the file. With `named` the mapping is named after the path:
    // every '/' becomes '_', ASCII letters become upper case. A file of 4 GiB or more, an
    // empty file without terminator, or any failure: 0, with the object closed. A mutex
    // that cannot be opened does not fail the open; lock() then fails instead (unless the
    // object is read only). An open object is closed first.
    int open(const std::string& path, int readOnly, int shareMode, int addTerminator, int named);

    // Takes the mutex, waiting up to `timeoutMs` milliseconds (kInfinite: as long as it takes),
    // and answers the view; a read-only object answers the view without taking the mutex.
    // Null when nothing is mapped or the mutex could not be taken in time.
    std::uint8_t* lock(std::uint32_t timeoutMs);

    // 1 when a lock() was in force and is now released, else 0.
    int unlock();

    // Unlocks, flushes the view into the file, unmaps it, closes file and mutex, and returns
    // every field to its start value.
    void close();

    bool fileIsOpen() const { return fileHandle >= 0; }
    std::uint8_t* currentView() const { return view; }
    std::size_t viewLength() const { return view ? fileSize + (addTerminator ? 2u : 0u) : 0u; }
    std::uint32_t sizeOfFile() const { return fileSize; }
    int isReadOnly() const { return readOnly; }
    int hasTerminator() const { return addTerminator; }
    int isLocked() const { return locked; }
    bool hasMutex() const { return mutexHandle >= 0; }
    const std::string& nameOfMapping() const { return mappingName; }
    std::string nameOfMutex() const { return mappingName + "MUTEX"; }

private:
    bool mapFile();
    void openMutex();
    bool takeMutex(std::uint32_t timeoutMs);

    Environment environment;
    std::string privateRoot;

    int fileHandle = -1;           // the opened file
    std::size_t mappingLength = 0; // bytes mapped at `view`, whole pages of the file and terminator
    int readOnly = 1;
    int addTerminator = 0;
    std::uint8_t* view = nullptr;
    std::string mappingName;
    int locked = 0;
    int mutexHandle = -1; // the lock file, flock'ed while locked
    std::uint32_t fileSize = 0;
};

// The folder that holds the lock files: `env.runtimeDir` when it is an absolute path, else
// `privateRoot`/quillet-<uid>, made with mode 0700 when missing. A private folder that is a
// symbolic link, not a folder or not the user's own is refused: "" then, and no mutex can be
// had. One that is the user's own but open to others is closed to mode 0700.
std::string lockFolder(const Environment& env, const std::string& privateRoot = "/tmp");

} // namespace quillet
