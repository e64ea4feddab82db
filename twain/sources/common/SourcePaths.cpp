/*
 * Finds the file a symbol was loaded from, and turns a data source's path into the path of its ini
 * file.
 */
#include "twain/sources/common/SourcePaths.h"

#include <dlfcn.h>

namespace quillet::sources {

std::string loadedPathOf(const void* symbol, const std::string& fallback) {
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || !info.dli_fname) {
        return fallback;
    }
    return info.dli_fname;
}

std::string iniPathBeside(const std::string& dataSourcePath) {
    const std::string suffix = ".ds";
    const std::size_t n = dataSourcePath.size();
    // The strict comparison leaves a bare ".ds" whole, so it becomes ".ds.ini" and not a nameless
    // ".ini".
    if (n > suffix.size() &&
        dataSourcePath.compare(n - suffix.size(), suffix.size(), suffix) == 0) {
        return dataSourcePath.substr(0, n - suffix.size()) + ".ini";
    }
    return dataSourcePath + ".ini";
}

} // namespace quillet::sources
