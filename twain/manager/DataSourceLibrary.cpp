#include "twain/manager/DataSourceLibrary.h"

#include <dlfcn.h>

namespace quillet {

DataSourceLibrary::DataSourceLibrary(const std::string& path) : path_(path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error_ = why != nullptr ? why : "cannot be loaded";
        return;
    }
    void* symbol = ::dlsym(handle_, DS_ENTRY_NAME);
    if (symbol == nullptr) {
        error_ = "no DS_Entry";
        return;
    }
    entry_ = reinterpret_cast<DS_ENTRY_PROC>(symbol);
}

DataSourceLibrary::~DataSourceLibrary() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

} // namespace quillet
