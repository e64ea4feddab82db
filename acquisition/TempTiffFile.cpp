#include "acquisition/TempTiffFile.h"

#include "platform/FileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace quillet {

std::string tempFilePath(const std::string& outputFolder) {
    return outputFolder + "/~tmp.tif";
}

void writeTempFile(const std::string& path, const std::uint8_t* data, std::size_t length,
                   bool append) {
    if (!append) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return;
        }
        const int created =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (created < 0) {
            return;
        }
        ::close(created);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (::lseek(fd, 0, SEEK_END) >= 0 && length > 0 && data != nullptr) {
        writeFully(fd, std::string_view(reinterpret_cast<const char*>(data), length));
    }
    ::close(fd);
}

} // namespace quillet
