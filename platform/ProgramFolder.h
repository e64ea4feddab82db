#pragma once

#include <string>

namespace quillet {

// Full path of the running executable: /proc/self/exe with every symlink resolved (where the
// file was when it started, if it has been replaced since). Empty when it cannot be read.
std::string executablePath();

// The program folder: the executable's full path up to, not including, its last '/'.
std::string programFolderOf(const std::string& executablePath);

} // namespace quillet
