/*
 * Pins down how ProfileFile reads and changes INI text, first on strings and then on real files.
 * find and withValue are driven by tables of text in and result out, so the parsing and editing
 * rules are tested without a disk. The ProfileFileOnDisk tests then go through read, readText and
 * write in a temporary folder and check what needs a file system: missing files, FIFOs, file
 * modes, ownership and symlinks.
 */
#include "platform/ProfileFile.h"

#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace quillet {
namespace {

using test::readFile;
using test::TempFolder;

struct ReadCase {
    const char* name;
    std::string content;
    const char* section;
    const char* key;
    // nullopt means the key is absent, while an empty string means it is there with nothing after
    // the equals sign.
    std::optional<std::string> expected;

    // GoogleTest finds this by argument-dependent lookup and uses it to describe the row when a
    // test fails.
    friend void PrintTo(const ReadCase& c, std::ostream* os) {
        test::printRow(os, c.name, "content", c.content, "section", c.section, "key", c.key,
                       "expected", c.expected);
    }
};

class ProfileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ProfileRead, FindsValueByProfileRules) {
    const ReadCase& c = GetParam();
    EXPECT_EQ(ProfileFile::find(c.content, c.section, c.key), c.expected);
}

// Longer than the 255 bytes a read returns. In quotes it makes 302 bytes: unquoting first leaves
// 300 and then 255 x's, while cutting first would keep the opening quote.
const std::string k300(300, 'x');

// The row name becomes part of the test name, so it must be unique within the table. The row with
// zero bytes passes its length (15), since a plain literal would end at the first zero. In the
// UTF-8 rows a character that straddles byte 255 is dropped whole: 254 + 2 bytes gives 254, and
// 253 + 3 gives 253.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProfileRead,
    ::testing::Values(
        ReadCase{"PlainValue", "[Language]\nIDC_007=Scan\n", "Language", "IDC_007", "Scan"},
        ReadCase{"NamesIgnoreCase", "[language]\nidc_007=Scannen\n", "LANGUAGE", "IDC_007",
                 "Scannen"},
        ReadCase{"BlanksAroundKeyAndValueDropped", "  [UI]\n\t idc_path \t=  a b  \t\n", "UI",
                 "IDC_Path", "a b"},
        ReadCase{"EmptyValueIsPresent", "[Language]\nIDC_027=\n", "Language", "IDC_027", ""},
        ReadCase{"DoubleQuotesRemoved", "[s]\nk=\"  quoted \"\n", "s", "k", "  quoted "},
        ReadCase{"SingleQuotesRemoved", "[s]\nk='x'\n", "s", "k", "x"},
        ReadCase{"OnlyOnePairRemoved", "[s]\nk=\"\"x\"\"\n", "s", "k", "\"x\""},
        ReadCase{"MismatchedQuotesKept", "[s]\nk=\"x'\n", "s", "k", "\"x'"},
        ReadCase{"LoneQuoteKept", "[s]\nk=\"\n", "s", "k", "\""},
        ReadCase{"ValueCutTo255", "[s]\nk=" + k300 + "\n", "s", "k", std::string(255, 'x')},
        ReadCase{"QuotedLongValueCutAfterUnquoting", "[s]\nk=\"" + k300 + "\"\n", "s", "k",
                 std::string(255, 'x')},
        // 254 ASCII bytes then a two-byte character: the cut may not split it.
        ReadCase{"CutKeepsUtf8Whole", "[s]\nk=" + std::string(254, 'a') + "\xC3\xA9zz\n", "s", "k",
                 std::string(254, 'a')},
        ReadCase{"Utf8ByteOrderMark", "\xEF\xBB\xBF[Language]\nIDC_001=Typ:\n", "Language",
                 "IDC_001", "Typ:"},
        // Bytes that only look like UTF-8 continuations, with no lead byte: cut at 255 exactly.
        ReadCase{"CutOfNonUtf8TextAtTheLimit", "[s]\nk=" + std::string(253, 'a') + "\xA9\xAE\xB0\n",
                 "s", "k", std::string(253, 'a') + "\xA9\xAE"},
        ReadCase{"CutKeepsThreeByteCharacterWhole",
                 "[s]\nk=" + std::string(253, 'a') + "\xE2\x82\xAC\n", "s", "k",
                 std::string(253, 'a')},
        ReadCase{"CrLfLines", "[s]\r\nk=v\r\nj=w\r\n", "s", "j", "w"},
        ReadCase{"NoFinalNewline", "[s]\nk=last", "s", "k", "last"},
        ReadCase{"FirstOfDuplicateKeys", "[s]\nk=1\nk=2\n", "s", "k", "1"},
        ReadCase{"FirstOfDuplicateSections", "[s]\nk=1\n[s]\nk=2\n", "s", "k", "1"},
        ReadCase{"KeyOnlyInLaterDuplicateSectionIsAbsent", "[s]\na=1\n[S]\nk=2\n", "s", "k",
                 std::nullopt},
        ReadCase{"KeyOfOtherSectionNotFound", "[a]\nk=1\n[b]\nj=2\n", "b", "k", std::nullopt},
        ReadCase{"KeysBeforeAnySectionBelongToNone", "k=1\n[s]\n", "s", "k", std::nullopt},
        ReadCase{"LineWithoutEqualsIsNoKey", "[s]\nk\nk value\n", "s", "k", std::nullopt},
        ReadCase{"ValueMayHoldEquals", "[s]\nk=a=b\n", "s", "k", "a=b"},
        ReadCase{"SectionNameUpToLastBracket", "[a]b]\nk=1\n", "a]b", "k", "1"},
        ReadCase{"MissingSection", "[a]\nk=1\n", "b", "k", std::nullopt},
        ReadCase{"EmptyContent", "", "s", "k", std::nullopt},
        ReadCase{"BinaryBytesAround", std::string("\0\xff\x01\n[s]\n\0\0\nk=v\n", 15), "s", "k",
                 "v"}),
    [](const auto& row) { return std::string(row.param.name); });

