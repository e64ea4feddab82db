#pragma once

#include "records/ImageFrame.h"
#include "records/ImageStatus.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quillet {

// The whole content of `path`, refused with TooLarge beyond `limits.maxFileBytes`.
// FileNotFound, AccessDenied or IoError when it cannot be read.
ImageStatus readImageFile(const std::string& path, const DecodeLimits& limits,
                          std::vector<std::uint8_t>& bytes);

// The status for the errno of a failed open or write.
ImageStatus statusOfErrno(int error);

// A new file that an encoder writes. Unless `commit` succeeds, the destructor closes it and
// removes it when it is a regular file, so a failed save leaves no half-written file behind
// (and a device named as the target is never unlinked).
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates or truncates `path`; on failure `error` names the reason.
    ImageStatus open(const std::string& path, std::string& error);
    std::FILE* stream() { return file_; }
    // Writes `size` bytes; false on a short write (the error is kept for `commit`).
    bool write(const void* data, std::size_t size);
    // Flushes and closes; IoError (and the file removed) when any write or the close failed.
    ImageStatus commit(std::string& error);

private:
    std::FILE* file_ = nullptr;
    void removeIfRegular();

    std::string path_;
    bool failed_ = false;
    bool regular_ = false;
};

} // namespace quillet
