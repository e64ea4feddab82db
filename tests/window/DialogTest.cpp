// The dialogs in the test's own process: the About box's texts and picture, and the driver
// choice over real data sources (copies of the virtual scanner in a folder of the test's own).

#include "WindowTestSupport.h"

#include "acquisition/TwainSession.h"
#include "dialogs/CAboutBoxDlg.h"
#include "dialogs/CDriverSelectDlg.h"
#include "dialogs/CReaderReminderDlg.h"
#include "dialogs/DialogUnits.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <filesystem>

using namespace quillet;
using quillet::test::WindowFixture;

namespace {

// Builds each dialog on a fresh WindowFixture, acts on it with keys, clicks or accept(), then
// reads the outcome from its widgets and from the fixture's settings and job. Widgets are reached
// by control id through the control helper. The driver tests must call installSources before they
// construct the dialog, because the search folder travels in an environment variable shared by the
// whole process; they unset it at their end.
template <typename Control>
Control* control(const QWidget& dialog, int id) {
    // Gives null when the widget found is of another class, so the template argument must match
    // the control's real class: callers use the result without a test.
    return qobject_cast<Control*>(findControl(dialog, id));
}

// Copies of the virtual scanner named `names` in a data-source folder of the fixture's own, which
// the manager is told to search.
void installSources(const WindowFixture& fixture, std::initializer_list<const char*> names) {
    const std::string sources = fixture.folder.makeFolder("sources");
    for (const char* name : names) {
        // copy_file throws when the target exists, so the names must differ and one fixture can
        // install only once.
        std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/" + name + ".ds");
        // The ini shares its copy's base name and sets the product name, which lets one binary
        // appear as several drivers: "Velmora Test A.ds" reads "Velmora Test A.ini" and is listed
        // as Velmora Test A.
        fixture.folder.write(std::string("sources/") + name + ".ini",
                             std::string("[Identity]\nProductName=") + name + "\n");
    }
    qputenv("TWAIN_DS_PATH", QByteArray::fromStdString(sources));
}

} // namespace

// Qt Test runs the private slots as tests; a slot ending in _data fills the rows for the slot of
// the same name without that ending, which then runs once per row.
class DialogTest : public QObject {
    Q_OBJECT
private slots:
    void aboutBox() {
        // Overriding one text shows that the title is put together from the language file's word
        // and the product name.
        WindowFixture fixture("[Language]\nIDC_026=Info\n");
        CAboutBoxDlg about(fixture.texts, "Velmora Quillet");
        QCOMPARE(about.windowTitle(), QStringLiteral("Info Velmora Quillet"));
        QCOMPARE(control<QLabel>(about, CAboutBoxDlg::kProductId)->text(),
                 QStringLiteral("Velmora Quillet"));
        QCOMPARE(control<QLabel>(about, CAboutBoxDlg::kVersionId)->text(),
                 QStringLiteral("version: 1.0.1.6 (2008.12.12)"));
        // The expected notice is built from the fixture's own texts, so rewording them does not
        // fail the test, but changing the blank line (two CR LF pairs) between them does.
        QCOMPARE(control<QLabel>(about, CAboutBoxDlg::kLegalId)->text(),
                 QString::fromStdString(fixture.texts.text(TextId::IDC_021) + "\r\n\r\n" +
                                        fixture.texts.text(TextId::IDC_022)));
        QCOMPARE(control<QPushButton>(about, CAboutBoxDlg::kOkId)->text(), QStringLiteral("OK"));
        const QLabel* picture = about.findChild<QLabel*>(QStringLiteral("picture"));
        // Picture and label have the same size, so nothing is cropped and no border is left.
        QCOMPARE(picture->pixmap().size(), QSize(200, 130));
        QCOMPARE(picture->size(), QSize(200, 130));
    }

