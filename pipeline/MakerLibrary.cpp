#include "pipeline/MakerLibrary.h"

#include <dlfcn.h>

namespace quillet {

MakerLibrary::MakerLibrary(const std::string& folder, const char* fileName) {
    if (folder.empty())
        return;
    const std::string path = folder + "/" + fileName;
    // The path holds a '/', so dlopen takes the file itself and searches nowhere.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

MakerLibrary::~MakerLibrary() {
    if (handle_ != nullptr)
        ::dlclose(handle_);
}

void* MakerLibrary::address(const char* name) const {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

} // namespace quillet
