#pragma once

// The folders of a scan that runs through our manager inside a test: the data-source folder the
// manager reads ($TWAIN_DS_PATH, set for the life of the object), the output folder under the
// test's home and the runtime folder of the mapped file's lock; and the job state a Scan of the
// window starts from, saving TIFF pages "Image_NNNNN" into that output folder.

#include "records/ScanJobState.h"
#include "support/TempFolder.h"

#include <cstdlib>
#include <string>

namespace quillet::test {

struct ScanFolders {
    explicit ScanFolders(const TempFolder& folder)
        : sources(folder.makeFolder("sources")), output(folder.makeFolder("home/My Scan")) {
        folder.makeFolder("run");
        ::setenv("TWAIN_DS_PATH", sources.c_str(), 1);
    }
    ~ScanFolders() { ::unsetenv("TWAIN_DS_PATH"); }
    ScanFolders(const ScanFolders&) = delete;
    ScanFolders& operator=(const ScanFolders&) = delete;

    // The job state of a Scan with Save on, thumbnails on and the source's own dialog hidden.
    void startJob(ScanJobState& job) const {
        job.appTitle = "Velmora Quillet";
        job.osFamily = 2;
        job.saveToFile = 1;
        job.thumbnailView = 1;
        job.twainHiddenMode = 1;
        job.outputFormat = OutputFormat::TIFF;
        job.outputFolder = output;
        job.filePrefix = "Image";
    }

    const std::string sources;
    const std::string output;
};

} // namespace quillet::test
