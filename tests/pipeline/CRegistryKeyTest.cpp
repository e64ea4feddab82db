/*
 * Reads driver settings from INI files through keys written in the manner of the Windows registry,
 * and checks the TIFF options built on them. A Machine gives a test its own folder and, if wanted,
 * a settings file. CRegistryKey::Open() turns a key path into a file under the first config
 * folder, and ReadText() then fetches a value from it. TiffOptions draws on the same file to
 * decide whether a scanner's pages are stored uncompressed, either for all scanners by the mode or
 * for those in a list.
 */
#include "pipeline/CRegistryKey.h"
#include "pipeline/TiffOptions.h"

#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillet {
namespace {

using test::TempFolder;

// The two constants name the same settings. "SOFTWARE" stands for the config folder, the middle
// part is a folder in it, and the last part gives both the .ini file and the section inside it.
constexpr const char* kDriverKey = "SOFTWARE\\Pexorind\\TWAIN";
constexpr const char* kDriverFile = "etc/xdg/Pexorind/TWAIN.ini";

// A machine of the test's own; `settings` is the driver's file, or none.
struct Machine {
    TempFolder root;
    Environment env;
    explicit Machine(const std::optional<std::string>& settings)
        : env(Environment::isolatedIn(root.path())) {
        // Without settings no file is written at all, which is a different case from a file that
        // lacks the section or the value.
        if (settings) {
            root.write(kDriverFile, *settings);
        }
    }
};

// `opens` and `reads` are separate because a file can be there without the value: Open() then
// succeeds and ReadText() fails.
struct ReadCase {
    const char* name;
    std::optional<std::string> settings;
    const char* valueName;
    bool opens;
    bool reads;
    std::string text;

    friend void PrintTo(const ReadCase& c, std::ostream* os) {
        test::printRow(os, c.name, "settings", c.settings, "valueName", c.valueName, "opens",
                       c.opens, "reads", c.reads, "text", c.text);
    }
};

class CRegistryKeyReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CRegistryKeyReads, TheDriverSettings) {
    const ReadCase& c = GetParam();
    Machine machine(c.settings);
    CRegistryKey key(machine.env);
    EXPECT_EQ(key.Open(kDriverKey), c.opens);
    // Filled beforehand to show that ReadText() empties the text when it fails, rather than
    // leaving the old one.
    std::string text = "left over";
    EXPECT_EQ(key.ReadText(c.valueName, text), c.reads);
    EXPECT_EQ(text, c.text);
}

// A missing section still opens, since Open() asks only for the file. An empty value is read
// successfully as "", unlike a missing one. The zero-byte row passes its length, 28, because the
// string would otherwise end at the zero byte. In the long row 3000 characters are cut to 2550.
INSTANTIATE_TEST_SUITE_P(
    Values, CRegistryKeyReads,
    ::testing::Values(
        ReadCase{"MissingFile", std::nullopt, "VMQT_TIFF_MODE", false, false, ""},
        ReadCase{"MissingSection", "[Other]\nVMQT_TIFF_MODE=1\n", "VMQT_TIFF_MODE", true, false,
                 ""},
        ReadCase{"MissingValue", "[TWAIN]\nVMQT_TIFF_FILTER_SCANNER=k100\n", "VMQT_TIFF_MODE", true,
                 false, ""},
        ReadCase{"EmptyValue", "[TWAIN]\nVMQT_TIFF_MODE=\n", "VMQT_TIFF_MODE", true, true, ""},
        ReadCase{"Value", "[TWAIN]\nVMQT_TIFF_MODE=1\n", "VMQT_TIFF_MODE", true, true, "1"},
        ReadCase{"NamesWithoutCase", "[twain]\nvmqt_tiff_mode = 2 \n", "VMQT_TIFF_MODE", true, true,
                 "2"},
        ReadCase{"QuotesRemoved", "[TWAIN]\nVMQT_TIFF_FILTER_SCANNER=\"k100, k200\"\n",
                 "VMQT_TIFF_FILTER_SCANNER", true, true, "k100, k200"},
        ReadCase{"EndsAtAZeroByte", std::string("[TWAIN]\nVMQT_TIFF_MODE=1\0 9\n", 28),
                 "VMQT_TIFF_MODE", true, true, "1"},
        ReadCase{"LongTextCut", "[TWAIN]\nVMQT_TIFF_FILTER_SCANNER=" + std::string(3000, 'k'),
                 "VMQT_TIFF_FILTER_SCANNER", true, true, std::string(2550, 'k')}),
    test::RowName());

