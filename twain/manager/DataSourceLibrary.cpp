/*
 * Loads a data source with dlopen, keeps its DS_Entry pointer and passes triplets to it, turning
 * an exception from the source into an answer instead of letting it unwind into the caller.
 */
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
    // The handle stays open on this path, so loaded() is false while symbol() can still look names
    // up and the destructor still calls dlclose.
    if (symbol == nullptr) {
        error_ = "no DS_Entry";
        return;
    }
    entry_ = reinterpret_cast<DS_ENTRY_PROC>(symbol);
}

DataSourceLibrary::Answer DataSourceLibrary::call(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat,
                                                  TW_UINT16 msg, TW_MEMREF data) const noexcept {
    try {
        return {entry_(origin, dg, dat, msg, data), false};
    } catch (...) {
        return {TWRC_FAILURE, true};
    }
}

void* DataSourceLibrary::symbol(const char* name) const {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

DataSourceLibrary::~DataSourceLibrary() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

} // namespace quillet
