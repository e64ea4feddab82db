// Pages per second from SANE's test backend: through velmora-sane.ds behind our manager (the
// program's memory transfer into one page buffer) beside scanimage alone writing the same pages,
// grey and colour A4 at 300 dpi, a feeder batch of 10 sheets per iteration. Read the two as a
// ratio within one run; the bridge should stay within 1.1 x of scanimage.

#include "support/TempFolder.h"
#include "twain/TwainTypes.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace quillet;

// Both benchmarks compute pages/s from this number, and Bridge rejects a batch of any other
// length, so it has to match what the backend feeds.
constexpr int kSheets = 10; // the test backend's feeder

// A SANE configuration of the test backend whose area holds A4.
struct Backend {
    test::TempFolder folder;
    Backend() {
        // With only "test" listed, SANE loads no other backend and probes no real scanner. The
        // geometry limit is in millimetres, so 300 leaves room for A4's 297.
        folder.write("sane/dll.conf", "test\n");
        folder.write("sane/test.conf", "geometry_max 300.0\ntest-picture \"Color pattern\"\n");
        ::setenv("SANE_CONFIG_DIR", folder.file("sane").c_str(), 1);
    }
};

// Built on first use and shared by both benchmarks. The configuration has to be written and
// SANE_CONFIG_DIR set before anything initialises SANE; scanimage inherits the variable as a child
// process.
Backend& backend() {
    static Backend b;
    return b;
}

const char* modeName(int colour) {
    return colour ? "Color" : "Gray";
}