struct WriteCase {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    // The complete text expected, so a stray change to any other line shows as well.
    std::string after;

    friend void PrintTo(const WriteCase& c, std::ostream* os) {
        test::printRow(os, c.name, "before", c.before, "section", c.section, "key", c.key, "value",
                       c.value, "after", c.after);
    }
};

class ProfileWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWrite, ChangesOnlyWhatItMust) {
    const WriteCase& c = GetParam();
    // withValue returns an optional, and an empty one equals no string, so an unexpected refusal
    // also fails here.
    EXPECT_EQ(ProfileFile::withValue(c.before, c.section, c.key, c.value), c.after);
}

// A replacement keeps the line's indent, the file's spelling of the key and the blanks after the
// equals sign, but drops blanks that trailed the old value. A new key goes after the last line of
// its section, before any blank lines, and into the first of two equal sections, which is the one
// find looks in. Added lines take the file's own line ending, and an unterminated last line is
// ended first.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProfileWrite,
    ::testing::Values(
        WriteCase{"NewFile", "", "Default", "Mode", "0", "[Default]\nMode=0\n"},
        WriteCase{"NewSectionAppended", "[Language]\nIDC_001=x\n", "UI", "IDC_SaveFile", "1",
                  "[Language]\nIDC_001=x\n[UI]\nIDC_SaveFile=1\n"},
        WriteCase{"NewSectionAfterUnterminatedLine", "[Language]\nIDC_001=x", "UI", "k", "1",
                  "[Language]\nIDC_001=x\n[UI]\nk=1\n"},
        WriteCase{"ValueReplacedInPlace", "; note\n[UI]\n  IDC_Path = old path  \nz=1\n", "ui",
                  "idc_path", "/new", "; note\n[UI]\n  IDC_Path = /new\nz=1\n"},
        WriteCase{"EmptyValueReplaced", "[UI]\nk=\n", "UI", "k", "v", "[UI]\nk=v\n"},
        WriteCase{"KeyAddedAtEndOfItsSection", "[a]\nx=1\n\n[b]\ny=2\n", "a", "k", "3",
                  "[a]\nx=1\nk=3\n\n[b]\ny=2\n"},
        WriteCase{"KeyAddedToUnterminatedLastSection", "[a]\nx=1", "a", "k", "3",
                  "[a]\nx=1\nk=3\n"},
        WriteCase{"FirstDuplicateSectionWritten", "[a]\nx=1\n[a]\nk=old\n", "a", "k", "new",
                  "[a]\nx=1\nk=new\n[a]\nk=old\n"},
        WriteCase{"ByteOrderMarkKept", "\xEF\xBB\xBF[a]\nk=1\n", "a", "k", "2",
                  "\xEF\xBB\xBF[a]\nk=2\n"},
        WriteCase{"CrLfKept", "[a]\r\nx=1\r\n", "b", "k", "2", "[a]\r\nx=1\r\n[b]\r\nk=2\r\n"},
        WriteCase{"CrLfKeptOnReplace", "[a]\r\nk=1\r\n", "a", "k", "22", "[a]\r\nk=22\r\n"},
        WriteCase{"BinaryNeighboursKept", std::string("\xff\0junk\n[a]\nk=1\n", 15), "a", "k", "2",
                  std::string("\xff\0junk\n[a]\nk=2\n", 15)}),
    [](const auto& row) { return std::string(row.param.name); });

// This does not clash with the parameterised suite, which is registered as Rules/ProfileWrite.
TEST(ProfileWrite, RefusesWhatCannotStandOnOneLine) {
    struct {
        const char* section;
        const char* key;
        // A std::string rather than a char pointer, so that a value can hold a zero byte.
        std::string value;
    } refused[] = {
        {"UI", "IDC_Path", "a\nIDC_SaveFile=0"}, // a value may not add lines
        {"UI", "IDC_Path", "a\rb"},
        {"UI", "IDC_Path", std::string("a\0b", 3)},
        {"UI", "a=b", "1"},
        {"U]I", "k", "1"},
        {"UI", "", "1"},
        {"", "k", "1"},
        {"UI", " k", "1"},
        {"UI", "[x]", "1"}, // would read back as a section header
    };
    // A refusal gives nullopt, not the old text, so a caller can tell it from a successful edit.
    for (const auto& r : refused) {
        EXPECT_EQ(ProfileFile::withValue("[UI]\nk=0\n", r.section, r.key, r.value), std::nullopt)
            << r.section << "/" << r.key;
    }
}

