#include "config/LanguageTable.h"
#include "platform/ProfileFile.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quillet {
namespace {

using test::TempFolder;

TEST(LanguageTable, EmptyUntilLoadedThenDefaultsWithoutAFile) {
    TempFolder dir;
    LanguageTable texts;
    EXPECT_EQ(texts.text(TextId::IDC_007), "");
    texts.load(languageFilePath(dir.path()));
    for (int n = 1; n <= LanguageTable::kEntryCount; ++n) {
        const auto id = static_cast<TextId>(n);
        EXPECT_EQ(texts.text(id), LanguageTable::defaultText(id)) << LanguageTable::key(id);
        EXPECT_FALSE(texts.text(id).empty()) << LanguageTable::key(id);
    }
    // A few texts the rest of the program shows letter for letter.
    EXPECT_EQ(texts.text(TextId::IDC_020), "Actual Size(100%)");
    EXPECT_EQ(texts.text(TextId::IDC_030), "Insufficient memory.");
    EXPECT_EQ(texts.text(TextId::IDC_031), "Not enough disk space");
    EXPECT_EQ(texts.text(TextId::IDC_035), "Please install Adode Reader...");
    EXPECT_EQ(texts.text(TextId::IDC_033),
              "If you have chosen JPEG or G4 as your compression type, make sure the Save button "
              "has been selected.  Otherwise, the scan job can not be performed.");
}

TEST(LanguageTable, FileEntriesFollowTheProfileRules) {
    TempFolder dir;
    dir.write("VmQuillet_lng.ini",
              "[Default]\nIDC_008=not this section\n"
              "[LANGUAGE]\r\n"
              "idc_007 = Numériser \r\n" // lower-case key, blanks, translated word
              "IDC_027=\r\n"             // present but empty: an empty title
              "IDC_014=\"" +
                  std::string(300, 'w') +
                  "\"\r\n"
                  "IDC_005 About\r\n" // damaged: no '='
                  "\x01\x02\xff garbage\r\n"
                  "IDC_016='OK!'"); // no final newline
    LanguageTable texts;
    texts.load(languageFilePath(dir.path()));
    EXPECT_EQ(texts.text(TextId::IDC_007), "Numériser");
    EXPECT_EQ(texts.text(TextId::IDC_027), "");
    EXPECT_EQ(texts.text(TextId::IDC_014), std::string(255, 'w'));
    EXPECT_EQ(texts.text(TextId::IDC_005), "About");
    EXPECT_EQ(texts.text(TextId::IDC_008), "Quit");
    EXPECT_EQ(texts.text(TextId::IDC_016), "OK!");
    EXPECT_EQ(texts.text(TextId::IDC_001), "Driver Type:");
}

// The English file the build writes for the installed program folder: every key present (a
// missing one would read as the default too, so presence is asked with another default) and
// holding the built-in text, and nothing else in it.
TEST(LanguageTable, TheBuiltLanguageFileHoldsEveryDefault) {
    const ProfileFile file(QUILLET_LANGUAGE_FILE);
    ASSERT_TRUE(file.exists()) << QUILLET_LANGUAGE_FILE;
    for (int n = 1; n <= LanguageTable::kEntryCount; ++n) {
        const auto id = static_cast<TextId>(n);
        EXPECT_EQ(file.readText(LanguageTable::kSection, LanguageTable::key(id), "<missing>"),
                  LanguageTable::defaultText(id))
            << LanguageTable::key(id);
    }
    const std::string content = test::readFile(QUILLET_LANGUAGE_FILE);
    EXPECT_EQ(content.rfind("[Language]\n", 0), 0u) << content;
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), LanguageTable::kEntryCount + 1);
}

TEST(LanguageTable, KeysByName) {
    EXPECT_EQ(LanguageTable::key(TextId::IDC_001), "IDC_001");
    EXPECT_EQ(LanguageTable::key(TextId::IDC_036), "IDC_036");
    EXPECT_EQ(LanguageTable::idOf("idc_036"), TextId::IDC_036);
    for (const char* bad : {"IDC_000", "IDC_037", "IDC_7", "IDC_0071", "IDX_001", "IDC-001"}) {
        EXPECT_EQ(LanguageTable::idOf(bad), std::nullopt) << bad;
    }
    LanguageTable texts;
    EXPECT_EQ(texts.text("IDC_999"), std::nullopt);
}

} // namespace
} // namespace quillet
