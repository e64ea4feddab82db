// The transfer loop against a hostile source (HostileSource.cpp): the first byte picks the
// output format, the platform family (the conversion on the loop's thread or on a worker) and
// whether pages are saved and listed; the rest is the source's script of buffer sizes, image
// information, strips and pending counts. The real conversion writes every page it is given.
//
// What must hold: no crash, no byte written outside a buffer, no leak; the batch ends; every
// record names a page the loop received whole; no temporary file is left once the batch and
// its completion are over.

#include "acquisition/FreeSpace.h"
#include "acquisition/ScanView.h"
#include "acquisition/TransferLoop.h"
#include "acquisition/TwainSession.h"
#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "pagestore/TempTiffFile.h"
#include "pipeline/ConversionWorker.h"
#include "pipeline/FormatConversion.h"
#include "platform/Environment.h"
#include "records/ScanJobState.h"
#include "tests/fuzz/FuzzFiles.h"
#include "tests/fuzz/HostileSource.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The process's folder, with the runtime folder the mapped page's lock file goes to.
const std::string& folder() {
    static const std::string path = [] {
        const std::string made = quillet::fuzz::folder();
        std::filesystem::create_directories(made + "/run");
        return made;
    }();
    return path;
}

struct SilentView : quillet::ScanView {
    void thumbnailAdded() override {}
    void showPreview(const quillet::PageJob&) override {}
    void refresh() override {}
    void tellUser(const std::string&, const std::string&) override {}
};

struct PlentyOfSpace : quillet::FreeSpace {
    std::uint64_t megabytesFree(const std::string&) const override { return 100000; }
};

int window = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillet;
    if (size == 0)
        return 0;
    const std::string output = folder() + "/out";
    std::filesystem::remove_all(output);
    std::filesystem::create_directories(output);

    const std::uint8_t setup = data[0];
    ScanJobState job;
    job.appTitle = "Velmora Quillet";
    job.outputFormat = static_cast<OutputFormat>(setup % 7);
    job.osFamily = (setup & 0x08) != 0 ? 1 : 2;
    job.saveToFile = (setup & 0x10) != 0 ? 0 : 1;
    job.thumbnailView = (setup & 0x20) != 0 ? 0 : 1;
    job.twainHiddenMode = 1;
    job.outputFolder = output;
    job.filePrefix = "Image";

    const Environment environment = Environment::isolatedIn(folder());
    const DiagLog log(folder());
    LanguageTable texts;
    SilentView view;
    PlentyOfSpace space;
    // No maker libraries: the codecs write every format but PDF.
    FormatConversion conversion(job, log, environment, folder() + "/no-program-folder");
    {
        ConversionWorker worker(job, conversion);
        TransferLoop loop(job, log, texts, view, worker, space, environment);
        CTwainSession session(job, log, QUILLET_HOSTILE_SOURCE);
        loop.attachTo(session);
        hostileSourceScript(data + 1, size - 1);
        if (session.openSourceManager(&window) != 1)
            std::abort();
        job.scanRequested = 1;
        session.startScan("Hostile Scanner", -1);
        if (session.sourceEnabled() != 1)
            std::abort();
        session.transferAllPages();
        worker.waitForPreviousWorker();
        if (job.outputFormat == OutputFormat::MTIFF)
            conversion.CompleteJob();
        session.closeAll();
    }
    if (!job.pageQueue.empty())
        std::abort();
    if (std::filesystem::exists(tempFilePath(output)))
        std::abort();
    return 0;
}
