/*
 * Builds small home and system folder trees under a temporary root and checks what PdfReaderProbe
 * finds in them. The parameterised cases mostly lay out one source at a time, either a
 * mimeapps.list entry, a desktop entry or a reader's folder, and compare the overall verdict from
 * found(). A last test supplies the sources together and looks at the separate result fields.
 */
#include "config/PdfReaderProbe.h"

#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillet {
namespace {

using test::TempFolder;

// Each case lays out a home and two system data folders, then probes them.
struct ProbeCase {
    // Also becomes the suffix of the generated test name, so it must be unique and hold only
    // letters and digits.
    const char* name;
    // Called once the home folder exists and before the probe runs; paths are relative to the
    // temporary root.
    std::function<void(const TempFolder&)> layout;
    int found;

    friend void PrintTo(const ProbeCase& c, std::ostream* os) {
        test::printRow(os, c.name, "found", c.found);
    }
};

// Ties home and the system data folders to the root, so readers installed on the machine running
// the tests cannot change a verdict.
Environment environmentIn(const TempFolder& root) {
    return Environment::isolatedIn(root.path());
}

// The PDF type stands second in the list, so a match on the first type alone would miss it.
const char* kViewer = "[Desktop Entry]\nType=Application\nName=Viewer\n"
                      "MimeType=image/png;application/pdf;\n";

class PdfReaderProbeCases : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(PdfReaderProbeCases, FindsAReaderByAnyLookUp) {
    TempFolder root;
    root.makeFolder("home");
    GetParam().layout(root);
    EXPECT_EQ(PdfReaderProbe::run(environmentIn(root)).found(), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    LookUps, PdfReaderProbeCases,
    ::testing::Values(
        ProbeCase{"Nothing", [](const TempFolder&) {}, 0},
        ProbeCase{"UserDefault",
                  [](const TempFolder& r) {
                      r.write("home/.config/mimeapps.list",
                              "[Default Applications]\napplication/pdf=viewer.desktop\n");
                  },
                  1},
        ProbeCase{"UserDefaultPresentButEmpty",
                  [](const TempFolder& r) {
                      // An empty default names no application and does not count, unlike the empty
                      // added association in the next case, where the key's presence is enough.
                      r.write("home/.config/mimeapps.list",
                              "[Default Applications]\napplication/pdf=\n");
                  },
                  0},
        ProbeCase{"AddedAssociation",
                  [](const TempFolder& r) {
                      r.write("home/.config/mimeapps.list",
                              "[Added Associations]\napplication/pdf=\n");
                  },
                  1},
        ProbeCase{
            "SystemDesktopEntryOnly",
            [](const TempFolder& r) { r.write("usr/share/applications/viewer.desktop", kViewer); },
            1},
        ProbeCase{"UserDesktopEntryInSubfolder",
                  [](const TempFolder& r) {
                      r.write("home/.local/share/applications/kde/viewer.desktop", kViewer);
                  },
                  1},
        ProbeCase{"PdfBeyondTheProfileValueLimit",
                  [](const TempFolder& r) {
                      // The PDF type starts after 301 characters, so a reading cut at 255
                      // characters would lose it.
                      r.write("usr/share/applications/big.desktop",
                              "[Desktop Entry]\nMimeType=" + std::string(300, 'x') +
                                  ";application/pdf;\n");
                  },
                  1},
        ProbeCase{"DesktopEntryForOtherTypes",
                  [](const TempFolder& r) {
                      // Types are compared whole: application/pdfx must not pass for
                      // application/pdf.
                      r.write("usr/share/applications/paint.desktop",
                              "[Desktop Entry]\nMimeType=image/png;application/pdfx;\n");
                      // The content would match, but the name does not end in .desktop.
                      r.write("usr/share/applications/notes.txt", kViewer);
                  },
                  0},
        ProbeCase{"AnyEntryCountsWhateverOverridesIt",
                  [](const TempFolder& r) {
                      r.write("usr/share/applications/viewer.desktop", kViewer);
                      // By desktop convention a user's entry hides the system entry of the same
                      // name; the probe still counts the system one.
                      r.write("home/.local/share/applications/viewer.desktop",
                              "[Desktop Entry]\nName=Viewer\n");
                  },
                  1},
        ProbeCase{"AcrobatFolder", [](const TempFolder& r) { r.makeFolder("home/.adobe/Acrobat"); },
                  1}),
    [](const auto& row) { return std::string(row.param.name); });

// With every source present, each field must be filled, which shows that the first hit does not
// end the search.
TEST(PdfReaderProbe, MakesEveryLookUp) {
    TempFolder root;
    root.write("home/.config/mimeapps.list", "[Default Applications]\napplication/pdf=a.desktop\n"
                                             "[Added Associations]\napplication/pdf=a.desktop;\n");
    root.write("usr/local/share/applications/a.desktop", kViewer);
    root.makeFolder("home/.adobe/Acrobat");
    const PdfReaderProbe probe = PdfReaderProbe::run(environmentIn(root));
    EXPECT_EQ(probe.defaultApplication, "a.desktop");
    EXPECT_TRUE(probe.addedAssociation);
    EXPECT_TRUE(probe.desktopEntry);
    EXPECT_TRUE(probe.acrobatFolder);
}

} // namespace
} // namespace quillet
