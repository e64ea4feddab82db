// The exported entry of velmora-sane.ds.

#include "twain/TwainTypes.h"
#include "twain/sources/common/SourcePaths.h"
#include "twain/sources/sane/SaneScanner.h"
#include "twain/sources/sane/SetupLoader.h"

#include <string>

using namespace quillet;

// Declared ahead of its definition so that ownPath() can take its address, with default visibility
// so that the loader finds it even in a build that hides symbols.
extern "C" __attribute__((visibility("default"))) TW_UINT16
DS_Entry(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

namespace {

std::string ownPath() {
    return sources::loadedPathOf(reinterpret_cast<const void*>(&DS_Entry), "velmora-sane.ds");
}

sanesource::SaneScanner& scanner() {
    // Built by the first triplet and shared by all later ones; if the constructor throws, the next
    // call tries again.
    static sanesource::SaneScanner instance(sources::iniPathBeside(ownPath()));
    return instance;
}

} // namespace

// Asked by the manager's helper right after DAT_IDENTITY / MSG_GET: whether that answer may be
// kept until the source's files change (twain/manager/SourceIdentities.h).
extern "C" __attribute__((visibility("default"))) int DS_IdentityFromFiles() {
    return scanner().identityFromFiles() ? 1 : 0;
}

extern "C" TW_UINT16 DS_Entry(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                              TW_MEMREF data) {
    try {
        sanesource::SaneScanner& source = scanner();
        // The dialog has to be in place before handle() receives this same triplet.
        if (dg == DG_CONTROL && dat == DAT_USERINTERFACE && msg == MSG_ENABLEDSUIONLY) {
            source.setSetupDialog(sanesource::setupDialogFor(ownPath()));
        }
        return source.handle(origin, dg, dat, msg, data);
    } catch (...) {
        return TWRC_FAILURE;
    }
}
