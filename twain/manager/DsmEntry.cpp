// The exported entry points of libtwaindsm.so. Everything else of the library stays hidden
// (manager/exports.map).

#include "twain/TwainTypes.h"
#include "twain/manager/DataSourceManager.h"

#include "platform/FileSystem.h"

#include <cstdlib>
#include <dlfcn.h>
#include <string>

using namespace quillet;

extern "C" {
TW_UINT16 DSM_Entry(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                    TW_UINT16 msg, TW_MEMREF data);
TW_HANDLE DSM_MemAllocate(TW_UINT32 size);
void DSM_MemFree(TW_HANDLE handle);
TW_MEMREF DSM_MemLock(TW_HANDLE handle);
void DSM_MemUnlock(TW_HANDLE handle);
}

namespace {

// The folder of this library's real file: loaded through a link (libtwaindsm.so in the system's
// library folder pointing into the program folder), the sources beside the real file are found.
std::string managerFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&DSM_Entry), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    const std::string path = info.dli_fname;
    return path.find('/') == std::string::npos ? std::string(".") : realFolderOf(path);
}

// Made on first use; destroyed when the library is unloaded, which unloads the sources that
// applications left open.
DataSourceManager* theManager() noexcept {
    try {
        static DataSourceManager manager(
            managerFolder(), TW_ENTRYPOINT{sizeof(TW_ENTRYPOINT), &DSM_Entry, &DSM_MemAllocate,
                                           &DSM_MemFree, &DSM_MemLock, &DSM_MemUnlock});
        return &manager;
    } catch (...) {
        return nullptr;
    }
}

} // namespace

extern "C" {

TW_UINT16 DSM_Entry(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                    TW_UINT16 msg, TW_MEMREF data) {
    DataSourceManager* manager = theManager();
    return manager != nullptr ? manager->entry(origin, dest, dg, dat, msg, data) : TWRC_FAILURE;
}

TW_HANDLE DSM_MemAllocate(TW_UINT32 size) {
    return size == 0 ? nullptr : std::calloc(1, size);
}

void DSM_MemFree(TW_HANDLE handle) {
    std::free(handle);
}

TW_MEMREF DSM_MemLock(TW_HANDLE handle) {
    return handle;
}

void DSM_MemUnlock(TW_HANDLE) {}

} // extern "C"
