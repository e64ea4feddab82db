/*
 * Checks how the program's path decides the edition, and how runStartupSteps fills the job, the
 * texts and the log from an installation laid out in a temporary folder. The startup tests build
 * an Installation, put any files a case needs into it, and then run the steps on fresh objects, so
 * no case sees what another left. Results are read from the returned outcome and from the objects
 * passed in.
 */
#include "app/StartupSequence.h"

#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "records/ScanJobState.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillet {
namespace {

using test::TempFolder;

// The match ignores case and may lie inside a longer folder name, as in "abcRUVOdef", but a
// separator breaks it: "ru/vo" does not count.
TEST(Edition, MarkerInTheFolderOnly) {
    const struct {
        const char* path;
        int oem;
        const char* title;
    } cases[] = {
        {"/opt/velmora/quillet", 0, "Velmora Quillet"},
        {"/opt/RuVo/quillet", 1, "Quillet"},
        {"/home/u/abcRUVOdef/bin/quillet", 1, "Quillet"},
        {"/opt/velmora/ruvo-quillet", 0, "Velmora Quillet"}, // only the file name has it
        {"/opt/ru/vo/quillet", 0, "Velmora Quillet"},
    };
    for (const auto& c : cases) {
        const Edition edition = editionOf(c.path);
        EXPECT_EQ(edition.oemEdition, c.oem) << c.path;
        EXPECT_EQ(edition.appTitle, c.title) << c.path;
    }
}

// A program folder and a home of its own, with nothing of the real machine visible.
struct Installation {
    // Members are initialised in the order declared: root must come first, since programFolder and
    // the environment inside inputs are both made from it.
    TempFolder root;
    std::string programFolder = root.makeFolder("opt/vmquillet");
    StartupInputs inputs{programFolder + "/quillet", environment()};

    Environment environment() const {
        // The home folder has to exist even if a test puts nothing in it, because
        // std::filesystem::is_empty throws on a missing path.
        root.makeFolder("home");
        return Environment::isolatedIn(root.path());
    }
    void giveReader() const { root.makeFolder("home/.adobe/Acrobat"); }
    void settings(const std::string& ui) const {
        root.write("opt/vmquillet/VmQuillet_lng.ini", "[UI]\n" + ui);
    }
};

// A reader rules the reminder out. Without one, a missing, empty, zero or non-numeric showagain
// shows it, and a non-zero number, even -3, suppresses it.
TEST(StartupSequence, ReminderOnlyWithoutReaderWhileShowagainIsZero) {
    const struct {
        const char* name;
        bool reader;
        const char* ui; // nullptr: no settings file
        bool shown;
    } cases[] = {
        {"reader, showagain absent", true, "", false},
        {"reader, showagain 0", true, "showagain=0\n", false},
        {"no reader, no file", false, nullptr, true},
        {"no reader, showagain absent", false, "", true},
        {"no reader, showagain 0", false, "showagain=0\n", true},
        {"no reader, showagain empty", false, "showagain=\n", true},
        {"no reader, showagain word", false, "showagain=never\n", true},
        {"no reader, showagain 1", false, "showagain=1\n", false},
        {"no reader, showagain 2", false, "showagain=2\n", false},
        {"no reader, showagain -3", false, "showagain=-3\n", false},
    };
    for (const auto& c : cases) {
        Installation install;
        if (c.reader) {
            install.giveReader();
        }
        // An empty string is not null: it still writes a file with a bare [UI] section, which is a
        // different case from having no file.
        if (c.ui) {
            install.settings(c.ui);
        }
        ScanJobState job;
        LanguageTable texts;
        DiagLog log(install.inputs.environment.systemDrive());
        int calls = 0;
        std::string reminderText;
        const StartupOutcome outcome = runStartupSteps(install.inputs, job, texts, log, [&] {
            // Counting, rather than setting a flag, also catches a reminder given twice.
            ++calls;
            reminderText = texts.text(TextId::IDC_035); // the texts are loaded by then
        });
        EXPECT_EQ(job.pdfReaderFound, c.reader ? 1 : 0) << c.name;
        EXPECT_EQ(outcome.reminderShown, c.shown) << c.name;
        EXPECT_EQ(calls, c.shown ? 1 : 0) << c.name;
        if (c.shown) {
            EXPECT_EQ(reminderText, "Please install Adode Reader...") << c.name;
        }
    }
}

TEST(StartupSequence, SettlesTheStartValues) {
    Installation install;
    // Only IDC_007 is given here, so the "Setup" expected for IDC_006 cannot come from this file.
    install.root.write("opt/vmquillet/VmQuillet_lng.ini", "[Language]\nIDC_007=Scannen\n");
    // This is what turns logging on: diagLogEnabled ends as 1 here and as 0 in the test below,
    // which has no such file.
    install.root.write("home/vmqt.ini", "[debug]\nmode=1\n");
    ScanJobState job;
    LanguageTable texts;
    DiagLog log(install.inputs.environment.systemDrive());

    // With no reader and no showagain the reminder is due, so this also runs that path without a
    // callback.
    const StartupOutcome outcome = runStartupSteps(install.inputs, job, texts, log);

    EXPECT_EQ(outcome.programFolder, install.programFolder);
    EXPECT_EQ(outcome.languageFile, install.programFolder + "/VmQuillet_lng.ini");
    EXPECT_EQ(outcome.settingsFile, install.programFolder + "/VmQuillet_lng.ini");
    EXPECT_EQ(job.appTitle, "Velmora Quillet");
    EXPECT_EQ(job.oemEdition, 0);
    EXPECT_EQ(job.osFamily, 2);
    EXPECT_EQ(texts.text(TextId::IDC_007), "Scannen");
    EXPECT_EQ(texts.text(TextId::IDC_006), "Setup");
    EXPECT_EQ(log.diagLogEnabled, 1);
}

TEST(StartupSequence, LeavesNoFileBehind) {
    Installation install;
    ScanJobState job;
    LanguageTable texts;
    DiagLog log(install.inputs.environment.systemDrive());
    runStartupSteps(install.inputs, job, texts, log);
    EXPECT_EQ(log.diagLogEnabled, 0);
    // Installation creates both folders empty, so anything found in them now was written during
    // the run.
    EXPECT_TRUE(std::filesystem::is_empty(install.root.file("home")));
    EXPECT_TRUE(std::filesystem::is_empty(install.programFolder));
}

} // namespace
} // namespace quillet
