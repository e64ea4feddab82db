// What the data source manager costs: one triplet forwarded to an open source (lock, look-ups,
// state check, DS_Entry), and MSG_OPENDSM + MSG_CLOSEDSM over a folder of N data sources (each
// loaded and asked for its identity).

#include "twain/TwainTypes.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>

namespace {

using namespace quillet;
namespace fs = std::filesystem;

// Runs the manager from a temporary folder of its own, with as many sources as the benchmark asks
// for. The folder and the loaded library live exactly as long as the object.
class ManagerCopy {
public:
    explicit ManagerCopy(int sources) {
        std::string pattern = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's own writable characters;
        // afterwards pattern holds the real path.
        if (!::mkdtemp(pattern.data())) {
            std::abort();
        }
        root_ = pattern;
        fs::create_directories(root_ + "/twain");
        fs::copy_file(QUILLET_TWAINDSM_PATH, root_ + "/libtwaindsm.so.2");
        // The manager's helper, built beside it, reads the sources' identities.
        fs::copy_file(fs::path(QUILLET_TWAINDSM_PATH).parent_path() / "twaindsm-identity",
                      root_ + "/twaindsm-identity");
        // Copies of one fixture under different names, source0.ds, source1.ds and so on, so the
        // cost per source is the same.
        for (int i = 0; i < sources; ++i) {
            fs::copy_file(std::string(QUILLET_FIXTURE_SOURCE_FOLDER) + "/fixture-twain2.ds",
                          root_ + "/twain/source" + std::to_string(i) + ".ds");
        }
        ::setenv("TWAIN_DS_PATH", "", 1);
        library_ = ::dlopen((root_ + "/libtwaindsm.so.2").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) {
            std::abort();
        }
        entry = reinterpret_cast<DSM_ENTRY_PROC>(::dlsym(library_, DSM_ENTRY_NAME));
        memFree = reinterpret_cast<DSM_MEM_FREE_PROC>(::dlsym(library_, DSM_MEM_FREE_NAME));
    }
    ~ManagerCopy() {
        ::dlclose(library_);
        // The error code overload keeps a failed clean-up from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // A copy would unload the library and delete the folder a second time.
    ManagerCopy(const ManagerCopy&) = delete;
    ManagerCopy& operator=(const ManagerCopy&) = delete;

    // Both pointers lead into library_, so they must not be called once this object is gone.
    DSM_ENTRY_PROC entry = nullptr;
    DSM_MEM_FREE_PROC memFree = nullptr;

private:
    std::string root_;
    void* library_ = nullptr;
};

TW_IDENTITY application() {
    TW_IDENTITY id{};
    id.ProtocolMajor = 1;
    id.ProtocolMinor = 9;
    id.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
    std::strcpy(id.ProductName, "Quillet");
    return id;
}

void ForwardedCapability(benchmark::State& state) {
    ManagerCopy manager(1);
    TW_IDENTITY app = application();
    TW_IDENTITY source{};
    manager.entry(&app, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, nullptr);
    // The source is asked for by product name alone; the rest of its identity is still zero.
    std::strcpy(source.ProductName, "source0");
    if (manager.entry(&app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source) != 0) {
        state.SkipWithError("source did not open");
        return;
    }
    for (auto _ : state) {
        // Made anew on each pass, because the source puts a container of its own in hContainer.
        TW_CAPABILITY cap{CAP_XFERCOUNT, TWON_DONTCARE16, nullptr};
        benchmark::DoNotOptimize(
            manager.entry(&app, &source, DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &cap));
        // The container belongs to the caller after the call. Without this, memory would grow with
        // every iteration; the release is therefore part of the measured time.
        manager.memFree(cap.hContainer);
    }
    // Close the source first, then the manager, the reverse of opening them.
    manager.entry(&app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source);
    manager.entry(&app, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr);
}
BENCHMARK(ForwardedCapability);

void OpenManagerOverSources(benchmark::State& state) {
    // Copying the files and loading the library happen before the loop, so they are not timed.
    ManagerCopy manager(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A fresh identity per round, since the manager assigns the application's Id when it
        // opens.
        TW_IDENTITY app = application();
        benchmark::DoNotOptimize(
            manager.entry(&app, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, nullptr));
        manager.entry(&app, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr);
    }
}
// The steps from 1 to 16 to 64 sources separate the cost per source from the fixed cost of
// opening.
BENCHMARK(OpenManagerOverSources)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

} // namespace
