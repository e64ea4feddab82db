#pragma once

#include <string>
#include <string_view>

namespace quillet::test {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

    // Writes `content` to `name` (parents created) and answers its full path.
    std::string write(std::string_view name, std::string_view content) const;
    std::string makeFolder(std::string_view name) const;

private:
    std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

} // namespace quillet::test
