/*
 * Checks the ordered list of folders that dataSourceFolders builds from a search path and the
 * manager's folder. Each row holds both inputs and the full expected list, and a single
 * parameterized test compares them, so a new rule needs only a new row.
 */
#include "twain/manager/DataSourceFolders.h"

#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet {
namespace {

// The search order of the data source folders, one row per rule.
struct FoldersCase {
    const char* name;
    // Colon-separated; entries that are empty or relative add no folder.
    const char* twainDsPath;
    // Gives up to two folders: "/opt/q/bin" yields "/opt/q/bin/twain", then "/opt/q/twain" beside
    // it. Empty yields neither.
    const char* managerFolder;
    // Compared as a whole vector, so order, duplicates and spelling all count.
    std::vector<std::string> expected;

    // GoogleTest finds this by argument-dependent lookup; without it a failing row would print as
    // raw bytes.
    friend void PrintTo(const FoldersCase& c, std::ostream* os) {
        test::printRow(os, c.name, "twainDsPath", c.twainDsPath, "managerFolder", c.managerFolder,
                       "expected", c.expected);
    }
};

class DataSourceFoldersTest : public ::testing::TestWithParam<FoldersCase> {};

TEST_P(DataSourceFoldersTest, SearchesInOrder) {
    const FoldersCase& row = GetParam();
    EXPECT_EQ(dataSourceFolders(row.twainDsPath, row.managerFolder), row.expected);
}

// Row names become test names, so they must be unique and alphanumeric. In the row with a folder
// named twice, "/usr/local/lib/twain/" loses its trailing slash, matches the system folder and
// keeps first place, so the list does not end with it again.
INSTANTIATE_TEST_SUITE_P(
    Rules, DataSourceFoldersTest,
    ::testing::Values(
        FoldersCase{"NoPathGivesBesideManagerThenBesideItsFolderThenSystem",
                    "",
                    "/opt/q/bin",
                    {"/opt/q/bin/twain", "/opt/q/twain", "/usr/local/lib/twain"}},
        FoldersCase{"PathFoldersComeFirstInTheirOrder",
                    "/b:/a",
                    "/opt/q/bin",
                    {"/b", "/a", "/opt/q/bin/twain", "/opt/q/twain", "/usr/local/lib/twain"}},
        FoldersCase{"EmptyEntriesAreNotTheWorkingFolder",
                    "::/a:",
                    "/opt/q/bin",
                    {"/a", "/opt/q/bin/twain", "/opt/q/twain", "/usr/local/lib/twain"}},
        FoldersCase{"RelativeEntriesAreLeftOut",
                    "ds:./x:/a",
                    "/opt/q/bin",
                    {"/a", "/opt/q/bin/twain", "/opt/q/twain", "/usr/local/lib/twain"}},
        FoldersCase{"AFolderNamedTwiceKeepsItsFirstPlace",
                    "/usr/local/lib/twain/:/a:/opt/q/bin/twain",
                    "/opt/q/bin",
                    {"/usr/local/lib/twain", "/a", "/opt/q/bin/twain", "/opt/q/twain"}},
        FoldersCase{"InstalledProgramFolderFindsTheLibraryTwainFolder",
                    "",
                    "/usr/local/lib/quillet",
                    {"/usr/local/lib/quillet/twain", "/usr/local/lib/twain"}},
        FoldersCase{"TopLevelManagerFolderHasNoFolderBesideIt",
                    "",
                    "/q",
                    {"/q/twain", "/usr/local/lib/twain"}},
        FoldersCase{"UnknownManagerFolderIsLeftOut", "/a", "", {"/a", "/usr/local/lib/twain"}}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace quillet
