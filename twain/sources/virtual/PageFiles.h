#pragma once

#include "twain/sources/virtual/PageImage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillet::virtualscanner {

// The files of an `Images` folder that the feeder serves, one a sheet: the regular files whose
// names end in .pnm, .pbm, .pgm, .ppm, .tif or .tiff (any letter case), sorted by name byte for
// byte, as full paths. Empty when the folder cannot be read. Sub-folders are not searched.
std::vector<std::string> listPageFiles(const std::string& folder);

// Reads one page file: binary or plain PNM (P1..P6, maximum value up to 65535, scaled to 8 bits
// when it is not 255) or TIFF (bilevel either way round, 8-bit grey, 8-bit RGB; anything else
// libtiff can read is taken as RGB). Bilevel pages come out 0 = black, whatever the file's own
// convention. Files beyond the page limits are refused before their pixels are read.
// False with `error` set when the file cannot be read; libtiff's messages end up there too,
// never on stderr.
bool readPageFile(const std::string& path, PageImage& page, std::string& error);

// Whether readPageFile reads `path` as TIFF: its name ends in .tif or .tiff, any letter case.
bool isTiffName(const std::string& path);

// An open TIFF page file (PageFiles.cpp).
struct TiffPageFile;

// A TIFF page file whose rows are read a band at a time as its strips are sent, so that the
// page is never held whole: the kinds whose rows the file stores as they are sent (bilevel
// either way round, 8-bit grey, 8-bit RGB, samples together). read() gives rows as
// readPageFile would (bilevel 0 = black).
class TiffPageRows {
public:
    // Opens `path`; null with `error` set when it cannot be read, is beyond the page limits,
    // or is not of those kinds (then readPageFile reads it whole).
    static std::unique_ptr<TiffPageRows> open(const std::string& path, std::string& error);
    ~TiffPageRows();
    TiffPageRows(const TiffPageRows&) = delete;
    TiffPageRows& operator=(const TiffPageRows&) = delete;

    PixelKind kind() const;
    std::uint32_t width() const;
    std::uint32_t height() const;
    // Rows [first, first + count) into `out`, rowBytes(kind(), width()) each; false with `error`
    // set when the file cannot be read there.
    bool read(std::uint32_t first, std::uint32_t count, std::uint8_t* out, std::string& error);

private:
    explicit TiffPageRows(std::unique_ptr<TiffPageFile> file);
    std::unique_ptr<TiffPageFile> file_;
};

// The PNM part of readPageFile over bytes in memory.
bool readPnm(std::string data, PageImage& page, std::string& error);

} // namespace quillet::virtualscanner