TEST(CRegistryKey, OnlyTheFirstConfigFolderCounts) {
    TempFolder root;
    Environment env = Environment::isolatedIn(root.path());
    // The list is separated by colons. Only "second" has a file at first, and it must not be used
    // as a fallback.
    env.configDirs = root.file("first") + ":" + root.file("second");
    root.write("second/Pexorind/TWAIN.ini", "[TWAIN]\nVMQT_TIFF_MODE=1\n");
    CRegistryKey key(env);
    EXPECT_FALSE(key.Open(kDriverKey));
    // The same key object is tried again, so a failed Open() does not spoil it. The 7 shows that
    // the value comes from the first folder and not the second, which holds 1.
    root.write("first/Pexorind/TWAIN.ini", "[TWAIN]\nVMQT_TIFF_MODE=7\n");
    ASSERT_TRUE(key.Open(kDriverKey));
    std::string text;
    EXPECT_TRUE(key.ReadText("VMQT_TIFF_MODE", text));
    EXPECT_EQ(text, "7");
}

TEST(CRegistryKey, OpensStepByStepAndKeepsItsKeyOnFailure) {
    Machine machine(std::string("[TWAIN]\nVMQT_TIFF_MODE=1\n"));
    CRegistryKey key(machine.env);
    std::string text = "x";
    EXPECT_FALSE(key.ReadText("VMQT_TIFF_MODE", text)) << "the root has no values";
    EXPECT_EQ(text, "");
    EXPECT_FALSE(key.Open("SOFTWARE")) << "no settings file of its own";
    EXPECT_FALSE(key.Open("SOFTWARE\\Pexorind")) << "a folder, not a settings file";
    // The full path still works from the root, so the two failed calls before have not moved the
    // key.
    ASSERT_TRUE(key.Open(kDriverKey));
    // Looked up below the key that is open now. It fails, and the reads that follow still get
    // their value from the old key.
    EXPECT_FALSE(key.Open("Missing"));
    EXPECT_TRUE(key.ReadText("VMQT_TIFF_MODE", text));
    EXPECT_EQ(text, "1");
}

TEST(CRegistryKey, NamesThatLeaveTheConfigFolderAreNoKeys) {
    Machine machine(std::string("[TWAIN]\nVMQT_TIFF_MODE=1\n"));
    // This file and the next lie where the first two names below would lead if they were used as
    // plain paths: ".." climbs to etc/TWAIN.ini, and the slash reaches into "sub". The names must
    // therefore fail for their form, not because a file is missing.
    machine.root.write("etc/TWAIN.ini", "[TWAIN]\nVMQT_TIFF_MODE=1\n");
    machine.root.write("etc/xdg/Pexorind/sub/TWAIN.ini", "[TWAIN]\nVMQT_TIFF_MODE=1\n");
    CRegistryKey key(machine.env);
    // The doubled and the trailing backslash and the "." would reach the real settings file if
    // empty or dot steps were simply passed over.
    for (const char* subkey :
         {"SOFTWARE\\..\\TWAIN", "SOFTWARE\\Pexorind/sub\\TWAIN", "SOFTWARE\\\\Pexorind\\TWAIN",
          "SOFTWARE\\Pexorind\\TWAIN\\", "SOFTWARE\\.\\Pexorind\\TWAIN", ""}) {
        EXPECT_FALSE(key.Open(subkey)) << subkey;
    }
}

TEST(CRegistryKey, CloseIsFinalAndHarmlessTwice) {
    Machine machine(std::string("[TWAIN]\nVMQT_TIFF_MODE=1\n"));
    CRegistryKey key(machine.env);
    ASSERT_TRUE(key.Open(kDriverKey));
    key.Close();
    key.Close();
    std::string text = "x";
    EXPECT_FALSE(key.ReadText("VMQT_TIFF_MODE", text));
    EXPECT_EQ(text, "");
    // The file is still there, but a closed key has no root left to open from; another
    // CRegistryKey is needed.
    EXPECT_FALSE(key.Open(kDriverKey));
}

// --- The driver's TIFF options ------------------------------------------------------------------

struct ModeCase {
    const char* name;
    std::optional<std::string> settings;
    bool uncompressed;

    friend void PrintTo(const ModeCase& c, std::ostream* os) {
        test::printRow(os, c.name, "settings", c.settings, "uncompressed", c.uncompressed);
    }
};

class TiffMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TiffMode, ReadsTheLeadingNumber) {
    Machine machine(GetParam().settings);
    EXPECT_EQ(TiffOptions(machine.env).IsTiffModeUncompressed(), GetParam().uncompressed);
}

// A settings file with only the mode in it; `value` is put in as it stands, quotes included.
std::string mode(const std::string& value) {
    return "[TWAIN]\nVMQT_TIFF_MODE=" + value + "\n";
}

