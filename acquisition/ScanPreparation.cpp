/*
 * Turns what the window shows into the scan job's settings and tries out the output folder.
 * applyWindowSettings has to run first, because probeOutputFolder tests the folder it put into the
 * job. Both share one fallback, which changes the job and the path text together so that they name
 * the same place.
 */
#include "acquisition/ScanPreparation.h"

#include "acquisition/FormatList.h"
#include "platform/FileSystem.h"
#include "records/ScanJobState.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace quillet {

namespace {

void fallBackToDefault(WindowSettings& window, ScanJobState& job, const std::string& home) {
    job.outputFolder = defaultOutputFolder(home);
    job.filePrefix = "Image";
    window.pathText = job.outputFolder + "/" + job.filePrefix;
}

} // namespace

void applyWindowSettings(WindowSettings& window, ScanJobState& job, const std::string& home) {
    job.saveToFile = window.notSaving ? 0 : 1;
    if (const auto format = formatOfListText(window.formatText)) {
        job.outputFormat = *format;
    }
    if (job.saveToFile == 0) {
        job.twainHiddenMode = 0;
    }
    const auto slash = window.pathText.rfind('/');
    if (slash == std::string::npos) {
        job.outputFolder.clear();
        job.filePrefix = window.pathText;
    } else {
        job.outputFolder = window.pathText.substr(0, slash);
        job.filePrefix = window.pathText.substr(slash + 1);
    }
    // "/scan" splits into an empty folder and the prefix "scan"; the fallback then replaces that
    // prefix by "Image" as well.
    if (job.outputFolder.empty()) {
        fallBackToDefault(window, job, home);
    }
    // "/data/" gives the folder "/data" and no prefix; only the job receives "null", the path text
    // keeps its ending.
    if (job.filePrefix.empty()) {
        job.filePrefix = "null";
    }
}

bool canCreateFileIn(const std::string& folder, std::string* whyNot) {
    std::string probe = folder + "/.quillet-probe-XXXXXX";
    // mkstemp writes the name it chose over the X's, so probe names the created file when it is
    // unlinked.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        if (whyNot != nullptr) {
            *whyNot = std::strerror(errno);
        }
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool probeOutputFolder(WindowSettings& window, ScanJobState& job, const std::string& home,
                       std::string* whyNot) {
    if (canCreateFileIn(job.outputFolder, whyNot)) {
        return true;
    }
    fallBackToDefault(window, job, home);
    createFolderPath(job.outputFolder);
    return false;
}

bool createFolderPath(const std::string& path) {
    createFolders(path, 0777);
    return true;
}

} // namespace quillet
