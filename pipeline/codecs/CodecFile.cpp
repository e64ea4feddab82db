/*
 * Reads whole image files into memory and writes new ones through stdio, turning system errors
 * into ImageStatus values. Reading checks the file's type and size before allocating, and leaves
 * the buffer empty on failure. Writing needs a successful open, then writes, then a single commit;
 * a failed write is remembered until then. An output file abandoned before commit is closed and
 * removed by the destructor.
 */
#include "pipeline/codecs/CodecFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

ImageStatus statusOfErrno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return ImageStatus::FileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return ImageStatus::AccessDenied;
    case ENOMEM:
        return ImageStatus::OutOfMemory;
    default:
        return ImageStatus::IoError;
    }
}

ImageStatus readImageFile(const std::string& path, const DecodeLimits& limits,
                          std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return statusOfErrno(errno);
    }
    struct stat info {};
    ImageStatus status = ImageStatus::Ok;
    // The size is relied on for the allocation and the read loop, so anything but a regular file
    // is refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        status = ImageStatus::IoError;
    } else if (static_cast<std::uint64_t>(info.st_size) > limits.maxFileBytes) {
        status = ImageStatus::TooLarge;
    } else {
        try {
            bytes.resize(static_cast<std::size_t>(info.st_size));
        } catch (...) {
            status = ImageStatus::OutOfMemory;
        }
        std::size_t done = 0;
        while (status == ImageStatus::Ok && done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // A result of 0 before the expected size means the file has shrunk since fstat; it
            // counts as an error, not as a shorter image.
            if (got <= 0) {
                status = ImageStatus::IoError;
                break;
            }
            done += static_cast<std::size_t>(got);
        }
    }
    ::close(fd);
    if (status != ImageStatus::Ok) {
        bytes.clear();
    }
    return status;
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
        removeIfRegular();
    }
}

void OutputFile::removeIfRegular() {
    if (regular_) {
        std::remove(path_.c_str());
    }
}

ImageStatus OutputFile::open(const std::string& path, std::string& error) {
    path_ = path;
    file_ = std::fopen(path.c_str(), "wbe");
    if (file_ == nullptr) {
        // Saved at once, because building the message may change errno.
        const int code = errno;
        error = "cannot create " + path + ": " + std::strerror(code);
        return statusOfErrno(code);
    }
    struct stat info {};
    // If fstat fails, the target counts as not regular and is never removed.
    regular_ = ::fstat(::fileno(file_), &info) == 0 && S_ISREG(info.st_mode);
    return ImageStatus::Ok;
}

bool OutputFile::write(const void* data, std::size_t size) {
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
        failed_ = true;
    }
    return !failed_;
}

ImageStatus OutputFile::commit(std::string& error) {
    // Cleared first so that the destructor does not close the stream again. The close follows even
    // a failed flush, to release the stream.
    std::FILE* file = file_;
    file_ = nullptr;
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    const bool closed = std::fclose(file) == 0;
    if (failed_ || !flushed || !closed) {
        error = "cannot write " + path_;
        removeIfRegular();
        return ImageStatus::IoError;
    }
    return ImageStatus::Ok;
}

} // namespace quillet