// Only a leading number equal to 1 counts. "1 page" gives 1, while "11" is read whole as 11.
// Leading blanks, a plus sign and zeros do not matter. "dword:00000001" begins with a letter, so
// it has no leading number and does not count as 1.
INSTANTIATE_TEST_SUITE_P(
    Values, TiffMode,
    ::testing::Values(
        ModeCase{"One", mode("1"), true}, ModeCase{"OneAndMore", mode("1 page"), true},
        ModeCase{"OneWithSign", mode("+1"), true}, ModeCase{"OneWithLeadingZero", mode("01"), true},
        ModeCase{"QuotedOne", mode("\" 1\""), true}, ModeCase{"Zero", mode("0"), false},
        ModeCase{"Two", mode("2"), false}, ModeCase{"Eleven", mode("11"), false},
        ModeCase{"MinusOne", mode("-1"), false}, ModeCase{"NotANumber", mode("yes"), false},
        ModeCase{"StoredAsNumber", mode("dword:00000001"), false},
        ModeCase{"Empty", mode(""), false}, ModeCase{"NoValue", std::string("[TWAIN]\n"), false},
        ModeCase{"NoFile", std::nullopt, false}),
    test::RowName());

struct ListCase {
    const char* name;
    std::optional<std::string> list; // the value; nullopt: no value at all
    const char* scanner;
    bool listed;

    friend void PrintTo(const ListCase& c, std::ostream* os) {
        test::printRow(os, c.name, "list", c.list, "scanner", c.scanner, "listed", c.listed);
    }
};

class ScannerList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ScannerList, FindsTheNameFollowedByASeparator) {
    const ListCase& c = GetParam();
    // With no list the section is still written, so that row tests a missing value and not a
    // missing file.
    Machine machine(c.list ? "[TWAIN]\nVMQT_TIFF_FILTER_SCANNER=" + *c.list + "\n"
                           : std::string("[TWAIN]\n"));
    const TiffOptions options(machine.env);
    EXPECT_EQ(options.IsScannerListed(c.scanner), c.listed);
    EXPECT_EQ(options.forcesUncompressed(c.scanner), c.listed) << "the mode is not set";
}

// Case is ignored, and a match counts only before a space, a comma or the end of the list; what
// stands before it is not checked, so "xk100" lists k100. In "k1000,k100" the first match is
// followed by '0' and rejected, the second ends the list. In "ababab" the match at 0 is followed
// by 'a'; the search goes on at 4, so the one at 2 is never seen.
INSTANTIATE_TEST_SUITE_P(
    Lists, ScannerList,
    ::testing::Values(ListCase{"FollowedBySpace", "k100,k200 k300", "K200", true},
                      ListCase{"FollowedByComma", "k100,k200 k300", "k100", true},
                      ListCase{"AtTheEnd", "k100,k200 k300", "K300", true},
                      ListCase{"OnlyFollowedByDigits", "k100,k200 k300", "k20", false},
                      ListCase{"TailOfALongerEntry", "xk100", "k100", true},
                      ListCase{"HeadOfALongerEntry", "k1000", "k100", false},
                      ListCase{"LaterOccurrenceAccepted", "k1000,k100", "k100", true},
                      ListCase{"CommaAndSpace", "k100, k200", "k200", true},
                      ListCase{"UpperCaseList", "K100,K200", "k200", true},
                      ListCase{"TabIsNoSeparator", "k100\tk200", "k100", false},
                      ListCase{"SemicolonIsNoSeparator", "k100;k200", "k100", false},
                      // After a rejected occurrence the search goes on behind it, not inside it.
                      ListCase{"OverlapNotSearched", "ababab", "abab", false},
                      ListCase{"EmptyName", "k100,k200", "", false},
                      ListCase{"EmptyList", "", "k100", false},
                      ListCase{"NoValue", std::nullopt, "k100", false}),
    test::RowName());

TEST(TiffOptions, NoSettingsFileListsNothing) {
    TempFolder root;
    const TiffOptions options(Environment::isolatedIn(root.path()));
    EXPECT_FALSE(options.IsScannerListed("k100"));
    EXPECT_FALSE(options.forcesUncompressed("k100"));
}

TEST(TiffOptions, EitherSettingForcesUncompressedPages) {
    Machine machine(std::string("[TWAIN]\nVMQT_TIFF_MODE=1\nVMQT_TIFF_FILTER_SCANNER=k9\n"));
    const TiffOptions options(machine.env);
    // k100 is not in the list, so it is the mode alone that decides here.
    EXPECT_TRUE(options.forcesUncompressed("k100"));
    // Read again for every page: a change counts at once.
    machine.root.write(kDriverFile, "[TWAIN]\nVMQT_TIFF_MODE=0\nVMQT_TIFF_FILTER_SCANNER=k9\n");
    // The same options object now sees mode 0, and k100 is still not listed, so nothing forces it
    // any more.
    EXPECT_FALSE(options.forcesUncompressed("k100"));
    // With the mode at 0 the list alone decides, and it matches K9 to k9.
    EXPECT_TRUE(options.forcesUncompressed("K9"));
}

} // namespace
} // namespace quillet
