#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillet {

// "~tmp.tif" in the output folder: the one temporary page file, which holds a page as its
// header and strips while it is mapped or converted. There is one at a time; each user makes
// it anew.
std::string tempFilePath(const std::string& outputFolder); // "%s/~tmp.tif"

// Writes `length` bytes from `data` at the end of the file `path`. With `append` false the
// file is made anew first: whatever is at `path` is deleted and an empty file created; when
// that fails nothing is written. With `append` true the file must exist already; a missing
// file gets nothing. Failures are not reported; the transfer finds a missing or short file
// when it opens it. Symbolic links at `path` are not followed: a link is replaced (append
// false) or left alone (append true).
void writeTempFile(const std::string& path, const std::uint8_t* data, std::size_t length,
                   bool append);

} // namespace quillet