TEST(ProfileFileOnDisk, MissingOrUnreadableFileReadsAsAbsent) {
    TempFolder dir;
    EXPECT_EQ(ProfileFile(dir.file("none.ini")).read("s", "k"), std::nullopt);
    EXPECT_EQ(ProfileFile(dir.file("none.ini")).readText("s", "k", "fallback"), "fallback");
    // A folder, or a FIFO nobody writes to, stands where the file should be.
    EXPECT_EQ(ProfileFile(dir.makeFolder("folder.ini")).read("s", "k"), std::nullopt);
    const std::string fifo = dir.file("fifo.ini");
    // Opening a FIFO for reading normally waits for a writer, so a blocking open in read or write
    // would hang this test rather than fail it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ProfileFile(fifo).read("s", "k"), std::nullopt);
    EXPECT_FALSE(ProfileFile(fifo).write("s", "k", "v"));
}

TEST(ProfileFileOnDisk, HugeLinesAndBinaryContentAreRead) {
    TempFolder dir;
    std::string content = "[s]\nlong=" + std::string(100000, 'y') + "\n";
    // The zeros form one long line between the two keys. Finding k behind them shows that neither
    // a zero byte nor the length of a line ends the search.
    content += std::string(100000, '\0') + "\nk=found\n";
    const ProfileFile file(dir.write("big.ini", content));
    EXPECT_EQ(file.read("s", "long"), std::string(255, 'y'));
    EXPECT_EQ(file.read("s", "k"), "found");
}

TEST(ProfileFileOnDisk, WriteCreatesThenUpdatesKeepingOtherLines) {
    TempFolder dir;
    const ProfileFile file(dir.file("VmQuillet_lng.ini"));
    ASSERT_TRUE(file.write("Default", "Mode", "0"));
    EXPECT_EQ(readFile(file.path()), "[Default]\nMode=0\n");

    const std::string translated = "[Language]\r\nIDC_007 = Numériser\r\n;x\r\n[Default]\r\nMode=0";
    // The file is replaced behind the existing object, so the next write has to start from what is
    // on disk now. Its last line has no ending, which the added key must supply first.
    dir.write("VmQuillet_lng.ini", translated);
    ASSERT_TRUE(file.write("default", "scannername", "Velmora DS-1"));
    ASSERT_TRUE(file.write("UI", "IDC_Path", std::string(300, 'p')));
    EXPECT_EQ(readFile(file.path()),
              "[Language]\r\nIDC_007 = Numériser\r\n;x\r\n[Default]\r\nMode=0\r\n"
              "scannername=Velmora DS-1\r\n[UI]\r\nIDC_Path=" +
                  std::string(300, 'p') + "\r\n");
    // Written whole, read back cut.
    EXPECT_EQ(file.read("UI", "IDC_Path"), std::string(255, 'p'));
    EXPECT_EQ(file.read("Language", "IDC_007"), "Numériser");
}

TEST(ProfileFileOnDisk, RewriteKeepsModeOwnerAndSymlink) {
    TempFolder dir;
    const std::string real = dir.write("real.ini", "[a]\nk=1\n");
    // Set explicitly, so that the umask does not decide which mode the rewrite has to keep.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    // Run as root (sudo), a rewrite must not hand the user's file to root.
    const bool root = ::geteuid() == 0;
    if (root) {
        // Only root can give a file away. User and group differ so that mixing them up would show.
        ASSERT_EQ(::chown(real.c_str(), 4242, 4243), 0);
    }
    const std::string link = dir.file("link.ini");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

    ASSERT_TRUE(ProfileFile(link).write("a", "k", "2"));

    struct stat st {};
    // lstat looks at the link itself, to show it was not replaced by a plain file; stat below
    // follows it to the real one.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4243u);
    }
    EXPECT_EQ(readFile(real), "[a]\nk=2\n");
}

TEST(ProfileFileOnDisk, FailedWriteLeavesFileAlone) {
    TempFolder dir;
    // No folder to create the file in.
    EXPECT_FALSE(ProfileFile(dir.file("missing/x.ini")).write("a", "k", "1"));
    // A refused value changes nothing on disk.
    const std::string path = dir.write("x.ini", "[a]\nk=1\n");
    EXPECT_FALSE(ProfileFile(path).write("a", "k", "1\n[b]"));
    EXPECT_EQ(readFile(path), "[a]\nk=1\n");
    if (::geteuid() != 0) { // root reads and writes whatever the mode says
        // Write-only: the old text cannot be read, so a write that went ahead could only lose the
        // existing key.
        ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
        EXPECT_FALSE(ProfileFile(path).write("a", "j", "2"));
        // Reading the file back needs the read permission again.
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        EXPECT_EQ(readFile(path), "[a]\nk=1\n");
    }
}

} // namespace
} // namespace quillet
