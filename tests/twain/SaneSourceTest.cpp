// velmora-sane.ds behind the built manager, against SANE's own test backend: the pages compared
// with what scanimage writes for the same device and options, the feeder's batch, injected SANE
// statuses, a stalled device, one that goes away in the middle of a sheet (the tests' own
// backend), the capability negotiation, native transfer and the image layout.

#include "twain/SaneTestBackend.h"

#include "support/TempFolder.h"
#include "support/TestRows.h"
#include "twain/TwainTypes.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillet::test {
namespace {

namespace fs = std::filesystem;

struct Events {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<TW_UINT16> messages;
    std::size_t taken = 0;

    std::optional<TW_UINT16> next() {
        std::unique_lock hold(lock);
        // A guard against a hang, not a measurement.
        if (!arrived.wait_for(hold, std::chrono::seconds(30),
                              [this] { return taken < messages.size(); })) {
            return std::nullopt;
        }
        return messages[taken++];
    }
};

TW_UINT16 onEvent(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16 msg,
                  TW_MEMREF refCon) {
    auto* events = static_cast<Events*>(refCon);
    {
        std::lock_guard hold(events->lock);
        events->messages.push_back(msg);
    }
    events->arrived.notify_all();
    return TWRC_SUCCESS;
}

// One received page: its image information and bytes, or how its transfer ended.
struct Received {
    TW_IMAGEINFO info{};
    TW_UINT16 infoRc = TWRC_FAILURE;
    TW_UINT16 rc = TWRC_FAILURE; // of the last DAT_IMAGEMEMXFER
    TW_UINT16 condition = TWCC_SUCCESS;
    std::vector<std::uint8_t> bytes;
    TW_UINT16 pending = 0;
};

// An application of our own over a copy of the built manager, with velmora-sane.ds copied into
// a data-source folder of the test's own.
class SaneSource : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* why = test::whySaneScansAreSkipped()) {
            GTEST_SKIP() << why;
        }
        const std::string lib = temp_.makeFolder("lib");
        fs::copy_file(QUILLET_TWAINDSM_PATH, lib + "/libtwaindsm.so.2");
        fs::copy_file(QUILLET_TWAINDSM_IDENTITY_PATH, lib + "/twaindsm-identity");
        manager_ = dlopen((lib + "/libtwaindsm.so.2").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(manager_, nullptr) << dlerror();
        dsm_ = reinterpret_cast<DSM_ENTRY_PROC>(dlsym(manager_, DSM_ENTRY_NAME));
        free_ = reinterpret_cast<DSM_MEM_FREE_PROC>(dlsym(manager_, DSM_MEM_FREE_NAME));
        ASSERT_TRUE(dsm_ && free_);
        sources_ = temp_.makeFolder("sources");
        fs::copy_file(QUILLET_SANE_DS, sources_ + "/velmora-sane.ds");
        ::setenv("TWAIN_DS_PATH", sources_.c_str(), 1);
        app_.Version.Language = TWLG_ENGLISH_USA;
        app_.Version.Country = TWCY_USA;
        app_.ProtocolMajor = 2;
        app_.ProtocolMinor = 4;
        app_.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
        std::strcpy(app_.ProductName, "Quillet");
    }
    void TearDown() override {
        if (manager_) {
            if (open_) {
                TW_USERINTERFACE ui{};
                toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
                toManager(DAT_IDENTITY, MSG_CLOSEDS, &source_);
            }
            toManager(DAT_PARENT, MSG_CLOSEDSM, nullptr);
            dlclose(manager_);
        }
        ::unsetenv("TWAIN_DS_PATH");
    }

    void writeIni(const std::string& ini) const {
        std::ofstream(sources_ + "/velmora-sane.ini") << ini;
    }

    TW_UINT16 toManager(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        return dsm_(&app_, nullptr, DG_CONTROL, dat, msg, data);
    }
    TW_UINT16 toSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        return dsm_(&app_, &source_, dg, dat, msg, data);
    }
    TW_UINT16 condition() {
        TW_STATUS status{};
        EXPECT_EQ(toSource(DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
        return status.ConditionCode;
    }

    // The manager's list of product names.
    std::vector<std::string> listed() {
        std::vector<std::string> names;
        TW_IDENTITY id{};
        for (TW_UINT16 rc = toManager(DAT_IDENTITY, MSG_GETFIRST, &id); rc == TWRC_SUCCESS;
             rc = toManager(DAT_IDENTITY, MSG_GETNEXT, &id)) {
            names.emplace_back(id.ProductName);
        }
        return names;
    }

    void open() {
        ASSERT_EQ(toManager(DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_SUCCESS);
        ASSERT_EQ(toManager(DAT_IDENTITY, MSG_GETFIRST, &source_), TWRC_SUCCESS);
        ASSERT_EQ(toManager(DAT_IDENTITY, MSG_OPENDS, &source_), TWRC_SUCCESS);
        open_ = true;
        TW_CALLBACK2 callback{};
        callback.CallBackProc = reinterpret_cast<TW_MEMREF>(&onEvent);
        callback.RefCon = reinterpret_cast<TW_UINTPTR>(&events_);
        ASSERT_EQ(toSource(DG_CONTROL, DAT_CALLBACK2, MSG_REGISTER_CALLBACK, &callback),
                  TWRC_SUCCESS);
    }

    TW_UINT16 set(TW_UINT16 cap, TW_UINT16 type, TW_UINT32 value) {
        TW_ONEVALUE one{type, value};
        TW_CAPABILITY c{cap, TWON_ONEVALUE, &one};
        return toSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
    }

    // MSG_GET / GETCURRENT / GETDEFAULT / RESET / QUERYSUPPORT: the container's bytes.
    std::optional<std::vector<std::uint8_t>> ask(TW_UINT16 cap, TW_UINT16 msg,
                                                 TW_UINT16* conType = nullptr) {
        TW_CAPABILITY c{cap, TWON_DONTCARE16, nullptr};
        if (toSource(DG_CONTROL, DAT_CAPABILITY, msg, &c) != TWRC_SUCCESS) {
            return std::nullopt;
        }
        std::size_t size = sizeof(TW_ONEVALUE);
        TW_UINT16 itemType = 0;
        std::memcpy(&itemType, c.hContainer, 2);
        TW_UINT32 count = 0;
        std::memcpy(&count, static_cast<char*>(c.hContainer) + 2, 4);
        if (c.ConType == TWON_ENUMERATION) {
            size = enumerationBytes(itemType, count);
        } else if (c.ConType == TWON_ARRAY) {
            size = arrayBytes(itemType, count);
        } else if (c.ConType == TWON_RANGE) {
            size = sizeof(TW_RANGE);
        }
        const auto* base = static_cast<const std::uint8_t*>(c.hContainer);
        std::vector<std::uint8_t> bytes(base, base + size);
        if (conType) {
            *conType = c.ConType;
        }
        free_(c.hContainer);
        return bytes;
    }
    std::optional<TW_UINT32> current(TW_UINT16 cap) {
        const auto bytes = ask(cap, MSG_GETCURRENT);
        if (!bytes) {
            return std::nullopt;
        }
        TW_ONEVALUE one{};
        std::memcpy(&one, bytes->data(), sizeof one);
        const TW_UINT32 item = one.Item;
        return item;
    }

    void enable() {
        TW_USERINTERFACE ui{};
        ASSERT_EQ(toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    }
    // Back to state 3: the source disables and closes, whatever its batch did.
    void disableAndClose() {
        TW_USERINTERFACE ui{};
        EXPECT_EQ(toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
        EXPECT_EQ(toManager(DAT_IDENTITY, MSG_CLOSEDS, &source_), TWRC_SUCCESS);
        open_ = false;
    }

    // One page through the memory transfer, as the program's transfer loop asks for it.
    Received receive() {
        Received page;
        page.infoRc = toSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &page.info);
        if (page.infoRc != TWRC_SUCCESS) {
            page.condition = condition();
        } else {
            TW_SETUPMEMXFER setup{};
            EXPECT_EQ(toSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
            std::vector<std::uint8_t> strip(setup.Preferred);
            for (;;) {
                TW_IMAGEMEMXFER xfer{};
                xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, setup.Preferred, strip.data()};
                page.rc = toSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
                if (page.rc != TWRC_SUCCESS && page.rc != TWRC_XFERDONE) {
                    page.condition = page.rc == TWRC_FAILURE ? condition() : TWCC_SUCCESS;
                    break;
                }
                const TW_UINT32 written = xfer.BytesWritten;
                const TW_UINT32 offset = xfer.YOffset;
                const TW_UINT32 perRow = xfer.BytesPerRow;
                EXPECT_EQ(std::size_t{offset} * perRow, page.bytes.size());
                page.bytes.insert(page.bytes.end(), strip.begin(), strip.begin() + written);
                if (page.rc == TWRC_XFERDONE) {
                    break;
                }
            }
        }
        TW_PENDINGXFERS xfers{};
        EXPECT_EQ(toSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &xfers), TWRC_SUCCESS);
        page.pending = xfers.Count;
        return page;
    }

    TempFolder temp_;
    std::string sources_;
    void* manager_ = nullptr;
    DSM_ENTRY_PROC dsm_ = nullptr;
    DSM_MEM_FREE_PROC free_ = nullptr;
    TW_IDENTITY app_{};
    TW_IDENTITY source_{};
    bool open_ = false;
    Events events_;
};

// The PNM samples in the memory transfer's layout: P4 has 1 = black, the transfer 0 = black.
std::vector<std::uint8_t> transferLayout(const Pnm& pnm) {
    std::vector<std::uint8_t> bytes = pnm.data;
    if (pnm.kind == '4') {
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(~b);
        }
    }
    return bytes;
}

struct PixelCase {
    const char* name;
    const char* scan;      // [Scan] of the source
    const char* scanimage; // the same as scanimage options
    TW_INT16 pixelType;
    TW_INT16 bitsPerPixel;

    friend void PrintTo(const PixelCase& c, std::ostream* os) {
        test::printRow(os, c.name, "scan", c.scan, "scanimage", c.scanimage, "pixelType",
                       c.pixelType, "bitsPerPixel", c.bitsPerPixel);
    }
};

class SaneSourcePixels : public SaneSource, public ::testing::WithParamInterface<PixelCase> {};

TEST_P(SaneSourcePixels, PagesCarryWhatScanimageWrites) {
    const PixelCase& c = GetParam();
    SaneTestBackend backend;
    const auto expected = scanimagePnm(backend, "test:0", c.scanimage);
    ASSERT_TRUE(expected) << "scanimage gave no image";
    writeIni(std::string("[Device]\nName=test:0\n[Scan]\n") + c.scan);
    open();
    enable();
    ASSERT_EQ(events_.next(), MSG_XFERREADY);
    const Received page = receive();
    ASSERT_EQ(page.infoRc, TWRC_SUCCESS);
    EXPECT_EQ(page.rc, TWRC_XFERDONE);
    EXPECT_EQ(page.info.PixelType, c.pixelType);
    EXPECT_EQ(page.info.BitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(static_cast<std::uint32_t>(page.info.ImageWidth), expected->width);
    EXPECT_EQ(static_cast<std::uint32_t>(page.info.ImageLength), expected->height);
    EXPECT_EQ(page.bytes, transferLayout(*expected));
    EXPECT_EQ(page.pending, 0); // the flatbed gives one page per enable
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SaneSourcePixels,
    ::testing::Values(
        PixelCase{"Gray75", "PixelType=gray\nResolution=75\nLeft=0\nTop=0\nWidth=60\nHeight=80\n",
                  "--mode Gray --depth 8 --resolution 75 -l 0 -t 0 -x 60 -y 80", TWPT_GRAY, 8},
        PixelCase{"Rgb100Offset",
                  "PixelType=rgb\nResolution=100\nLeft=10\nTop=20\nWidth=50\nHeight=40\n",
                  "--mode Color --depth 8 --resolution 100 -l 10 -t 20 -x 50 -y 40", TWPT_RGB, 24},
        PixelCase{"Bw150", "PixelType=bw\nResolution=150\nLeft=5\nTop=0\nWidth=33\nHeight=30\n",
                  "--mode Gray --depth 1 --resolution 150 -l 5 -t 0 -x 33 -y 30", TWPT_BW, 1},
        PixelCase{"Gray300Small",
                  "PixelType=gray\nResolution=300\nLeft=100\nTop=150\nWidth=20\nHeight=10\n",
                  "--mode Gray --depth 8 --resolution 300 -l 100 -t 150 -x 20 -y 10", TWPT_GRAY,
                  8}),
    [](const auto& row) { return std::string(row.param.name); });

// A hand scanner does not know its length in advance (lines = -1): the page is read whole and
// reported with its real length.
TEST_F(SaneSource, PageOfUnknownLengthGetsItsRealLength) {
    SaneTestBackend backend("hand-scanner true\n");
    const auto expected =
        scanimagePnm(backend, "test:0", "--mode Gray --depth 8 --resolution 50 --hand-scanner=yes");
    ASSERT_TRUE(expected);
    writeIni("[Device]\nName=test:0\n[Scan]\nPixelType=gray\nResolution=50\n");
    open();
    enable();
    ASSERT_EQ(events_.next(), MSG_XFERREADY);
    const Received page = receive();
    ASSERT_EQ(page.infoRc, TWRC_SUCCESS);
    EXPECT_GT(page.info.ImageLength, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(page.info.ImageLength), expected->height);
    EXPECT_EQ(page.bytes, transferLayout(*expected));
}

// The test backend's feeder is empty after 10 sheets: a batch of 10 pages announced by one
// MSG_XFERREADY, then SANE_STATUS_NO_DOCS ends it.
TEST_F(SaneSource, FeederBatchEndsWhenTheFeederIsEmpty) {
    SaneTestBackend backend;
    writeIni("[Device]\nName=test:0\n[Scan]\nPixelType=gray\nResolution=50\nWidth=30\n"
             "Height=40\nSource=Automatic Document Feeder\n");
    open();
    EXPECT_EQ(current(CAP_FEEDERENABLED), 1u);
    enable();
    ASSERT_EQ(events_.next(), MSG_XFERREADY);
    int pages = 0;
    TW_UINT16 pending = 0;
    do {
        const Received page = receive();
        ASSERT_EQ(page.rc, TWRC_XFERDONE) << "page " << pages + 1;
        ++pages;
        pending = page.pending;
    } while (pending != 0 && pages < 20);
    EXPECT_EQ(pages, 10);
    TW_USERINTERFACE ui{};
    EXPECT_EQ(toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(events_.messages.size(), 1u);
}

TEST_F(SaneSource, TransferCountLimitsTheBatch) {
    SaneTestBackend backend;
    writeIni("[Device]\nName=test:0\n[Scan]\nResolution=50\nWidth=20\nHeight=20\n"
             "Source=Automatic Document Feeder\n");
    open();
    ASSERT_EQ(set(CAP_XFERCOUNT, TWTY_INT16, 3), TWRC_SUCCESS);
    enable();
    ASSERT_EQ(events_.next(), MSG_XFERREADY);
    EXPECT_EQ(receive().pending, 2);
    EXPECT_EQ(receive().pending, 1);
    EXPECT_EQ(receive().pending, 0);
}

struct FaultCase {
    const char* name;
    const char* status;  // read-status-code of the test backend
    TW_UINT16 condition; // of the failed page; TWCC_SUCCESS: no page, the feeder was empty

    friend void PrintTo(const FaultCase& c, std::ostream* os) {
        test::printRow(os, c.name, "status", c.status, "condition", c.condition);
    }
};

class SaneSourceFaults : public SaneSource, public ::testing::WithParamInterface<FaultCase> {};

// A status injected into sane_read ends the page with TWRC_FAILURE and its condition code and
// ends the batch (SANE_STATUS_NO_DOCS before the first byte: no page, the source asks to be
// closed); the source can be disabled, closed and used again.
TEST_P(SaneSourceFaults, StatusEndsThePageAndTheBatch) {
    const FaultCase& c = GetParam();
    SaneTestBackend backend(std::string("read-status-code \"") + c.status + "\"\n");
    writeIni("[Device]\nName=test:0\n[Scan]\nResolution=50\nWidth=20\nHeight=20\n"
             "Source=Automatic Document Feeder\n");
    open();
    enable();
    if (c.condition == TWCC_SUCCESS) {
        EXPECT_EQ(events_.next(), MSG_CLOSEDSREQ);
    } else {
        ASSERT_EQ(events_.next(), MSG_XFERREADY);
        const Received page = receive();
        EXPECT_EQ(page.infoRc, TWRC_SUCCESS);
        EXPECT_EQ(page.rc, TWRC_FAILURE);
        EXPECT_EQ(page.condition, c.condition);
        EXPECT_EQ(page.pending, 0);
    }
    disableAndClose();

    backend.configure("");
    writeIni("[Device]\nName=test:0\n[Scan]\nResolution=50\nWidth=20\nHeight=20\n");
    ASSERT_EQ(toManager(DAT_IDENTITY, MSG_OPENDS, &source_), TWRC_SUCCESS);
    open_ = true;
    TW_CALLBACK2 callback{};
    callback.CallBackProc = reinterpret_cast<TW_MEMREF>(&onEvent);
    callback.RefCon = reinterpret_cast<TW_UINTPTR>(&events_);
    ASSERT_EQ(toSource(DG_CONTROL, DAT_CALLBACK2, MSG_REGISTER_CALLBACK, &callback), TWRC_SUCCESS);
    enable();
    ASSERT_EQ(events_.next(), MSG_XFERREADY);
    const Received again = receive(); // from the flatbed: one page, and the batch is over
    EXPECT_EQ(again.rc, TWRC_XFERDONE);
    EXPECT_EQ(again.pending, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SaneSourceFaults,
    ::testing::Values(FaultCase{"Jammed", "SANE_STATUS_JAMMED", TWCC_PAPERJAM},
                      FaultCase{"CoverOpen", "SANE_STATUS_COVER_OPEN", TWCC_INTERLOCK},
                      FaultCase{"IoError", "SANE_STATUS_IO_ERROR", TWCC_OPERATIONERROR},
                      FaultCase{"NoDocs", "SANE_STATUS_NO_DOCS", TWCC_SUCCESS},
                      FaultCase{"NoMemory", "SANE_STATUS_NO_MEM", TWCC_LOWMEMORY}),
    [](const auto& row) { return std::string(row.param.name); });

// A device that goes quiet for longer than Timeout is given up: the page fails at once instead
// of after the hours the slowed backend would take, and the source closes.
TEST_F(SaneSource, StalledDeviceIsCancelledAfterTheTimeout) {
    SaneTestBackend backend("read-delay true\nread-delay-duration 200000\nread-limit true\n"
                            "read-limit-size 1\n");
    // 200 x 200 one-byte reads, each followed by 0.2 s: more than two hours without the timeout.
    writeIni("[Device]\nName=test:0\nTimeout=0.05\n[Scan]\nPixelType=gray\nResolution=254\n"
             "Width=20\nHeight=20\n");
    open();
    const auto started = std::chrono::steady_clock::now();
    enable();
    ASSERT_EQ(events_.next(), MSG_XFERREADY);
    const Received page = receive();
    EXPECT_NE(page.infoRc == TWRC_SUCCESS ? page.rc : page.infoRc, TWRC_XFERDONE);
    EXPECT_EQ(page.condition, TWCC_OPERATIONERROR);
    EXPECT_EQ(page.pending, 0);
    disableAndClose();
    // A guard that the cancel took, generous for a loaded machine; not a measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

struct VanishCase {
    const char* name;
    const char* plan; // how the device goes away at its second sheet (VanishingScanner.h)
    TW_UINT16 infoRc; // DAT_IMAGEINFO of the second page

    friend void PrintTo(const VanishCase& c, std::ostream* os) {
        test::printRow(os, c.name, "plan", c.plan, "infoRc", c.infoRc);
    }
};

class SaneSourceVanishing : public SaneSource, public ::testing::WithParamInterface<VanishCase> {};

// A device that goes away in the middle of the feeder's second sheet: the first page comes
// whole, the second fails with TWCC_OPERATIONERROR (a sheet cut short is never delivered as a
// page), the batch ends, and the source disables and closes.
TEST_P(SaneSourceVanishing, PageInProgressFailsAndTheBatchEnds) {
    const VanishCase& c = GetParam();
    SaneTestBackend backend;
    backend.useVanishingScanner(c.plan);
    // A Timeout that only a device that stopped delivering reaches.
    writeIni(std::string("[Device]\nName=") + vanishing::kDevice +
             "\nTimeout=0.2\n[Scan]\nSource=" + vanishing::kFeeder + "\n");
    open();
    enable();
    ASSERT_EQ(events_.next(), MSG_XFERREADY);
    const Received first = receive();
    EXPECT_EQ(first.rc, TWRC_XFERDONE);
    EXPECT_EQ(first.info.ImageLength, vanishing::kLines);
    EXPECT_EQ(first.bytes, vanishing::sheetSamples(1));
    EXPECT_NE(first.pending, 0); // the failed sheet is still offered (1, or -1 from a feeder)
    const Received second = receive();
    EXPECT_EQ(second.infoRc, c.infoRc);
    if (second.infoRc == TWRC_SUCCESS) {
        EXPECT_EQ(second.rc, TWRC_FAILURE);
        EXPECT_TRUE(second.bytes.empty());
    }
    EXPECT_EQ(second.condition, TWCC_OPERATIONERROR);
    EXPECT_EQ(second.pending, 0);
    disableAndClose();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SaneSourceVanishing,
    ::testing::Values(
        // Rows of 40 bytes: sheet 2 ends after 10 of its 30 rows, inside its 11th, before its
        // first; its read or its start fails; or it gives no more bytes after 10 rows.
        VanishCase{"EndsEarly", "2 400 eof", TWRC_SUCCESS},
        VanishCase{"EndsInsideARow", "2 410 eof", TWRC_SUCCESS},
        VanishCase{"EndsBeforeItsFirstRow", "2 0 eof", TWRC_SUCCESS},
        VanishCase{"EndsInsideARowOfUnknownLength", "2 410 eof unknown", TWRC_SUCCESS},
        VanishCase{"ReadFails", "2 400 io", TWRC_SUCCESS},
        VanishCase{"StartFails", "2 0 start", TWRC_FAILURE},
        VanishCase{"GoesSilent", "2 400 silent", TWRC_SUCCESS}),
    [](const auto& row) { return std::string(row.param.name); });

// Unloading the manager (and with it the source) in the middle of a slow read is safe.
TEST_F(SaneSource, UnloadingDuringAReadIsSafe) {
    SaneTestBackend backend("read-delay true\nread-delay-duration 20000\n");
    writeIni("[Device]\nName=test:0\n[Scan]\nPixelType=gray\nResolution=100\n");
    open();
    enable();
    open_ = false; // TearDown closes the manager with the source enabled and reading
}

struct CapabilityCase {
    const char* name;
    TW_UINT16 cap;
    TW_UINT16 msg; // MSG_SET with `value`, else a read
    TW_UINT16 itemType;
    TW_UINT32 value;
    TW_UINT16 rc;
    TW_UINT16 condition;          // after a failure
    std::optional<TW_UINT32> now; // MSG_GETCURRENT afterwards

    friend void PrintTo(const CapabilityCase& c, std::ostream* os) {
        test::printRow(os, c.name, "cap", c.cap, "msg", c.msg, "itemType", c.itemType, "value",
                       c.value, "rc", c.rc, "condition", c.condition, "now", c.now);
    }
};

class SaneSourceCapabilities : public SaneSource,
                               public ::testing::WithParamInterface<CapabilityCase> {};

constexpr TW_UINT32 fix(int whole) {
    return static_cast<TW_UINT32>(whole) & 0xffffu;
}

// What the test device offers and what MSG_SET refuses (test:0 has Gray and Color at depths 1,
// 8 and 16, resolution 1..1200 dpi, an area of 200 x 200 mm, a flatbed and a feeder, no duplex).
TEST_P(SaneSourceCapabilities, NegotiatesWhatTheDeviceOffers) {
    const CapabilityCase& c = GetParam();
    SaneTestBackend backend;
    writeIni("[Device]\nName=test:0\n[Scan]\nPixelType=gray\nResolution=100\n");
    open();
    TW_UINT16 rc = TWRC_FAILURE;
    if (c.msg == MSG_SET) {
        rc = set(c.cap, c.itemType, c.value);
    } else {
        rc = ask(c.cap, c.msg) ? TWRC_SUCCESS : TWRC_FAILURE;
    }
    EXPECT_EQ(rc, c.rc);
    if (rc == TWRC_FAILURE) {
        EXPECT_EQ(condition(), c.condition);
    }
    if (c.now) {
        EXPECT_EQ(current(c.cap), c.now);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaneSourceCapabilities,
    ::testing::Values(
        CapabilityCase{"PixelTypeRgb", ICAP_PIXELTYPE, MSG_SET, TWTY_UINT16, TWPT_RGB, TWRC_SUCCESS,
                       0, TWPT_RGB},
        CapabilityCase{"PixelTypeBwByDepth", ICAP_PIXELTYPE, MSG_SET, TWTY_UINT16, TWPT_BW,
                       TWRC_SUCCESS, 0, TWPT_BW},
        CapabilityCase{"PixelTypePalette", ICAP_PIXELTYPE, MSG_SET, TWTY_UINT16, 3, TWRC_FAILURE,
                       TWCC_BADVALUE, TWPT_GRAY},
        CapabilityCase{"BitDepthOfGray", ICAP_BITDEPTH, MSG_SET, TWTY_UINT16, 8, TWRC_SUCCESS, 0,
                       8},
        CapabilityCase{"BitDepth16", ICAP_BITDEPTH, MSG_SET, TWTY_UINT16, 16, TWRC_FAILURE,
                       TWCC_BADVALUE, 8},
        CapabilityCase{"ResolutionInRange", ICAP_XRESOLUTION, MSG_SET, TWTY_FIX32, fix(600),
                       TWRC_SUCCESS, 0, fix(600)},
        CapabilityCase{"ResolutionAboveRange", ICAP_XRESOLUTION, MSG_SET, TWTY_FIX32, fix(2400),
                       TWRC_FAILURE, TWCC_BADVALUE, fix(100)},
        CapabilityCase{"YResolutionFollows", ICAP_YRESOLUTION, MSG_SET, TWTY_FIX32, fix(75),
                       TWRC_SUCCESS, 0, fix(75)},
        CapabilityCase{"MemoryTransfer", ICAP_XFERMECH, MSG_SET, TWTY_UINT16, TWSX_MEMORY,
                       TWRC_SUCCESS, 0, TWSX_MEMORY},
        CapabilityCase{"NoFileTransfer", ICAP_XFERMECH, MSG_SET, TWTY_UINT16, TWSX_FILE,
                       TWRC_FAILURE, TWCC_BADVALUE, TWSX_NATIVE},
        CapabilityCase{"NoCompression", ICAP_COMPRESSION, MSG_SET, TWTY_UINT16, TWCP_GROUP4,
                       TWRC_FAILURE, TWCC_BADVALUE, TWCP_NONE},
        CapabilityCase{"WholeArea", ICAP_SUPPORTEDSIZES, MSG_SET, TWTY_UINT16, TWSS_NONE,
                       TWRC_SUCCESS, 0, TWSS_NONE},
        CapabilityCase{"A4DoesNotFit", ICAP_SUPPORTEDSIZES, MSG_SET, TWTY_UINT16, TWSS_A4,
                       TWRC_FAILURE, TWCC_BADVALUE, TWSS_NONE},
        CapabilityCase{"FeederOn", CAP_FEEDERENABLED, MSG_SET, TWTY_BOOL, 1, TWRC_SUCCESS, 0, 1},
        CapabilityCase{"NoDuplexUnit", CAP_DUPLEXENABLED, MSG_GET, 0, 0, TWRC_FAILURE,
                       TWCC_CAPUNSUPPORTED, std::nullopt},
        CapabilityCase{"NoFeederSensor", CAP_FEEDERLOADED, MSG_GET, 0, 0, TWRC_FAILURE,
                       TWCC_CAPUNSUPPORTED, std::nullopt},
        CapabilityCase{"PhysicalWidth", ICAP_PHYSICALWIDTH, MSG_GET, 0, 0, TWRC_SUCCESS, 0,
                       0xdfbf0007u}, // 200 mm = 7.874 inches
        CapabilityCase{"WidthIsReadOnly", ICAP_PHYSICALWIDTH, MSG_SET, TWTY_FIX32, fix(5),
                       TWRC_FAILURE, TWCC_CAPBADOPERATION, std::nullopt},
        CapabilityCase{"DeviceOnline", CAP_DEVICEONLINE, MSG_GET, 0, 0, TWRC_SUCCESS, 0, 1},
        CapabilityCase{"BitOrder", ICAP_BITORDER, MSG_SET, TWTY_UINT16, TWBO_LSBFIRST, TWRC_FAILURE,
                       TWCC_BADVALUE, TWBO_MSBFIRST},
        CapabilityCase{"Chunky", ICAP_PLANARCHUNKY, MSG_SET, TWTY_UINT16, TWPC_PLANAR, TWRC_FAILURE,
                       TWCC_BADVALUE, TWPC_CHUNKY},
        CapabilityCase{"IndicatorsOff", CAP_INDICATORS, MSG_SET, TWTY_BOOL, 0, TWRC_SUCCESS, 0, 0},
        CapabilityCase{"XferCountAll", CAP_XFERCOUNT, MSG_SET, TWTY_INT16, 0xffff, TWRC_SUCCESS, 0,
                       0xffffffffu},
        CapabilityCase{"XferCountZero", CAP_XFERCOUNT, MSG_SET, TWTY_INT16, 0, TWRC_FAILURE,
                       TWCC_BADVALUE, 0xffffffffu},
        CapabilityCase{"UnknownCap", 0x8123, MSG_GET, 0, 0, TWRC_FAILURE, TWCC_CAPUNSUPPORTED,
                       std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// The containers MSG_GET answers: the resolution as the device's range, the pixel types as an
// enumeration of what its modes give, CAP_SUPPORTEDCAPS as an array.
TEST_F(SaneSource, GetAnswersTheDevicesConstraints) {
    SaneTestBackend backend;
    writeIni("[Device]\nName=test:0\n[Scan]\nPixelType=rgb\nResolution=150\n");
    open();
    TW_UINT16 type = 0;
    const auto range = ask(ICAP_XRESOLUTION, MSG_GET, &type);
    ASSERT_TRUE(range);
    ASSERT_EQ(type, TWON_RANGE);
    TW_RANGE r{};
    std::memcpy(&r, range->data(), sizeof r);
    // Copied out of the packed record before comparing.
    const TW_UINT16 itemType = r.ItemType;
    const TW_UINT32 low = r.MinValue, high = r.MaxValue, step = r.StepSize, now = r.CurrentValue;
    EXPECT_EQ(itemType, TWTY_FIX32);
    EXPECT_EQ(low, fix(1));
    EXPECT_EQ(high, fix(1200));
    EXPECT_EQ(step, fix(1));
    EXPECT_EQ(now, fix(150));

    const auto types = ask(ICAP_PIXELTYPE, MSG_GET, &type);
    ASSERT_TRUE(types);
    ASSERT_EQ(type, TWON_ENUMERATION);
    TW_ENUMERATION e{};
    std::memcpy(&e, types->data(), offsetof(TW_ENUMERATION, ItemList));
    const TW_UINT32 count = e.NumItems, index = e.CurrentIndex;
    ASSERT_EQ(count, 3u);
    std::vector<TW_UINT16> items(3);
    std::memcpy(items.data(), types->data() + offsetof(TW_ENUMERATION, ItemList), 6);
    EXPECT_EQ(items, (std::vector<TW_UINT16>{TWPT_BW, TWPT_GRAY, TWPT_RGB}));
    EXPECT_EQ(index, 2u);

    const auto caps = ask(CAP_SUPPORTEDCAPS, MSG_GET, &type);
    ASSERT_TRUE(caps);
    EXPECT_EQ(type, TWON_ARRAY);
    // Capabilities are set in state 4 only.
    enable();
    EXPECT_EQ(set(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY), TWRC_FAILURE);
}

// The image layout is the scan area in inches; setting it changes the pages' size.
TEST_F(SaneSource, ImageLayoutSetsTheScanArea) {
    SaneTestBackend backend;
    writeIni("[Device]\nName=test:0\n[Scan]\nPixelType=gray\nResolution=100\n");
    open();
    TW_IMAGELAYOUT layout{};
    ASSERT_EQ(toSource(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_SUCCESS);
    EXPECT_EQ(layout.Frame.Right.Whole, 7); // the whole 200 mm
    layout.Frame = {};
    layout.Frame.Left.Whole = 1;
    layout.Frame.Right.Whole = 2;
    layout.Frame.Top.Whole = 1;
    layout.Frame.Bottom.Whole = 3;
    // The test device moves its edges in whole millimetres: 25.4 .. 50.8 mm becomes 25 .. 51.
    ASSERT_EQ(toSource(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_CHECKSTATUS);
    EXPECT_EQ(layout.Frame.Left.Whole, 0);
    EXPECT_EQ(layout.Frame.Left.Frac, 0xfbf8); // 25 mm = 0.98425 inches
    TW_IMAGELAYOUT now{};
    ASSERT_EQ(toSource(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETCURRENT, &now), TWRC_SUCCESS);
    EXPECT_EQ(std::memcmp(&now.Frame, &layout.Frame, sizeof now.Frame), 0);
    layout.Frame.Right.Whole = 9; // beyond the device
    EXPECT_EQ(toSource(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_FAILURE);
    EXPECT_EQ(condition(), TWCC_BADVALUE);
    enable();
    ASSERT_EQ(events_.next(), MSG_XFERREADY);
    const Received page = receive();
    EXPECT_EQ(page.info.ImageWidth, 102);  // 26 mm at 100 dpi
    EXPECT_EQ(page.info.ImageLength, 200); // 50.8 mm
}

// Native transfer hands over the page as a complete TIFF in a handle of the manager's.
TEST_F(SaneSource, NativeTransferGivesATiff) {
    SaneTestBackend backend;
    const auto expected = scanimagePnm(
        backend, "test:0", "--mode Color --depth 8 --resolution 50 -l 0 -t 0 -x 40 -y 30");
    ASSERT_TRUE(expected);
    writeIni("[Device]\nName=test:0\n[Scan]\nPixelType=rgb\nResolution=50\nWidth=40\n"
             "Height=30\n");
    open();
    EXPECT_EQ(current(ICAP_XFERMECH), TWSX_NATIVE);
    enable();
    ASSERT_EQ(events_.next(), MSG_XFERREADY);
    TW_HANDLE image = nullptr;
    ASSERT_EQ(toSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &image), TWRC_XFERDONE);
    ASSERT_NE(image, nullptr);
    // Saved as an application would save it (the handle holds the TIFF and at most the
    // allocator's rounding after it), then read with tools nobody here wrote.
    const std::string path = temp_.file("native.tif");
    std::ofstream(path, std::ios::binary)
        .write(static_cast<const char*>(image),
               static_cast<std::streamsize>(malloc_usable_size(image)));
    free_(image);
    const std::string info = commandOutput("tiffinfo '" + path + "' 2>&1");
    EXPECT_NE(info.find("Image Width: " + std::to_string(expected->width) +
                        " Image Length: " + std::to_string(expected->height)),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("Compression Scheme: None"), std::string::npos) << info;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(TIFFScanlineSize(tif)) *
                                     expected->height);
    for (std::uint32_t y = 0; y < expected->height; ++y) {
        TIFFReadScanline(tif, pixels.data() + y * static_cast<std::size_t>(TIFFScanlineSize(tif)),
                         y);
    }
    TIFFClose(tif);
    EXPECT_EQ(pixels, expected->data);
    TW_PENDINGXFERS xfers{};
    EXPECT_EQ(toSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &xfers), TWRC_SUCCESS);
}

// DAT_XFERGROUP is the image group; the manager lists the source by the device's own name.
TEST_F(SaneSource, ListedByTheDevicesName) {
    SaneTestBackend backend;
    writeIni("[Device]\nName=test:1\n");
    ASSERT_EQ(toManager(DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_SUCCESS);
    EXPECT_EQ(listed(), (std::vector<std::string>{"Noname frontend-tester"}));
    writeIni("[Identity]\nProductName=Office Scanner\n[Device]\nName=test:1\n");
    ASSERT_EQ(toManager(DAT_PARENT, MSG_CLOSEDSM, nullptr), TWRC_SUCCESS);
    ASSERT_EQ(toManager(DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_SUCCESS);
    EXPECT_EQ(listed(), (std::vector<std::string>{"Office Scanner"}));
    ASSERT_EQ(toManager(DAT_IDENTITY, MSG_GETFIRST, &source_), TWRC_SUCCESS);
    ASSERT_EQ(toManager(DAT_IDENTITY, MSG_OPENDS, &source_), TWRC_SUCCESS);
    open_ = true;
    TW_UINT32 group = 0;
    EXPECT_EQ(toSource(DG_CONTROL, DAT_XFERGROUP, MSG_GET, &group), TWRC_SUCCESS);
    EXPECT_EQ(group, DG_IMAGE);
}

// A device that is not there: MSG_OPENDS fails and says why.
TEST_F(SaneSource, MissingDeviceDoesNotOpen) {
    SaneTestBackend backend;
    writeIni("[Identity]\nProductName=Gone\n[Device]\nName=test:9\n");
    ASSERT_EQ(toManager(DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_SUCCESS);
    ASSERT_EQ(toManager(DAT_IDENTITY, MSG_GETFIRST, &source_), TWRC_SUCCESS);
    EXPECT_EQ(toManager(DAT_IDENTITY, MSG_OPENDS, &source_), TWRC_FAILURE);
}

// Setup in a host without a QApplication fails with TWCC_OPERATIONERROR and leaves state 4.
TEST_F(SaneSource, SetupNeedsAQApplication) {
    SaneTestBackend backend;
    writeIni("[Device]\nName=test:0\n");
    open();
    TW_USERINTERFACE ui{};
    EXPECT_EQ(toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &ui), TWRC_FAILURE);
    EXPECT_EQ(condition(), TWCC_OPERATIONERROR);
    EXPECT_EQ(set(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB), TWRC_SUCCESS); // still state 4
}

} // namespace
} // namespace quillet::test
