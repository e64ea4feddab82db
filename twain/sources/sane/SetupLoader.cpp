#include "twain/sources/sane/SetupLoader.h"

#include <dlfcn.h>
#include <filesystem>
#include <system_error>

namespace quillet::sanesource {

namespace {

constexpr const char* kModuleName = "velmora-sane-setup.so";
constexpr const char* kEntryName = "quillet_sane_setup";

void* openModuleBeside(const std::filesystem::path& dataSource) {
    const std::filesystem::path module = dataSource.parent_path() / kModuleName;
    std::error_code error;
    if (!std::filesystem::is_regular_file(module, error)) {
        return nullptr;
    }
    return dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
}

} // namespace

SaneScanner::SetupDialog setupDialogFor(const std::string& dataSourcePath) {
    void* widgets = dlopen("libQt6Widgets.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!widgets) {
        return nullptr; // no Qt Widgets in this process: no dialog
    }
    dlclose(widgets);
    // Kept loaded for the life of the process once opened: Qt keeps pointers into it.
    static void* module = nullptr;
    if (!module) {
        module = openModuleBeside(dataSourcePath);
    }
    if (!module) {
        std::error_code error;
        const auto real = std::filesystem::canonical(dataSourcePath, error);
        if (!error) {
            module = openModuleBeside(real);
        }
    }
    if (!module) {
        return nullptr;
    }
    return reinterpret_cast<SaneScanner::SetupDialog>(dlsym(module, kEntryName));
}

} // namespace quillet::sanesource
