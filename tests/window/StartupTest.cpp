// The real `quillet` program, started in a program folder, home and data-source folder of the
// test's own, and driven through the X server with xdotool as a user would: the reminder before
// the driver choice, the driver choice's preselection, OK on a driver that does not open, and
// Escape, which ends the process with code 0 after storing the selections.

#include "WindowTestSupport.h"

#include "config/SettingsFile.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <filesystem>

using namespace quillet;
using quillet::test::TempFolder;
using quillet::test::visibleWindowTitles;

namespace {

// Compared whole against window titles and also put into an xdotool name pattern by type(), so it
// must stay free of regular expression characters.
const QString kDriverDialog = QStringLiteral("Select Scanner Model");

// One start of the program.
class ProgramRun {
public:
    explicit ProgramRun(const std::string& iniText, bool readerInstalled = false) {
        const std::string program = folder.makeFolder("program");
        std::filesystem::copy_file(std::string(QUILLET_TEST_PROGRAM_FOLDER) + "/quillet",
                                   program + "/quillet");
        std::filesystem::permissions(program + "/quillet", std::filesystem::perms::owner_all);
        // The data source manager beside it, as in an installed program folder (the program
        // finds it through its run path, its own folder). A link: the manager looks for sources
        // beside its real file, in the build's program folder.
        std::filesystem::create_symlink(QUILLET_TWAINDSM_PATH, program + "/libtwaindsm.so");
        if (!iniText.empty()) {
            folder.write("program/VmQuillet_lng.ini", iniText);
        }
        home = folder.makeFolder("home");
        const std::string sources = folder.makeFolder("sources");
        for (const char* name : {"Velmora Test A", "Velmora Test B"}) {
            std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/" + name + ".ds");
            folder.write(std::string("sources/") + name + ".ini",
                         std::string("[Identity]\nProductName=") + name + "\n");
        }
        std::filesystem::copy_file(std::string(QUILLET_FIXTURE_SOURCE_FOLDER) +
                                       "/fixture-velmora-off.ds",
                                   sources + "/Velmora Off.ds");
        if (readerInstalled) {
            folder.write("home/.config/mimeapps.list",
                         "[Default Applications]\napplication/pdf=reader.desktop\n");
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString root = QString::fromStdString(folder.path());
        env.insert(QStringLiteral("HOME"), QString::fromStdString(home));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(home + "/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(home + "/.local/share"));
        env.insert(QStringLiteral("XDG_CONFIG_DIRS"), root + QStringLiteral("/etc/xdg"));
        env.insert(QStringLiteral("XDG_DATA_DIRS"), root + QStringLiteral("/usr/share"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                   QString::fromStdString(folder.makeFolder("run")));
        env.insert(QStringLiteral("TWAIN_DS_PATH"), QString::fromStdString(sources));
        // The process ends with exit() from inside the dialog, while Qt still holds its caches.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QString::fromStdString(program + "/quillet"), {});
        process.waitForStarted(10000);
    }
    ~ProgramRun() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Waits for a window of the program; answers the titles then shown.
    QStringList waitForWindow(int timeoutMs = 20000) {
        QElapsedTimer clock;
        clock.start();
        // Checking the state as well ends the wait early when the program exits or crashes.
        while (clock.elapsed() < timeoutMs && process.state() == QProcess::Running) {
            const QStringList titles = visibleWindowTitles(process.processId());
            if (!titles.isEmpty()) {
                QTest::qWait(300); // let it take its focus and paint
                // Asked again because the titles may have changed during the pause.
                return visibleWindowTitles(process.processId());
            }
            QTest::qWait(100);
        }
        return {};
    }
    // Answers all titles, not just the one found, so a comparison with a one-element list also
    // proves that no other window is open. On a timeout it answers the last titles seen, which
    // then appear in the failure message.
    QStringList waitForTitle(const QString& title, int timeoutMs = 20000) {
        QElapsedTimer clock;
        clock.start();
        QStringList titles;
        while (clock.elapsed() < timeoutMs && process.state() == QProcess::Running) {
            titles = visibleWindowTitles(process.processId());
            if (titles.contains(title)) {
                QTest::qWait(300);
                return titles;
            }
            QTest::qWait(100);
        }
        return titles;
    }

    // Types `keys` (xdotool key names) into the program's window that has `title`, or into its
    // only window when `title` is empty.
    void type(const QStringList& keys, const QString& title = {}) {
        QStringList search = {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                              QStringLiteral("--pid"), QString::number(process.processId())};
        if (!title.isEmpty()) {
            // xdotool takes the name as a regular expression; the anchors keep a longer title that
            // merely contains this one from matching.
            search << QStringLiteral("--name") << QStringLiteral("^") + title + QStringLiteral("$");
        }
        // The keys below are sent without a window and go to whichever has the focus, so the focus
        // must have arrived first; --sync waits for that.
        search << QStringLiteral("windowfocus") << QStringLiteral("--sync");
        QProcess::execute(QStringLiteral("xdotool"), search);
        for (const QString& key : keys) {
            QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), key});
            QTest::qWait(150);
        }
    }

    // The process has ended (or ends within 20 s).
    bool ended() {
        // waitForFinished() also answers false when the process is already over, so the state is
        // looked at once more before this counts as a failure.
        return process.state() == QProcess::NotRunning || process.waitForFinished(20000) ||
               process.state() == QProcess::NotRunning;
    }

    // Reads the file anew on each call, so it shows what the program has written up to that
    // moment.
    std::string stored(const char* section, const char* key) const {
        return SettingsFile(folder.file("program/VmQuillet_lng.ini")).readValue(section, key);
    }

