// velmora-sane.ds with a network scanner that does not answer: a loopback eSCL server that takes
// every connection and never replies (tests/support/escl-server.py --silent), reached through
// SANE's real airscan backend. The source gives the device up after its Timeout and says why.

#include "twain/SaneTestBackend.h"

#include "support/TempFolder.h"
#include "twain/TwainTypes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillet::test {
namespace {

namespace fs = std::filesystem;

// The eSCL server of tests/support, run for the life of the object.
class SilentScanner {
public:
    explicit SilentScanner(const TempFolder& folder) {
        const std::string page = folder.file("page.png");
        const std::string make = "convert -size 8x8 xc:white PNG24:'" + page + "'";
        if (std::system(make.c_str()) != 0) {
            return;
        }
        const std::string server =
            (fs::path(__FILE__).parent_path().parent_path() / "support/escl-server.py").string();
        const std::string portFile = folder.file("port");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("python3", "python3", server.c_str(), page.c_str(), portFile.c_str(),
                     "--silent", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // A guard against a server that never starts, not a measurement.
        for (int i = 0; i < 300 && port_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (fs::exists(portFile)) {
                port_ = readFile(portFile);
                while (!port_.empty() && port_.back() == '\n') {
                    port_.pop_back();
                }
            }
        }
    }
    ~SilentScanner() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SilentScanner(const SilentScanner&) = delete;
    SilentScanner& operator=(const SilentScanner&) = delete;

    const std::string& port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::string port_;
};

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
    SilentScanner scanner(folder);
    ASSERT_FALSE(scanner.port().empty()) << "the eSCL server did not start";
    // airscan alone, reaching the silent server; the folder is read again at every sane_init.
    std::ofstream(backend.path() + "/dll.conf") << "airscan\n";
    std::ofstream(backend.path() + "/airscan.conf")
        << "[devices]\n\"Silent\" = http://127.0.0.1:" << scanner.port()
        << "/eSCL, eSCL\n[options]\ndiscovery = disable\n";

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
