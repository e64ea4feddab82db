// The driver list over the SANE source: the session's catalogue keeps velmora-sane.ds (its
// manufacturer is Velmora) under the device's name, and the chosen entry opens.

#include "acquisition/TwainSession.h"

#include "config/DiagLog.h"
#include "records/ScanJobState.h"
#include "support/TempFolder.h"
#include "twain/SaneTestBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace quillet {
namespace {

int window = 0;

TEST(SaneSourceCatalogue, DriverListShowsTheSaneSource) {
    test::SaneTestBackend backend;
    test::TempFolder folder;
    const std::string sources = folder.makeFolder("sources");
    std::filesystem::copy_file(QUILLET_SANE_DS, sources + "/office.ds");
    folder.write("sources/office.ini", "[Device]\nName=test:1\n");
    std::filesystem::copy_file(QUILLET_SANE_DS, sources + "/other.ds");
    folder.write("sources/other.ini", "[Identity]\nManufacturer=Elsewhere\nProductName=Other\n");
    ::setenv("TWAIN_DS_PATH", sources.c_str(), 1);

    ScanJobState job;
    job.appTitle = "Velmora Quillet";
    DiagLog log{folder.path()};
    CTwainSession session(job, log);
    ASSERT_EQ(session.openSourceManager(&window), 1);
    session.enumerateSources();
    std::vector<std::string> names;
    for (const SourceRecord& record : session.catalogue().sources) {
        names.push_back(record.productName);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "Noname frontend-tester"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Other"), names.end()); // not the maker's
    EXPECT_EQ(session.ensureSourceOpen("Noname frontend-tester"), 1);
    session.closeAll();
    ::unsetenv("TWAIN_DS_PATH");
}

} // namespace
} // namespace quillet
