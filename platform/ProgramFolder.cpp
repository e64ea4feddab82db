#include "platform/ProgramFolder.h"

#include "platform/FileSystem.h"

#include <cstdlib>
#include <memory>

namespace quillet {

std::string executablePath() {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath("/proc/self/exe", nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::string programFolderOf(const std::string& executablePath) {
    return folderOf(executablePath);
}

} // namespace quillet
