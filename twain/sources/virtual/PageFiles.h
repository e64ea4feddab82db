#pragma once

#include "twain/sources/virtual/PageImage.h"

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

// The PNM part of readPageFile over bytes in memory.
bool readPnm(std::string data, PageImage& page, std::string& error);

} // namespace quillet::virtualscanner
