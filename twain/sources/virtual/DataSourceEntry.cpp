// The exported entry of velmora-virtual.ds.

#include "twain/TwainTypes.h"
#include "twain/sources/virtual/ScannerSettings.h"
#include "twain/sources/virtual/VirtualScanner.h"

#include <dlfcn.h>
#include <memory>
#include <string>

using namespace quillet;

extern "C" __attribute__((visibility("default"))) TW_UINT16
DS_Entry(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

namespace {

// The path this object was loaded by, as the loader knows it: a symbolic link is not resolved,
// so a link foo.ds reads foo.ini beside itself.
std::string ownPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DS_Entry), &info) == 0 || !info.dli_fname) {
        return "velmora-virtual.ds";
    }
    return info.dli_fname;
}

virtualscanner::VirtualScanner& scanner() {
    static virtualscanner::VirtualScanner instance(virtualscanner::configurationPathFor(ownPath()));
    return instance;
}

} // namespace

extern "C" TW_UINT16 DS_Entry(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                              TW_MEMREF data) {
    try {
        return scanner().handle(origin, dg, dat, msg, data);
    } catch (...) {
        return TWRC_FAILURE;
    }
}
