// The main frame in the test's own process, under a real X server: what it shows when it is
// built from the settings, what its key chords and accelerators do, how it hands its state to a
// scan, drops, tooltips, and what it stores when it closes.

#include "WindowTestSupport.h"

#include "mainwindow/CLockSplitterWnd.h"
#include "mainwindow/CMainFrame.h"
#include "mainwindow/CTransparentStatic.h"
#include "mainwindow/CommandIds.h"
#include "records/ScanJobState.h"
#include "views/CLListView.h"
#include "views/CRScrollView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

#include <memory>

using namespace quillet;
using quillet::test::WindowFixture;

namespace {

// The section header comes first and the text ends with a line break, so a caller can append
// further keys of the same section, as longTooltipIsCut does with IDC_007.
std::string language(const std::string& key, const std::string& text) {
    return "[Language]\n" + key + "=" + text + "\n";
}

// A frame shown on the screen, with the focus in its window.
struct ShownFrame {
    // The settings text goes to the fixture before the frame is built, so the frame sees it while
    // it is being constructed. With no argument the test runs without settings of its own.
    explicit ShownFrame(const std::string& ini = {}) : fixture(ini) {
        frame = std::make_unique<CMainFrame>(fixture.context);
        frame->resize(1100, 700);
        frame->show();
        frame->activateWindow();
        // The X server activates a window asynchronously. Without this wait, the focus checks and
        // key presses that follow could run before the window can take the focus.
        QVERIFY(QTest::qWaitForWindowActive(frame.get()));
    }
    // Must stay declared before the frame. Members are built in this order and destroyed in
    // reverse, so the context handed to the frame exists before it and outlives it.
    WindowFixture fixture;
    std::unique_ptr<CMainFrame> frame;
};

// Finds a tool button by its dynamic property "controlId". A button without that property reads as
// 0, so 0 is no usable id. The result is null when no button matches, and the tests dereference it
// directly, so pass an id that the frame really has.
QToolButton* buttonOf(const CMainFrame& frame, int id) {
    for (QToolButton* button : frame.findChildren<QToolButton*>()) {
        if (button->property("controlId").toInt() == id) {
            return button;
        }
    }
    return nullptr;
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills a table, and its
// namesake then runs once for each row. The class has no members, so each test builds its own
// fixture and frame.
class FrameTest : public QObject {
    Q_OBJECT
private slots:
    // Pins the defaults together: saving on, JPEG, the path below the home folder, fit to page and
    // a left pane 140 wide. Other tests start from these values, so a changed default shows up in
    // them too.
    void noSettingsFile() {
        ShownFrame shown;
        CMainFrame& frame = *shown.frame;
        QVERIFY(frame.saving());
        QVERIFY(frame.action(ids::kMenuSave)->isChecked());
        QVERIFY(buttonOf(frame, ids::kSaveToggle)->isChecked());
        QCOMPARE(frame.formatList()->currentText(), QStringLiteral("JPEG"));
        QCOMPARE(frame.pathEdit()->text(),
                 QString::fromStdString(shown.fixture.environment.home + "/My Scan/Image"));
        QVERIFY(frame.formatList()->isEnabled());
        QVERIFY(frame.pathEdit()->isEnabled());
        QVERIFY(buttonOf(frame, ids::kFitPageToggle)->isChecked());
        QVERIFY(!buttonOf(frame, ids::kActualSizeToggle)->isChecked());
        // The left pane's width with saving on. savingOffFromSettings expects 0 here and the same
        // 140 once saving is switched on.
        QCOMPARE(frame.splitter()->sizes().value(0), 140);
        QVERIFY(frame.splitter()->trackingAllowed());
        QCOMPARE(frame.statusText(), QStringLiteral("Ready"));
        QCOMPARE(shown.fixture.job.thumbnailView, 1);
        // Three menus, the last the Help menu with the home page and About.
        QCOMPARE(frame.menuBar()->actions().size(), 3);
        QCOMPARE(frame.action(ids::kAppAbout)->text(), QStringLiteral("About Velmora Quillet"));
        QCOMPARE(frame.action(ids::kHomePage)->text(), QStringLiteral("Velmora Homepage"));
    }

    void savingOffFromSettings() {
        ShownFrame shown("[UI]\nIDC_SaveFile=0\n");
        CMainFrame& frame = *shown.frame;
        QVERIFY(!frame.saving());
        QVERIFY(!frame.formatList()->isEnabled());
        QVERIFY(!frame.pathEdit()->isEnabled());
        QVERIFY(!buttonOf(frame, ids::kSaveToggle)->isChecked());
        // With saving off the left pane is folded to nothing and the splitter refuses tracking, so
        // the user cannot pull the pane open while it has no use.
        QCOMPARE(frame.splitter()->sizes().value(0), 0);
        QVERIFY(!frame.splitter()->trackingAllowed());

        // The divider does not move under the mouse while saving is off.
        QSplitterHandle* divider = frame.splitter()->handle(1);
        const QPoint middle = divider->rect().center();
        // handle(1) is the divider between pane 0 and pane 1; Qt keeps handle(0) hidden. The drag
        // goes 200 pixels to the right, so a divider that followed the mouse would leave the left
        // pane clearly wider than 0.
        QTest::mousePress(divider, Qt::LeftButton, {}, middle);
        QTest::mouseMove(divider, middle + QPoint(200, 0));
        QTest::mouseRelease(divider, Qt::LeftButton, {}, middle + QPoint(200, 0));
        QCOMPARE(frame.splitter()->sizes().value(0), 0);

        // Saving on again gives the left pane its width back.
        frame.action(ids::kMenuSave)->trigger();
        // This frame started with the left pane at 0, so the 140 has to come from the frame itself
        // and not from a width the user had set before.
        QCOMPARE(frame.splitter()->sizes().value(0), 140);
        QVERIFY(frame.formatList()->isEnabled());
    }

    void storedFormatAndPath_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        // The stored number is the position in the format list, counted from 0: BMP, JPEG, GIF,
        // PDF, MPDF, TIFF, MTIFF. So 5 gives TIFF and 6, the last valid position, gives MTIFF.
        QTest::newRow("0 is BMP") << "0"
                                  << "BMP";
        QTest::newRow("5 is TIFF, not the code 5") << "5"
                                                   << "TIFF";
        QTest::newRow("6 is MTIFF") << "6"
                                    << "MTIFF";
        // The list ends at 6, so 9 selects nothing valid and the frame falls back to JPEG, the
        // same format as with no settings.
        QTest::newRow("outside the list gives JPEG") << "9"
                                                     << "JPEG";
    }
    void storedFormatAndPath() {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        // The path is stored along with each format, so the row with 9 also shows that a bad
        // format number does not disturb the reading of the path.
        ShownFrame frame("[UI]\nIDC_FileFormat=" + stored.toStdString() +
                         "\nIDC_Path=/srv/scans/Batch\n");
        QCOMPARE(frame.frame->formatList()->currentText(), shown);
        QCOMPARE(frame.frame->pathEdit()->text(), QStringLiteral("/srv/scans/Batch"));
    }

    void oemEditionHasNoHelpMenu() {
        WindowFixture fixture;
        // The edition and title must be in the job before the frame is constructed, because the
        // menus are checked right after that. ShownFrame builds its frame at once and leaves no
        // room for this, so the fixture and frame are made by hand here.
        fixture.job.oemEdition = 1;
        fixture.job.appTitle = "Quillet";
        CMainFrame frame(fixture.context);
        QStringList titles;
        for (QAction* menu : frame.menuBar()->actions()) {
            titles << menu->text();
        }
        QCOMPARE(titles, (QStringList{QStringLiteral("File"), QStringLiteral("View")}));
    }

    void formatCaption_data() {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("shown");
        // The two rows sit on either side of the limit. "Ausgabe-Dateiformat" has 19 characters
        // and stays whole. The colon makes it 20, so the first 16 are kept and three dots added,
        // which again gives 19.
        QTest::newRow("19 characters whole") << "Ausgabe-Dateiformat"
                                             << "Ausgabe-Dateiformat";
        QTest::newRow("20 characters cut to 16 and ...") << "Ausgabe-Dateiformat:"
                                                         << "Ausgabe-Dateifor...";
    }
    void formatCaption() {
        QFETCH(QString, caption);
        QFETCH(QString, shown);
        // Guards the table: a shorter caption would be nowhere near the limit and would pass
        // without testing the cut.
        QCOMPARE(caption.size() >= 19, true);
        ShownFrame frame(language("IDC_014", caption.toStdString()));
        QCOMPARE(frame.frame->formatLabel()->text(), shown);
        // The tooltip of the caption is the whole text.
        QCOMPARE(frame.frame->formatLabel()->toolTip(), caption);
    }

    void captionPaintsOnlyItsText() {
        ShownFrame shown;
        CTransparentStatic& label = *shown.frame->formatLabel();
        QWidget& bar = *label.parentWidget();
        const QString caption = label.text();
        // The bar is painted twice, once with the caption and once without it, and the two images
        // are compared pixel by pixel. Whatever differs is what the caption drew, whatever the
        // bar's style or background looks like.
        const QImage withText = bar.grab().toImage();
        label.setText(QString());
        const QImage withoutText = bar.grab().toImage();
        // The caption stands at (45, 6) and may use the room up to the format list at x 140.
        const QRect area(QPoint(45, 6), QPoint(135, 30));
        int changed = 0;
        int changedAboveText = 0;
        int changedOutside = 0;
        int rightmost = -1;
        for (int y = 0; y < withText.height(); ++y) {
            for (int x = 0; x < withText.width(); ++x) {
                if (withText.pixel(x, y) == withoutText.pixel(x, y)) {
                    continue;
                }
                if (!area.contains(x, y)) {
                    ++changedOutside;
                    continue;
                }
                ++changed;
                // The area starts at y 6, so a changed pixel in rows 6 to 12 counts as above the
                // text and the letters may begin at row 13.
                changedAboveText += (y < area.top() + 7) ? 1 : 0;
                rightmost = std::max(rightmost, x);
            }
        }
        // Letters are drawn, nothing above their top edge at 7, nothing outside the caption's
        // room, and most of the area is the bar's own background.
        QVERIFY(changed > 10);
        QCOMPARE(changedAboveText, 0);
        QCOMPARE(changedOutside, 0);
        // Half of 2275 is 1137 in whole numbers, so a changed block that covers half of the
        // caption's room or more fails.
        QVERIFY(changed < area.width() * area.height() / 2);
        // The whole caption shows: ink reaches past "File Format" to the colon after it.
        const QFontMetrics metrics(bar.font());
        // Checked before the width, because the next step drops one character and relies on that
        // character being the colon.
        QCOMPARE(caption, QStringLiteral("File Format:"));
        // chopped(1) leaves "File Format", whose width is added to the left edge 45. If it were 60
        // pixels wide, ink would have to reach x 105 or beyond, so a caption cut off before its
        // colon fails. The width is measured with the bar's font, so the label has to draw in that
        // font too.
        QVERIFY2(rightmost >= area.left() + metrics.horizontalAdvance(caption.chopped(1)),
                 qPrintable(QString::number(rightmost)));
    }

    void keyChords_data() {
        QTest::addColumn<QString>("focus"); // "path" or "list"
        QTest::addColumn<bool>("savingOff");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("format");   // the list's text afterwards, "" = unchanged
        QTest::addColumn<QString>("status");   // the message pane afterwards
        QTest::addColumn<QString>("pathText"); // the path field afterwards
        QTest::addColumn<int>("zoom");         // viewActualSize afterwards
        QTest::addColumn<bool>("saving");      // the Save state afterwards

        const QString ready = QStringLiteral("Ready");
        const QString path = QStringLiteral("/srv/scans/Batch");
        const int ctrl = Qt::ControlModifier;
        const char* names[] = {"BMP", "JPEG", "GIF", "PDF", "MPDF", "TIFF", "MTIFF"};
        // The digit keys have consecutive codes, so Key_1 + n is the key for list position n. For
        // n = 5 that is Ctrl+6, which selects TIFF.
        for (int n = 0; n < 7; ++n) {
            QTest::addRow("Ctrl+%d selects %s", n + 1, names[n])
                << "list" << false << Qt::Key_1 + n << ctrl << names[n] << ready << path << 0
                << true;
        }
        // Saving off disables the list for the mouse, yet the chord still changes its selection.
        // It does not switch saving back on.
        QTest::newRow("Ctrl+6 also while the list is disabled")
            << "list" << true << int(Qt::Key_6) << ctrl << "TIFF" << ready << path << 0 << false;
        QTest::newRow("Ctrl+3 in the path field")
            << "path" << false << int(Qt::Key_3) << ctrl << "GIF" << ready << path << 0 << true;
        QTest::newRow("Ctrl+A actual size")
            << "list" << false << int(Qt::Key_A) << ctrl << "" << ready << path << 1 << true;
        QTest::newRow("Ctrl+F saving off")
            << "list" << false << int(Qt::Key_F) << ctrl << "" << ready << path << 0 << false;
        QTest::newRow("Ctrl+F saving on")
            << "list" << true << int(Qt::Key_F) << ctrl << "" << ready << path << 0 << true;
        QTest::newRow("T enables the hidden mode")
            << "list" << false << int(Qt::Key_T) << 0 << ""
            << "TWAIN Hidden Mode - Enable" << path << 0 << true;
        QTest::newRow("T while saving is off does nothing")
            << "list" << true << int(Qt::Key_T) << 0 << "" << ready << path << 0 << false;
        // Unlike the Ctrl chords, a plain T is not consumed by the frame. It flips the mode and
        // then goes on to the field, so "/srv/scans/Batch" becomes "/srv/scans/Batcht".
        QTest::newRow("T in the path field also types the letter")
            << "path" << false << int(Qt::Key_T) << 0 << ""
            << "TWAIN Hidden Mode - Enable" << path + "t" << 0 << true;
        QTest::newRow("Space puts the caret at the end of the path")
            << "list" << false << int(Qt::Key_Space) << 0 << "" << ready << path << 0 << true;
        QTest::newRow("Ctrl+C copies nothing from the path field")
            << "path" << false << int(Qt::Key_C) << ctrl << "" << ready << path << 0 << true;
        QTest::newRow("Ctrl+V pastes nothing into the path field")
            << "path" << false << int(Qt::Key_V) << ctrl << "" << ready << path << 0 << true;
        QTest::newRow("Shift+Insert pastes nothing either")
            << "path" << false << int(Qt::Key_Insert) << int(Qt::ShiftModifier) << "" << ready
            << path << 0 << true;
        QTest::newRow("Ctrl+X cuts nothing")
            << "path" << false << int(Qt::Key_X) << ctrl << "" << ready << path << 0 << true;
    }
    void keyChords() {
        QFETCH(QString, focus);
        QFETCH(bool, savingOff);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, format);
        QFETCH(QString, status);
        QFETCH(QString, pathText);
        QFETCH(int, zoom);
        QFETCH(bool, saving);

        // Format 1 is JPEG, which is what a row with an empty format column expects to find
        // unchanged afterwards.
        ShownFrame shown(std::string("[UI]\nIDC_Path=/srv/scans/Batch\nIDC_FileFormat=1\n") +
                         (savingOff ? "IDC_SaveFile=0\n" : ""));
        CMainFrame& frame = *shown.frame;
        // A known text makes both directions visible: a paste would put the word into the path
        // field, and the compare at the end shows that the clipboard still holds it.
        QApplication::clipboard()->setText(QStringLiteral("clipboard"));
        QWidget* target = frame.thumbnailList();
        if (focus == QLatin1String("path")) {
            target = frame.pathEdit();
            frame.pathEdit()->selectAll();
        }
        target->setFocus();
        QTRY_VERIFY(target->hasFocus());
        if (focus == QLatin1String("path")) {
            // Done after the focus has arrived, so the caret stands behind the last character and
            // a typed letter is appended to the path.
            frame.pathEdit()->setCursorPosition(static_cast<int>(frame.pathEdit()->text().size()));
        }
        QTest::keyClick(target, static_cast<Qt::Key>(key),
                        static_cast<Qt::KeyboardModifiers>(modifiers));
        // Many rows expect nothing to change, and a polling check would pass at once for those.
        // The fixed wait gives a late effect time to show itself before the state is compared.
        QTest::qWait(50);

        QCOMPARE(frame.formatList()->currentText(),
                 format.isEmpty() ? QStringLiteral("JPEG") : format);
        QCOMPARE(frame.statusText(), status);
        QCOMPARE(frame.pathEdit()->text(), pathText);
        QCOMPARE(int(shown.fixture.job.viewActualSize), zoom);
        QCOMPARE(frame.saving(), saving);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("clipboard"));
        // This row starts with the focus in the thumbnail list, so the focus must have moved. The
        // caret has to stand after the last character with nothing selected, or the next letter
        // typed would replace the path.
        if (key == Qt::Key_Space) {
            QVERIFY(frame.pathEdit()->hasFocus());
            QCOMPARE(frame.pathEdit()->cursorPosition(), int(pathText.size()));
            QVERIFY(!frame.pathEdit()->hasSelectedText());
        }
    }

    void hiddenModeFlipsBack() {
        ShownFrame shown;
        // The first T enables the mode, as the keyChords table shows, and the second must take it
        // back. The message pane and the job's flag are both checked, since they could drift
        // apart.
        QTest::keyClick(shown.frame->thumbnailList(), Qt::Key_T);
        QTest::keyClick(shown.frame->thumbnailList(), Qt::Key_T);
        QCOMPARE(shown.frame->statusText(), QStringLiteral("TWAIN Hidden Mode - Disable"));
        QCOMPARE(int(shown.fixture.job.twainHiddenMode), 0);
    }

    void fitPageAfterActualSize() {
        ShownFrame shown;
        // Fit to page is the default, so the test first has to leave it for the chord to have
        // something to do. Button, menu item and job flag are three views of one state and must
        // agree whichever way it was changed.
        buttonOf(*shown.frame, ids::kActualSizeToggle)->click();
        QVERIFY(shown.frame->action(ids::kMenuActualSize)->isChecked());
        QTest::keyClick(shown.frame->thumbnailList(), Qt::Key_P, Qt::ControlModifier);
        QTRY_COMPARE(int(shown.fixture.job.viewActualSize), 0);
        QVERIFY(buttonOf(*shown.frame, ids::kFitPageToggle)->isChecked());
        QVERIFY(!buttonOf(*shown.frame, ids::kActualSizeToggle)->isChecked());
        QVERIFY(shown.frame->action(ids::kMenuFitPage)->isChecked());
    }

    void rotationChords_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<QColor>("top");    // the colour at the top left of the turned picture
        QTest::addColumn<QColor>("bottom"); // at the bottom left of it
        // Turning clockwise carries the left edge to the top. The red left half therefore ends up
        // above and the blue half below; the other direction swaps them.
        QTest::newRow("Ctrl+R turns clockwise")
            << int(Qt::Key_R) << QColor(Qt::red) << QColor(Qt::blue);
        QTest::newRow("Ctrl+L turns counter-clockwise")
            << int(Qt::Key_L) << QColor(Qt::blue) << QColor(Qt::red);
    }
    void rotationChords() {
        QFETCH(int, key);
        QFETCH(QColor, top);
        QFETCH(QColor, bottom);
        ShownFrame shown;
        // A picture twice as wide as high: red on the left half, blue on the right half.
        QImage picture(40, 20, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        for (int y = 0; y < 20; ++y) {
            for (int x = 0; x < 20; ++x) {
                picture.setPixelColor(x, y, Qt::red);
            }
        }
        const std::string file = shown.fixture.folder.file("turn.bmp");
        QVERIFY(picture.save(QString::fromStdString(file)));
        shown.frame->imageViewer()->ShowDroppedFile(file);
        shown.frame->pathEdit()->setFocus(); // the chords work wherever the focus is
        QTRY_VERIFY(shown.frame->pathEdit()->hasFocus());

        const auto pixels = [&] {
            return shown.frame->imageViewer()->viewport()->grab().toImage().convertToFormat(
                QImage::Format_RGB32);
        };
        QImage before = pixels();
        // Fitted and centred: the picture fills the pane's width around its middle row.
        const int middle = before.height() / 2;
        // Samples one pixel in from each side of the pane. Red left and blue right prove that the
        // picture is shown and fitted before the turn, so the later colours really come from the
        // chord.
        QCOMPARE(before.pixelColor(1, middle), QColor(Qt::red));
        QCOMPARE(before.pixelColor(before.width() - 2, middle), QColor(Qt::blue));

        QTest::keyClick(shown.frame->pathEdit(), static_cast<Qt::Key>(key), Qt::ControlModifier);
        // Turned, the picture is twice as high as wide and fills the pane's height at fit.
        const QImage after = pixels();
        // Centred across: its left edge is as far in as its right edge is from the pane's.
        const int left = (after.width() - after.height() / 2) / 2;
        // In a pane of 900 by 600, the turned picture would be 300 wide and 600 high, so left is
        // (900 - 300) / 2 = 300. The samples lie one pixel inside the picture's left edge, near
        // its top and bottom.
        QCOMPARE(after.pixelColor(left + 1, 1), top);
        QCOMPARE(after.pixelColor(left + 1, after.height() - 2), bottom);
        // This grey is what the pane shows where there is no picture. Finding it in both upper
        // corners, while the picture itself reaches the top, proves that the picture is now
        // upright.
        QCOMPARE(after.pixelColor(1, 1), QColor(148, 148, 148));
        QCOMPARE(after.pixelColor(after.width() - 2, 1), QColor(148, 148, 148));
        QCOMPARE(
            shown.frame->pathEdit()->text(),
            QString::fromStdString(shown.fixture.environment.home + "/My Scan/Image")); // consumed
    }

    void formatInformationBox() {
        ShownFrame shown;
        QString text;
        QString title;
        // The timer is started before the key press because a modal box can hold keyClick until it
        // is closed. The timer then fires while the box is open, copies its text and title, and
        // accepts it. If no box comes, the text stays empty and the test fails.
        QTimer::singleShot(300, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                text = box->text();
                title = box->windowTitle();
                box->accept();
            }
        });
        QTest::keyClick(shown.frame->thumbnailList(), Qt::Key_I, Qt::ControlModifier);
        QTRY_VERIFY(!text.isEmpty());
        QCOMPARE(title, QStringLiteral("Velmora Quillet"));
        // The compare is exact, including the tabs, the CR LF line ends and the blank before the
        // colon of "MPDF :". Changing any of these in the frame breaks the test.
        QCOMPARE(text, QStringLiteral("BMP:\tGDI+\t\t\r\nJPEG:\tGDI+\t\t\r\nGIF:\tGDI+\t\t\r\n"
                                      "PDF:\tVelmora DLL\t\t\r\nMPDF :\tVelmora DLL\t\t\r\n"
                                      "TIFF:\tGDI+\t\t\r\nMTIFF:\tGDI+\t\t\r\n"));
    }

    void f6MovesBetweenPanes() {
        ShownFrame shown;
        QSplitter& splitter = *shown.frame->splitter();
        splitter.widget(0)->setFocus();
        QTRY_VERIFY(splitter.widget(0)->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
        // In the right pane the focus may land on a child widget, so the pane itself and its
        // descendants both count. The keys go to whichever widget holds the focus, as they would
        // for a user.
        QTRY_VERIFY(splitter.widget(1)->isAncestorOf(QApplication::focusWidget()) ||
                    splitter.widget(1)->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6, Qt::ShiftModifier);
        QTRY_VERIFY(splitter.widget(0)->hasFocus());
    }

    void applyWindowSettings_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("shown");
        QTest::newRow("folder and prefix") << "/srv/scans/Batch"
                                           << "/srv/scans"
                                           << "Batch"
                                           << "/srv/scans/Batch";
        // The path is split at its last slash. Nothing follows it here, so the prefix becomes the
        // literal word "null", while the field keeps showing the path without that word.
        QTest::newRow("folder without a prefix") << "/srv/scans/"
                                                 << "/srv/scans"
                                                 << "null"
                                                 << "/srv/scans/";
        // Without a slash there is no folder to take, so the typed text is dropped altogether. The
        // default folder and prefix replace it in the job and in the field. The test puts the
        // fixture's home in place of $HOME, since the table is filled before a fixture exists.
        QTest::newRow("no slash at all") << "Batch"
                                         << "$HOME/My Scan"
                                         << "Image"
                                         << "$HOME/My Scan/Image";
    }
    void applyWindowSettings() {
        QFETCH(QString, path);
        QFETCH(QString, folder);
        QFETCH(QString, prefix);
        QFETCH(QString, shown);
        // Position 4 of the format list is MPDF, which the job must hold after the settings are
        // applied.
        ShownFrame frame("[UI]\nIDC_FileFormat=4\n");
        const QString home = QString::fromStdString(frame.fixture.environment.home);
        frame.frame->pathEdit()->setText(path);
        QVERIFY(frame.frame->ApplyWindowSettings());
        ScanJobState& job = frame.fixture.job;
        QCOMPARE(QString::fromStdString(job.outputFolder),
                 QString(folder).replace(QStringLiteral("$HOME"), home));
        QCOMPARE(QString::fromStdString(job.filePrefix), prefix);
        QCOMPARE(frame.frame->pathEdit()->text(),
                 QString(shown).replace(QStringLiteral("$HOME"), home));
        QCOMPARE(job.outputFormat, OutputFormat::MPDF);
        QCOMPARE(job.saveToFile, 1);
    }

    void probeOfAnUnwritableFolder() {
        ShownFrame frame;
        // A folder below a plain file can never take a file, not even for root.
        const std::string file = frame.fixture.folder.write("plain", "x");
        frame.frame->pathEdit()->setText(QString::fromStdString(file + "/sub/Batch"));
        // Applying comes first, because it moves the field's path into the job. The probe then
        // judges that folder and, if it has to, replaces it.
        frame.frame->ApplyWindowSettings();
        const QString told = frame.frame->ProbeOutputFolder();
        const std::string home = frame.fixture.environment.home;
        // The status bar names both folders and why the chosen one could not be used.
        QCOMPARE(frame.frame->statusText(),
                 QString::fromStdString("Pages go to " + home + "/My Scan: " + file +
                                        "/sub cannot be written (Not a directory)"));
        // The probe returns the same message that it shows. An empty return means that the chosen
        // folder was kept, as the second half of this test checks.
        QCOMPARE(told, frame.frame->statusText());
        // The fallback replaces folder and prefix together, in the job and in the path field.
        // "Batch" is lost along with its folder, and what the user sees matches where the pages
        // go.
        QCOMPARE(frame.fixture.job.outputFolder, home + "/My Scan");
        QCOMPARE(frame.fixture.job.filePrefix, std::string("Image"));
        QCOMPARE(frame.frame->pathEdit()->text(), QString::fromStdString(home + "/My Scan/Image"));

        // A writable folder is kept and nothing is left in it.
        const std::string scans = frame.fixture.folder.makeFolder("scans");
        frame.frame->pathEdit()->setText(QString::fromStdString(scans + "/Batch"));
        // The message of the failed probe is still in the status bar. A successful probe leaves
        // the bar alone, so it is reset here for the compare below to mean anything.
        frame.frame->SetStatusText(QStringLiteral("Ready"));
        frame.frame->ApplyWindowSettings();
        QVERIFY(frame.frame->ProbeOutputFolder().isEmpty());
        QCOMPARE(frame.frame->statusText(), QStringLiteral("Ready"));
        QCOMPARE(frame.fixture.job.outputFolder, scans);
        QVERIFY(QDir(QString::fromStdString(scans)).isEmpty());
    }

    void drops_data() {
        QTest::addColumn<QStringList>("names"); // below the test folder; "/" ends a folder
        QTest::addColumn<QString>("shown");     // "" for nothing
        QTest::newRow("three files: the first")
            << QStringList{"a.tif", "b.jpg", "c.bmp"} << "a.tif";
        QTest::newRow("a folder is ignored") << QStringList{"pages/"} << "";
        // Only the first name decides. A folder in front means the whole drop is ignored, even
        // though a usable file follows it.
        QTest::newRow("a folder first is ignored") << QStringList{"pages/", "a.tif"} << "";
        QTest::newRow("a missing name is ignored") << QStringList{"gone.tif"} << "";
    }
    void drops() {
        QFETCH(QStringList, names);
        QFETCH(QString, shown);
        ShownFrame frame;
        QList<QUrl> urls;
        for (const QString& name : names) {
            const std::string plain = name.toStdString();
            std::string path = frame.fixture.folder.file(plain);
            if (name.endsWith('/')) {
                path = frame.fixture.folder.makeFolder(plain.substr(0, plain.size() - 1));
            } else if (name != QLatin1String("gone.tif")) {
                // The files hold just a word and no picture. The rows still expect the signal and
                // the new viewer, so accepting a drop must not depend on the file's content.
                frame.fixture.folder.write(plain, "page");
            }
            urls << QUrl::fromLocalFile(QString::fromStdString(path));
        }
        QSignalSpy dropped(frame.frame.get(), &CMainFrame::fileDropped);
        // A drop while the PDF view is shown goes to a fresh image viewer.
        frame.frame->ShowRightPane(FrameLink::kPdfView);
        QVERIFY(frame.frame->imageViewer() == nullptr);

        QMimeData data;
        data.setUrls(urls);
        const QPoint at = frame.frame->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // The enter event precedes the drop, as in a real drag. Both events only point to the mime
        // data, which therefore has to live until the drop has been handled.
        QApplication::sendEvent(frame.frame.get(), &enter);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(frame.frame.get(), &drop);

        if (shown.isEmpty()) {
            QCOMPARE(dropped.size(), 0);
            QVERIFY(frame.frame->pdfViewer() != nullptr);
        } else {
            QCOMPARE(dropped.size(), 1);
            QCOMPARE(dropped.first().first().toString(),
                     QString::fromStdString(frame.fixture.folder.file(shown.toStdString())));
            QVERIFY(frame.frame->imageViewer() != nullptr);
            QVERIFY(frame.frame->pdfViewer() == nullptr);
        }
    }

    void longTooltipIsCut() {
        const std::string hundred(100, 'x');
        // One text has 100 characters and the other exactly 79. The first is cut and the second
        // stays whole, so both tooltips must read the same 79 letters.
        ShownFrame shown(language("IDC_015", hundred) + "IDC_007=" + hundred.substr(0, 79) + "\n");
        QCOMPARE(buttonOf(*shown.frame, ids::kSaveToggle)->toolTip(),
                 QString::fromStdString(hundred.substr(0, 79)));
        QCOMPARE(buttonOf(*shown.frame, ids::kScanButton)->toolTip(),
                 QString::fromStdString(hundred.substr(0, 79)));
        // No text was stored for this button, so its built-in one appears. The format list has no
        // tooltip text and gives an empty string.
        QCOMPARE(shown.frame->tooltipText(ids::kFitPageToggle), QStringLiteral("Fit Page"));
        QCOMPARE(shown.frame->tooltipText(ids::kFormatList), QString());
    }

    void closingStoresTheWindowSettings() {
        ShownFrame shown("[UI]\nIDC_Path=/srv/scans/Batch\n[Default]\nScannerName=A\n");
        shown.frame->formatList()->setCurrentIndex(6);
        shown.frame->pathEdit()->setText(QStringLiteral("/srv/other/Run"));
        // Saving is on by default, so one trigger turns it off and the stored value must be 0.
        // Position 6 in the list is stored as 6.
        shown.frame->action(ids::kMenuSave)->trigger();
        QVERIFY(shown.frame->close());
        QCOMPARE(shown.fixture.ui("IDC_SaveFile"), std::string("0"));
        QCOMPARE(shown.fixture.ui("IDC_FileFormat"), std::string("6"));
        QCOMPARE(shown.fixture.ui("IDC_Path"), std::string("/srv/other/Run"));
        // Storing the window's own keys must leave other sections of the settings as they were.
        QCOMPARE(shown.fixture.settings.readValue("Default", "ScannerName"), std::string("A"));
        QVERIFY(shown.frame->imageViewer() == nullptr);
    }

    // Closing during a transfer asks whether to stop the batch; answered no, the window stays.
    void closingIsRefusedDuringATransfer() {
        ShownFrame shown;
        shown.fixture.job.transferActive = 1;
        QStringList asked;
        QTimer answer;
        // The question appears inside close() and holds it until answered, so a repeating timer
        // looks for the box every 20 ms and clicks No. The count of collected texts then proves
        // that it was asked exactly once.
        connect(&answer, &QTimer::timeout, this, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                asked << box->text();
                box->button(QMessageBox::No)->click();
            }
        });
        answer.start(20);
        QVERIFY(!shown.frame->close());
        answer.stop();
        QCOMPARE(asked.size(), 1);
        // The test began without a settings file, so a refused close must not have written one.
        QVERIFY(!shown.fixture.settings.exists());
        // The path field takes no keys meanwhile.
        shown.frame->pathEdit()->setFocus();
        QTest::keyClicks(shown.frame->pathEdit(), QStringLiteral("zz"));
        QVERIFY(!shown.frame->pathEdit()->text().contains(QStringLiteral("zz")));
        shown.fixture.job.transferActive = 0;
        // With the transfer over, the close must go through without a question. The answering
        // timer is stopped by now, so a box appearing here would be left without an answer.
        QVERIFY(shown.frame->close());
    }
};

// Creates the QApplication that widgets need before the tests run. The moc file is included after
// it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(FrameTest)
#include "FrameTest.moc"