    // Declared first and so destroyed last, after `process`.
    TempFolder folder;
    std::string home;
    QProcess process;
};

} // namespace

class StartupTest : public QObject {
    Q_OBJECT
private slots:
    void escapeStoresTheSelectionsAndEndsWithZero() {
        // Stored in other letter case than the list shows it: still preselected.
        ProgramRun run("[Default]\nScannerName=velmora test b\n[UI]\nshowagain=1\n");
        const QStringList titles = run.waitForTitle(kDriverDialog);
        QCOMPARE(titles, QStringList{kDriverDialog});
        run.type({QStringLiteral("Escape")}, kDriverDialog);
        QVERIFY(run.ended());
        // The exit code means something only after a normal exit, so this comes first.
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);
        // The list's spelling replaces the "velmora test b" of the ini, which shows that the entry
        // was matched and not just left as it was.
        QCOMPARE(run.stored("Default", "ScannerName"), std::string("Velmora Test B"));
        QCOMPARE(run.stored("Default", "Mode"), std::string("0"));
    }

    void okOnADriverThatDoesNotOpenKeepsTheDialog() {
        ProgramRun run("[Default]\nScannerName=Velmora Off\n[UI]\nshowagain=1\n");
        QCOMPARE(run.waitForTitle(kDriverDialog), QStringList{kDriverDialog});
        run.type({QStringLiteral("Return")}, kDriverDialog);
        // The title is already there, so waitForTitle() would return at once; a fixed pause gives
        // the failed opening time to take effect.
        QTest::qWait(1500);
        QCOMPARE(run.process.state(), QProcess::Running);
        QCOMPARE(visibleWindowTitles(run.process.processId()), QStringList{kDriverDialog});
        // Each OK tries again; Cancel still leaves with 0.
        run.type({QStringLiteral("Return"), QStringLiteral("Escape")}, kDriverDialog);
        QVERIFY(run.ended());
        QCOMPARE(run.process.exitCode(), 0);
        QCOMPARE(run.stored("Default", "ScannerName"), std::string("Velmora Off"));
    }

    void okOnADriverThatOpensShowsTheFrame() {
        ProgramRun run("[Default]\nScannerName=Velmora Test A\n[UI]\nshowagain=1\n");
        QCOMPARE(run.waitForTitle(kDriverDialog), QStringList{kDriverDialog});
        run.type({QStringLiteral("Return")}, kDriverDialog);
        // The title names the product and the scanner once the list has opened the source.
        const QString title = QStringLiteral("Velmora Quillet (TWAIN) - Velmora Test A");
        const QStringList titles = run.waitForTitle(title);
        QVERIFY2(titles == QStringList{title}, qPrintable(titles.join(',')));
        // Read while the program still runs, so the name is stored by OK and not only at the end.
        QCOMPARE(run.stored("Default", "ScannerName"), std::string("Velmora Test A"));
    }

    // The reminder is due only without a reader and with `showagain` missing, 0 or not a number; 1
    // and 7 both suppress it.
    void reminder_data() {
        QTest::addColumn<QString>("showAgain"); // "-" for no key
        QTest::addColumn<bool>("reader");
        QTest::addColumn<bool>("shown");
        QTest::newRow("no reader, no key") << "-" << false << true;
        QTest::newRow("no reader, 0") << "0" << false << true;
        QTest::newRow("no reader, not a number") << "never" << false << true;
        QTest::newRow("no reader, 1") << "1" << false << false;
        QTest::newRow("no reader, 7") << "7" << false << false;
        QTest::newRow("a reader, no key") << "-" << true << false;
    }
    void reminder() {
        QFETCH(QString, showAgain);
        QFETCH(bool, reader);
        QFETCH(bool, shown);
        const std::string ini = showAgain == QLatin1String("-")
                                    ? std::string("[Default]\nScannerName=Velmora Test A\n")
                                    : "[UI]\nshowagain=" + showAgain.toStdString() + "\n";
        ProgramRun run(ini, reader);
        const QStringList first = run.waitForWindow();
        QCOMPARE(first.size(), 1);
        // The reminder is recognised only as a window that is not the driver choice; its own title
        // is not checked.
        QCOMPARE(first.first() != kDriverDialog, shown);
        if (shown) {
            // Tick "Do not show again." and press OK; only then the driver choice comes.
            run.type({QStringLiteral("Tab"), QStringLiteral("space"), QStringLiteral("Return")});
            QCOMPARE(run.waitForTitle(kDriverDialog), QStringList{kDriverDialog});
            QCOMPARE(run.stored("UI", "showagain"), std::string("1"));
        }
        run.type({QStringLiteral("Escape")}, kDriverDialog);
        QVERIFY(run.ended());
        QCOMPARE(run.process.exitCode(), 0);
    }

    void reminderClosedWithEscapeStoresNothing() {
        ProgramRun run("");
        QVERIFY(run.waitForWindow().first() != kDriverDialog);
        run.type({QStringLiteral("Tab"), QStringLiteral("space"), QStringLiteral("Escape")});
        QCOMPARE(run.waitForTitle(kDriverDialog), QStringList{kDriverDialog});
        // Checked before the driver choice is closed, since that stores values too. The box was
        // ticked, but without OK the tick is dropped.
        QCOMPARE(run.stored("UI", "showagain"), std::string());
        run.type({QStringLiteral("Escape")}, kDriverDialog);
        QVERIFY(run.ended());
        QCOMPARE(run.process.exitCode(), 0);
    }
};

// The windows belong to the child process, so the test itself needs only an event loop, not a GUI
// application.
QTEST_GUILESS_MAIN(StartupTest)
#include "StartupTest.moc"