void Scanimage(benchmark::State& state) {
    Backend& b = backend();
    const std::string out = b.folder.makeFolder("scanimage");
    // The mode, area, resolution and feeder must agree with the ini file Bridge writes, or the
    // ratio compares different work. scanimage replaces %d with the page number, so each iteration
    // reuses the same file names.
    const std::string command = "scanimage -d test:0 --source 'Automatic Document Feeder' --mode " +
                                std::string(modeName(static_cast<int>(state.range(0)))) +
                                " --depth 8 --resolution 300 -l 0 -t 0 -x 210 -y 297 "
                                "--format=pnm --batch='" +
                                out + "/p%d.pnm' >/dev/null 2>&1";
    for (auto _ : state) {
        // Each iteration includes starting the shell and scanimage, which is part of what a batch
        // costs this way.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("scanimage failed");
            break;
        }
    }
    // kIsRate divides the page total by the elapsed time, which UseRealTime makes wall-clock time.
    // CPU time would miss the work done in the child process.
    state.counters["pages/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kSheets), benchmark::Counter::kIsRate);
}
BENCHMARK(Scanimage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Passes the source's transfer-ready event from the callback to the waiting benchmark. The flag is
// read and written under the lock, so an event that comes before the wait is not lost.
struct Ready {
    std::mutex lock;
    std::condition_variable wake;
    bool ready = false;
};

// The last argument is the RefCon given at registration, here the batch's Ready. Other messages
// are accepted and ignored.
TW_UINT16 onEvent(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16 msg, TW_MEMREF ref) {
    auto* r = static_cast<Ready*>(ref);
    if (msg == MSG_XFERREADY) {
        std::lock_guard hold(r->lock);
        r->ready = true;
        r->wake.notify_all();
    }
    return TWRC_SUCCESS;
}

void Bridge(benchmark::State& state) {
    Backend& b = backend();
    const std::string folder = b.folder.makeFolder("bridge");
    std::filesystem::copy_file(QUILLET_TWAINDSM_PATH, folder + "/libtwaindsm.so.2",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(
        std::filesystem::path(QUILLET_TWAINDSM_PATH).parent_path() / "twaindsm-identity",
        folder + "/twaindsm-identity", std::filesystem::copy_options::overwrite_existing);
    b.folder.makeFolder("bridge/sources");
    std::filesystem::copy_file(QUILLET_SANE_DS, folder + "/sources/velmora-sane.ds",
                               std::filesystem::copy_options::overwrite_existing);
    // The temporary stream is destroyed at the end of this statement, so the settings are on file
    // before the manager is loaded.
    std::ofstream(folder + "/sources/velmora-sane.ini")
        << "[Device]\nName=test:0\n[Scan]\nPixelType=" << (state.range(0) ? "rgb" : "gray")
        << "\nResolution=300\nLeft=0\nTop=0\nWidth=210\nHeight=297\n"
           "Source=Automatic Document Feeder\n";
    ::setenv("TWAIN_DS_PATH", (folder + "/sources").c_str(), 1);
    void* manager = dlopen((folder + "/libtwaindsm.so.2").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto dsm = manager ? reinterpret_cast<DSM_ENTRY_PROC>(dlsym(manager, DSM_ENTRY_NAME)) : nullptr;
    if (!dsm) {
        state.SkipWithError("no manager");
        return;
    }
    TW_IDENTITY app{};
    app.ProtocolMajor = 2;
    app.ProtocolMinor = 4;
    app.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
    std::strcpy(app.ProductName, "Bridge benchmark");
    TW_IDENTITY source{};
    dsm(&app, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, nullptr);
    // Kept outside the loop so that later pages of the same size reuse the allocation, as a
    // program with one page buffer would.
    std::vector<std::uint8_t> page;
    for (auto _ : state) {
        // Each batch as the program runs one: open, memory transfer, enable, pages, close.
        Ready ready;
        // The sources folder set up above holds a single source, so the first one found is the
        // SANE bridge. The call fills in the identity that the later triplets pass back.
        dsm(&app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &source);
        if (dsm(&app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source) != TWRC_SUCCESS) {
            state.SkipWithError("source does not open");
            break;
        }
        TW_CALLBACK2 callback{};
        callback.CallBackProc = reinterpret_cast<TW_MEMREF>(&onEvent);
        callback.RefCon = reinterpret_cast<TW_UINTPTR>(&ready);
        // Registered before the source is enabled; otherwise the ready event could pass unseen and
        // the wait below would not end.
        dsm(&app, &source, DG_CONTROL, DAT_CALLBACK2, MSG_REGISTER_CALLBACK, &callback);
        TW_ONEVALUE memory{TWTY_UINT16, TWSX_MEMORY};
        TW_CAPABILITY mech{ICAP_XFERMECH, TWON_ONEVALUE, &memory};
        // TWAIN takes capability settings while the source is open but not yet enabled, so the
        // memory mechanism is chosen before MSG_ENABLEDS.
        dsm(&app, &source, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &mech);
        // All zero means ShowUI is false: the source starts scanning without a dialog.
        TW_USERINTERFACE ui{};
        dsm(&app, &source, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
        {
            std::unique_lock hold(ready.lock);
            // The predicate returns at once if the event came during MSG_ENABLEDS, and it also
            // absorbs spurious wake-ups.
            ready.wake.wait(hold, [&] { return ready.ready; });
        }
        int pages = 0;
        // Starts at 1 because the ready event already promises one image; after that the count
        // comes from MSG_ENDXFER.
        TW_UINT16 pending = 1;
        while (pending != 0) {
            TW_IMAGEINFO info{};
            dsm(&app, &source, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
            TW_SETUPMEMXFER setup{};
            dsm(&app, &source, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
            // Multiplies before dividing by 8: 100 x 50 pixels at 24 bits need 15,000 bytes. Rows
            // are taken as packed, without padding.
            page.resize(static_cast<std::size_t>(info.ImageWidth) * info.ImageLength *
                        static_cast<std::size_t>(info.BitsPerPixel) / 8);
            std::size_t at = 0;
            for (;;) {
                TW_IMAGEMEMXFER xfer{};
                // The source writes straight into the page at the current offset. The length is
                // capped by what is left: with 15,000 bytes free and a preferred size of 65,536,
                // it offers 15,000.
                xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER,
                               static_cast<TW_UINT32>(
                                   std::min<std::size_t>(setup.Preferred, page.size() - at)),
                               page.data() + at};
                const TW_UINT16 rc = dsm(&app, &source, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
                at += xfer.BytesWritten;
                // The last strip comes with TWRC_XFERDONE, which ends the loop just as a failure
                // does. A success that wrote nothing ends it too, so it cannot spin.
                if (rc != TWRC_SUCCESS || xfer.BytesWritten == 0) {
                    break;
                }
            }
            TW_PENDINGXFERS xfers{};
            // TWAIN requires this after every image before the next can be asked for; it also
            // reports how many are still waiting.
            dsm(&app, &source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &xfers);
            pending = xfers.Count;
            ++pages;
        }
        // A source must be disabled before it can be closed.
        dsm(&app, &source, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        dsm(&app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source);
        // Checked after the source is closed, so a short batch does not leave it open. A different
        // count would make pages/s wrong.
        if (pages != kSheets) {
            state.SkipWithError("the batch was not 10 pages");
            break;
        }
        benchmark::DoNotOptimize(page.data());
    }
    // The manager is closed while its code is still loaded; dsm points into the library that the
    // next line unloads.
    dsm(&app, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr);
    dlclose(manager);
    state.counters["pages/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kSheets), benchmark::Counter::kIsRate);
}
BENCHMARK(Bridge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
