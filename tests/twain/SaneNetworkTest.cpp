// velmora-sane.ds with a network scanner that does not answer: a loopback eSCL server that takes
// every connection and never replies (tests/support/escl-server.py --silent), reached through
// SANE's real airscan backend. The source gives the device up after its Timeout and says why.

#include "twain/EsclServer.h"
#include "twain/SaneTestBackend.h"

#include "support/TempFolder.h"
#include "twain/TwainTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillet::test {
namespace {

namespace fs = std::filesystem;

TW_UINT16 standInManager(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF) {
    return TWRC_SUCCESS;
}

// MSG_OPENDS of a network device that never answers fails within Timeout with
// TWCC_OPERATIONERROR, and the source stays closed (state 3) and ready to try again.
TEST(SaneNetwork, DeviceThatDoesNotAnswerIsGivenUpAfterTheTimeout) {
    if (const char* why = whySaneScansAreSkipped()) {
        GTEST_SKIP() << why;
    }
    SaneTestBackend backend; // the test process's one SANE configuration folder
    TempFolder folder;
    EsclServer scanner(folder, true);
    ASSERT_FALSE(scanner.port().empty()) << "the eSCL server did not start";
    // airscan alone, reaching the silent server; the folder is read again at every sane_init.
    std::ofstream(backend.path() + "/dll.conf") << "airscan\n";
    std::ofstream(backend.path() + "/airscan.conf")
        << "[devices]\n"
        << scanner.airscanLine("Silent") << "[options]\ndiscovery = disable\n";

    const std::string ds = folder.file("velmora-sane.ds");
    fs::copy_file(QUILLET_SANE_DS, ds);
    folder.write("velmora-sane.ini", "[Device]\nName=airscan:e0:Silent\nTimeout=0.5\n");
    void* library = dlopen(ds.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto entry = reinterpret_cast<DS_ENTRY_PROC>(dlsym(library, DS_ENTRY_NAME));
    ASSERT_NE(entry, nullptr);
    TW_IDENTITY app{};
    app.Id = 1;
    std::strcpy(app.ProductName, "Network test");
    app.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2 | DF_DSM2;
    TW_ENTRYPOINT ep{};
    ep.Size = sizeof ep;
    ep.DSM_Entry = standInManager;
    ASSERT_EQ(entry(&app, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &ep), TWRC_SUCCESS);

    TW_IDENTITY source{};
    source.Id = 2;
    EXPECT_EQ(entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source), TWRC_FAILURE);
    TW_STATUS status{};
    ASSERT_EQ(entry(&app, DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    EXPECT_EQ(status.ConditionCode, TWCC_OPERATIONERROR);
    // Still closed: a capability is out of sequence, not served by a half-open device.
    TW_CAPABILITY c{ICAP_PIXELTYPE, TWON_DONTCARE16, nullptr};
    EXPECT_EQ(entry(&app, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &c), TWRC_FAILURE);
    // The abandoned look keeps the module loaded and ends once the server goes away.
    dlclose(library);
    std::ofstream(backend.path() + "/dll.conf") << "test\n";
}

} // namespace
} // namespace quillet::test
