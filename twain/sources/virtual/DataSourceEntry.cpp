// The exported entry of velmora-virtual.ds.

#include "twain/TwainTypes.h"
#include "twain/sources/common/SourcePaths.h"
#include "twain/sources/virtual/ScannerSettings.h"
#include "twain/sources/virtual/VirtualScanner.h"

#include <memory>
#include <string>

using namespace quillet;

extern "C" __attribute__((visibility("default"))) TW_UINT16
DS_Entry(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

namespace {

// The path this object was loaded by, as the loader knows it: a symbolic link is not resolved,
// so a link foo.ds reads foo.ini beside itself.
std::string ownPath() {
    return sources::loadedPathOf(reinterpret_cast<const void*>(&DS_Entry), "velmora-virtual.ds");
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