    void versionText_data() {
        QTest::addColumn<QString>("dotted");
        QTest::addColumn<QString>("shown");
        QTest::newRow("this release") << "1.0.1.6"
                                      << "1.0.1.6";
        QTest::newRow("no version information") << ""
                                                << "0.0.0.0";
        QTest::newRow("parts missing") << "2.3"
                                       << "2.3.0.0";
    }
    void versionText() {
        QFETCH(QString, dotted);
        QFETCH(QString, shown);
        QCOMPARE(QString::fromStdString(CAboutBoxDlg::versionText(dotted.toStdString())), shown);
    }

    void reminderStoresOnlyOnOkWithTheBoxTicked_data() {
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("stored");
        // An empty expected value means that nothing was stored under showagain.
        QTest::newRow("OK, ticked") << true << true << "1";
        QTest::newRow("OK, not ticked") << false << true << "";
        QTest::newRow("Escape, ticked") << true << false << "";
    }
    void reminderStoresOnlyOnOkWithTheBoxTicked() {
        QFETCH(bool, ticked);
        QFETCH(bool, ok);
        QFETCH(QString, stored);
        WindowFixture fixture;
        CReaderReminderDlg reminder(fixture.texts, fixture.settings);
        reminder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&reminder));
        QCOMPARE(control<QLabel>(reminder, CReaderReminderDlg::kMessageId)->text(),
                 QStringLiteral("Please install Adode Reader..."));
        auto* box = control<QCheckBox>(reminder, CReaderReminderDlg::kDoNotShowId);
        // click() toggles, so it ticks the box only if the box starts unticked.
        QVERIFY(!box->isChecked());
        if (ticked) {
            box->click();
        }
        // The key goes to the dialog, not to a button, so this also covers Return acting as OK and
        // Escape as cancel.
        QTest::keyClick(&reminder, ok ? Qt::Key_Return : Qt::Key_Escape);
        QCOMPARE(QString::fromStdString(fixture.ui("showagain")), stored);
    }

    void driverChoiceLayoutAndPreselection() {
        // The stored name differs in letter case from the installed one and belongs to the second
        // driver, so the preselection can come neither from an exact match nor from taking the
        // first item.
        WindowFixture fixture("[Default]\nScannerName=VELMORA TEST B\n");
        installSources(fixture, {"Velmora Test A", "Velmora Test B"});
        CDriverSelectDlg dialog(fixture.context);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Select Scanner Model"));
        auto* types = control<QListWidget>(dialog, CDriverSelectDlg::kTypeListId);
        auto* drivers = control<QListWidget>(dialog, CDriverSelectDlg::kDriverListId);
        QCOMPARE(types->count(), 1);
        QCOMPARE(types->item(0)->text(), QStringLiteral("TWAIN"));
        // Only a lower bound, so further sources listed by the manager do no harm as long as
        // Velmora Test A stays first.
        QVERIFY(drivers->count() >= 2);
        QCOMPARE(drivers->item(0)->text(), QStringLiteral("Velmora Test A"));
        QCOMPARE(drivers->currentItem()->text(), QStringLiteral("Velmora Test B"));
        QCOMPARE(dialog.focusWidget(), control<QPushButton>(dialog, CDriverSelectDlg::kOkId));
        // The lists keep the template's proportions: the driver list is 79/42 as high as the
        // type list, and both are 95 units wide.
        QCOMPARE(drivers->width(), types->width());
        // The ratio is cross-multiplied to stay in whole numbers, with room for rounding. For a
        // type list 84 high the exact driver height is 158: 159 differs by 42 and passes, 160
        // differs by 84 and fails.
        QVERIFY(qAbs(drivers->height() * 42 - types->height() * 79) < 79);
        QCOMPARE(fixture.job.outputFolder, fixture.environment.home + "/My Scan");

        // A driver another session holds cannot be opened: OK keeps the dialog open.
        CTwainSession other(fixture.job, fixture.log);
        int token = 0;
        other.openSourceManager(&token);
        // Non-zero means the other session now has the driver open, which the refused OK below
        // depends on.
        QVERIFY(other.ensureSourceOpen("Velmora Test B") != 0);
        dialog.accept();
        QVERIFY(dialog.isVisible());
        // A refused OK must leave the job without a scanner name.
        QVERIFY(fixture.job.scannerName.empty());
        // Releasing the driver is the only change between the two accept() calls, so the second
        // one succeeds for that reason.
        other.closeAll();
        dialog.accept();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(fixture.job.scannerName, std::string("Velmora Test B"));
        // The driver's own spelling replaces the upper-case name the settings started with.
        QCOMPARE(fixture.settings.readValue("Default", "ScannerName"),
                 std::string("Velmora Test B"));
        QCOMPARE(fixture.settings.readValue("Default", "Mode"), std::string("0"));
        qunsetenv("TWAIN_DS_PATH");
    }

    void longestDriverNameIsShownWhole() {
        // A product name takes at most 33 characters; the lists grow to show the longest whole,
        // with no bar below.
        WindowFixture fixture;
        // The row of Ws makes a name wide in pixels, which a width worked out from the character
        // count would miss.
        installSources(fixture,
                       {"Velmora WWWWWWWWWWWWWWWWWWWWWWWW", "Velmora VS-1000 Virtual Scanner"});
        CDriverSelectDlg dialog(fixture.context);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* drivers = control<QListWidget>(dialog, CDriverSelectDlg::kDriverListId);
        for (const char* name :
             {"Velmora WWWWWWWWWWWWWWWWWWWWWWWW", "Velmora VS-1000 Virtual Scanner"}) {
            const QList<QListWidgetItem*> found =
                drivers->findItems(QString::fromLatin1(name), Qt::MatchExactly);
            QVERIFY(!found.isEmpty());
            const QRect item = drivers->visualItemRect(found.first());
            // An item can be wider than the viewport and be cut off there, so the text plus 4
            // pixels must fit the smaller of the two widths.
            QVERIFY2(drivers->fontMetrics().horizontalAdvance(found.first()->text()) + 4 <=
                         std::min(item.width(), drivers->viewport()->width()),
                     name);
        }
        // The OK button stays right of the lists, inside the dialog.
        auto* ok = control<QPushButton>(dialog, CDriverSelectDlg::kOkId);
        QVERIFY(ok->geometry().left() > drivers->geometry().right());
        QVERIFY(dialog.rect().contains(ok->geometry()));
        for (const int id : {CDriverSelectDlg::kTypeListId, CDriverSelectDlg::kDriverListId}) {
            auto* list = control<QListWidget>(dialog, id);
            QVERIFY(!list->horizontalScrollBar()->isVisible());
            // The vertical bar is expected even on the type list with its few entries, so the
            // list's width has to allow for it.
            QVERIFY(list->verticalScrollBar()->isVisible());
        }
        qunsetenv("TWAIN_DS_PATH");
    }

    void aboutLinesAreShownWhole() {
        WindowFixture fixture;
        CAboutBoxDlg about(fixture.texts, "Velmora Quillet");
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        // A null rectangle intersects nothing, so the first line passes the overlap check without
        // a special case.
        QRect previous;
        // The ids must stay in order from top to bottom, since each line is compared only with the
        // one before it and with the legal notice.
        for (const int id : {CAboutBoxDlg::kProductId, CAboutBoxDlg::kVersionId,
                             CAboutBoxDlg::kMakerId, CAboutBoxDlg::kRightsId}) {
            const QLabel* line = control<QLabel>(about, id);
            // The wrapped text needs no more than the label's height, and no line covers the
            // one above it or the legal notice below.
            QVERIFY2(line->heightForWidth(line->width()) <= line->height(),
                     line->text().toUtf8().constData());
            QVERIFY(!line->geometry().intersects(previous));
            QVERIFY(!line->geometry().intersects(
                control<QLabel>(about, CAboutBoxDlg::kLegalId)->geometry()));
            previous = line->geometry();
        }
        QVERIFY(
            about.rect().contains(control<QPushButton>(about, CAboutBoxDlg::kOkId)->geometry()));
    }
};

// Supplies main() with a QApplication, which widgets need; the moc output is included below
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(DialogTest)
#include "DialogTest.moc"
