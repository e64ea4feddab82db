/*
 * Lets libtiff read and write a TIFF in a byte vector by giving it client callbacks in place of a
 * real file. Each callback gets the MemoryTiff as its handle, and reads, writes and seeks share
 * its one position. The error handler gets the same object and records the message there. The
 * MemoryTiff must therefore stay at its address until TIFFClose.
 */
#include "twain/sources/common/MemoryTiff.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace quillet::sources {

namespace {

tmsize_t readProc(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryTiff*>(h);
    if (size < 0 || f->position >= f->bytes.size()) {
        return 0;
    }
    // A read near the end is cut short: with 10 bytes held and position 8, asking for 4 yields 2.
    const std::size_t n = std::min(static_cast<std::size_t>(size), f->bytes.size() - f->position);
    std::memcpy(buffer, f->bytes.data() + f->position, n);
    f->position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t writeProc(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryTiff*>(h);
    if (size < 0) {
        return -1;
    }
    const auto n = static_cast<std::size_t>(size);
    try {
        if (f->position + n > f->bytes.size()) {
            // Grows only when the write passes the end, so going back to patch an offset keeps
            // what follows. After a seek beyond the end, the gap is filled with zeros.
            f->bytes.resize(f->position + n);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    } catch (const std::length_error&) {
        return -1;
    }
    std::memcpy(f->bytes.data() + f->position, buffer, n);
    f->position += n;
    return size;
}

// Any `whence` other than SEEK_CUR or SEEK_END counts from the start. The offset is unsigned, so a
// negative one arrives as a huge number and is refused below.
toff_t seekProc(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryTiff*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = f->position;
    } else if (whence == SEEK_END) {
        base = f->bytes.size();
    }
    // Nowhere a vector could reach: libtiff gets an error instead of a wrapped position.
    if (offset > f->bytes.max_size() || base > f->bytes.max_size() - offset) {
        return static_cast<toff_t>(-1);
    }
    f->position = static_cast<std::size_t>(base + offset);
    return f->position;
}

// The bytes belong to the caller and remain available after TIFFClose.
int closeProc(thandle_t) {
    return 0;
}

toff_t sizeProc(thandle_t h) {
    return static_cast<MemoryTiff*>(h)->bytes.size();
}

int mapProc(thandle_t, void**, toff_t*) {
    // Zero tells libtiff that the file cannot be mapped, so it reads through readProc.
    return 0;
}

void unmapProc(thandle_t, void*, toff_t) {}

// libtiff hands over a printf format and its arguments.
__attribute__((format(printf, 4, 0))) int collectMessage(TIFF*, void* userData, const char* module,
                                                         const char* format, va_list ap) {
    auto* f = static_cast<MemoryTiff*>(userData);
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    // Later messages are often consequences of the first, so they are dropped.
    if (f->error.empty()) {
        f->error = std::string(module ? module : "libtiff") + ": " + text;
    }
    // Non-zero marks the message as handled, which keeps libtiff from calling its global handler
    // as well.
    return 1;
}

int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

} // namespace

TIFF* openMemoryTiff(MemoryTiff& file, const char* mode) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) {
        return nullptr;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, collectMessage, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
    TIFF* tif = TIFFClientOpenExt("page", mode, &file, readProc, writeProc, seekProc, closeProc,
                                  sizeProc, mapProc, unmapProc, options);
    // libtiff has taken over the settings by now, so the options can go whether or not the open
    // succeeded.
    TIFFOpenOptionsFree(options);
    return tif;
}

} // namespace quillet::sources
