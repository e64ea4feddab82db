#pragma once

#include <QString>

#include <filesystem>
#include <fstream>
#include <string>

namespace quillet::test {

// Spoils the file at `path` as a user or another program might after it was written:
// "delete" removes it, "truncate" cuts it to half its length, "text" replaces it by a line
// of text.
inline void damageFile(const std::string& path, const QString& how) {
    if (how == QLatin1String("delete")) {
        std::filesystem::remove(path);
    } else if (how == QLatin1String("truncate")) {
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    } else {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a page\n";
    }
}

} // namespace quillet::test
