#pragma once

// Files of the fuzz targets: a folder of the process's own, removed at exit, and whole-file
// reads and writes.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillet::fuzz {

struct Folder {
    Folder() {
        path = (std::filesystem::temp_directory_path() / "quillet-fuzz-XXXXXX").string();
        if (::mkdtemp(path.data()) == nullptr)
            std::abort();
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string path;
};

// The folder of this process, made at the first call.
inline const std::string& folder() {
    static const Folder f;
    return f.path;
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

inline void writeAll(const std::string& path, const void* data, std::size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace quillet::fuzz
