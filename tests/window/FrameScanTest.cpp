// The real main frame end to end under a real X server: our manager and a copy of the virtual
// scanner in a data-source folder of the test's own, the scanner feeding three solid-coloured
// pages (or a page of words), and the frame driven only by its key chords and its commands, as
// a user drives it.
// What the user sees is read from the pixels the panes paint and from the status bar; the
// written files are read with tools nobody here wrote (identify).

#include "WindowTestSupport.h"

#include "job/ScanProfile.h"
#include "mainwindow/CLockSplitterWnd.h"
#include "mainwindow/CMainFrame.h"
#include "mainwindow/CommandIds.h"
#include "records/ScanJobState.h"
#include "support/Command.h"
#include "support/DamagedFile.h"
#include "support/ListItems.h"
#include "views/CLListView.h"
#include "views/CRHtmlView.h"
#include "views/CRScrollView.h"
#include "views/ThumbnailListModel.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>

#include <QPdfDocument>
#include <QPdfView>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace quillet;
using quillet::test::WindowFixture;

namespace {

const std::string kScanner = "Velmora Frame Scanner";
const std::string kSecondScanner = "Velmora Second Scanner";
constexpr int kBatchTimeoutMs = 60000;
constexpr int kPageWidth = 200;
constexpr int kPageHeight = 300;
const QColor kGrey(148, 148, 148);
// The View menu's clean-up switches.
const std::vector<int> kCleanupSwitches = {ids::kMenuSkipBlank, ids::kMenuMarkBlank,
                                           ids::kMenuDeskew, ids::kMenuAutoRotate};

// The colours of the feeder's three sheets, in feeding order.
const std::vector<QColor> kSheetColours = {QColor(220, 30, 30), QColor(30, 200, 60),
                                           QColor(40, 60, 230)};

// A binary PPM of one colour.
std::string solidPpm(const QColor& colour) {
    std::string data =
        "P6\n" + std::to_string(kPageWidth) + " " + std::to_string(kPageHeight) + "\n255\n";
    for (int i = 0; i < kPageWidth * kPageHeight; ++i) {
        data += static_cast<char>(colour.red());
        data += static_cast<char>(colour.green());
        data += static_cast<char>(colour.blue());
    }
    return data;
}

// A page with the words "copper kettle" in `folder`, for the scanner's Images.
bool writeWordsPage(const test::TempFolder& folder) {
    return test::runCommand("convert -size 700x200 xc:white -depth 8 -font DejaVu-Sans "
                            "-pointsize 40 -fill black -draw \"text 40,110 'copper kettle'\" '" +
                            folder.file("page.pgm") + "'")
               .status == 0;
}

// Sheets of `colours` in `folder`, in feeding order; answers the scanner's [Scan] lines.
std::string writeColourSheets(const test::TempFolder& folder, const std::vector<QColor>& colours) {
    for (std::size_t n = 0; n < colours.size(); ++n) {
        folder.write("sheet" + std::to_string(n + 1) + ".ppm", solidPpm(colours[n]));
    }
    return "PixelType=rgb\nImages=" + folder.path() + "\n";
}

// The images of a PDF's pages in page order, their streams as stored (pdfimages -all writes a
// JPEG stream's bytes as they are).
std::vector<std::string> pageImages(const std::string& pdf) {
    const test::TempFolder images;
    test::runCommand("pdfimages -all '" + pdf + "' '" + images.file("page") + "'");
    std::vector<std::string> pages;
    for (const std::string& name : test::filesIn(images.path())) {
        pages.push_back(test::readFile(images.file(name)));
    }
    return pages;
}

// Four sheets of colours far apart, for the orders of a document's pages.
const std::vector<QColor> kFourColours = {QColor(220, 30, 30), QColor(30, 200, 60),
                                          QColor(40, 60, 230), QColor(240, 220, 40)};

bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The contrast ratio of two colours as WCAG 2 defines it (1 to 21; AA asks 4.5 of text).
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& colour) {
        const auto linear = [](double c) {
            return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
               0.0722 * linear(colour.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool uniformly(const QImage& picture, const QColor& colour) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) != colour) {
                return false;
            }
        }
    }
    return true;
}

// The pane's pixels when a page of one colour is shown fitted: the page's rectangle as the
// fitting rules place it (the whole width or the whole height of the pane), grey elsewhere.
// Checked on the rows and columns at the rectangle's edges and on its corners.
void verifyFittedPage(const QImage& painted, const QColor& colour) {
    const int cw = painted.width();
    const int ch = painted.height();
    const int q = (ch * kPageWidth) / kPageHeight;
    QRect page = cw < q ? QRect(0, 0, cw, (cw * kPageHeight) / kPageWidth) : QRect(0, 0, q, ch);
    page.moveTo((cw - page.width()) / 2, (ch - page.height()) / 2); // centred in the pane
    const QImage image = painted.convertToFormat(QImage::Format_RGB32);
    for (const QPoint& inside :
         {page.topLeft(), page.topRight(), page.bottomLeft(), page.bottomRight(), page.center()}) {
        QCOMPARE(image.pixelColor(inside), colour);
    }
    if (page.width() < cw) {
        for (int y = 0; y < ch; y += 7) {
            QCOMPARE(image.pixelColor(page.left() - 1, y), kGrey);
            QCOMPARE(image.pixelColor(page.right() + 1, y), kGrey);
            QCOMPARE(image.pixelColor(cw - 1, y), kGrey);
        }
    } else {
        for (int x = 0; x < cw; x += 7) {
            QCOMPARE(image.pixelColor(x, page.top() - 1), kGrey);
            QCOMPARE(image.pixelColor(x, page.bottom() + 1), kGrey);
        }
    }
}

// Types keys into the first modal dialog that opens, as the user would, lets the window run
// for a while, notes what the window behind it then shows and closes the dialog. Any further
// modal dialog (one a chord of the window opened behind the first) is counted and closed.
class ModalDialogKeys : public QObject {
public:
    struct Chord {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    // `noted` is called once the keys have had their time, with the dialog still open.
    ModalDialogKeys(std::vector<Chord> chords, std::function<void()> noted)
        : chords_(std::move(chords)), noted_(std::move(noted)) {
        timer_.setInterval(50);
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start();
    }

    bool done() const { return done_; }
    QString firstTitle() const { return firstTitle_; }
    int dialogs() const { return int(seen_.size()); }

private:
    void tick() {
        QWidget* modal = QApplication::activeModalWidget();
        // The timer fires again inside the event loops of the dialogs it leads to.
        if (busy_ || modal == nullptr) {
            return;
        }
        busy_ = true;
        if (std::find(seen_.begin(), seen_.end(), modal) == seen_.end()) {
            seen_.push_back(modal);
        }
        if (modal != seen_.front()) {
            qobject_cast<QDialog*>(modal)->reject();
        } else if (!typed_) {
            typed_ = true;
            firstTitle_ = modal->windowTitle();
            for (const Chord& chord : chords_) {
                QWidget* target =
                    QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : modal;
                QTest::keyClick(target, chord.key, chord.modifiers);
            }
        } else if (++ticksAfterKeys_ == 10) {
            noted_();
            done_ = true;
            timer_.stop();
            qobject_cast<QDialog*>(modal)->reject();
        }
        busy_ = false;
    }

    std::vector<Chord> chords_;
    std::function<void()> noted_;
    QTimer timer_;
    std::vector<QWidget*> seen_;
    QString firstTitle_;
    bool typed_ = false;
    bool busy_ = false;
    bool done_ = false;
    int ticksAfterKeys_ = 0;
};

// Closes every modal box that opens while it lives and keeps their texts.
class ModalBoxCloser {
public:
    ModalBoxCloser() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                const auto* message = qobject_cast<QMessageBox*>(box);
                texts_ << (message != nullptr ? message->text() : box->windowTitle());
                box->reject();
            }
        });
        timer_.start(20);
    }
    QStringList texts() const { return texts_; }

private:
    QTimer timer_;
    QStringList texts_;
};

// A small file system mounted on `folder` for the life of the object (tmpfs; mounting needs
// root): read-only, or of a few megabytes, far below the room a scan asks for.
class MountedFolder {
public:
    MountedFolder(const std::string& folder, const std::string& options) : folder_(folder) {
        mounted_ = test::runCommand("mount -t tmpfs -o " + options + " tmpfs '" + folder + "' 2>&1")
                       .status == 0;
    }
    ~MountedFolder() {
        if (mounted_) {
            test::runCommand("umount '" + folder_ + "'");
        }
    }
    MountedFolder(const MountedFolder&) = delete;
    MountedFolder& operator=(const MountedFolder&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string folder_;
    bool mounted_ = false;
};

} // namespace

class FrameScanTest : public QObject {
    Q_OBJECT

private:
    // The frame built, shown and given its first update, as the program does after the driver
    // choice, with the scanner's [Scan] lines `scan` (three coloured sheets unless told).
    // `profiles`: scan profiles (name, INI text, where "$HOME" stands for the home folder) in
    // the profile folder. `secondScan`, when given: the [Scan] lines of a second scanner,
    // kSecondScanner, installed beside the first.
    void open(const std::string& scan = "PixelType=rgb\nImages=sheets\n",
              const std::string& iniText = {},
              const std::vector<std::pair<std::string, std::string>>& profiles = {},
              const std::string& secondScan = {}) {
        fixture = std::make_unique<WindowFixture>(iniText);
        const std::string profileFolder = quillet::profileFolder(fixture->environment);
        std::filesystem::create_directories(profileFolder);
        for (auto [name, text] : profiles) {
            if (const std::size_t home = text.find("$HOME"); home != std::string::npos) {
                text.replace(home, 5, fixture->environment.home);
            }
            std::ofstream(profileFolder + "/" + name + ".ini") << text;
        }
        // The maker's JPEG and PDF libraries, loaded from the program folder for each page.
        for (const char* library : {"ZOZadiRavuvoz.so", "Ze2ZED.so"}) {
            std::filesystem::copy_file(std::string(QUILLET_TEST_PROGRAM_FOLDER) + "/" + library,
                                       fixture->folder.file("program/") + library);
        }
        const std::string sources = fixture->folder.makeFolder("sources");
        std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/frame.ds");
        fixture->folder.makeFolder("sources/sheets");
        for (std::size_t n = 0; n < kSheetColours.size(); ++n) {
            fixture->folder.write("sources/sheets/sheet" + std::to_string(n + 1) + ".ppm",
                                  solidPpm(kSheetColours[n]));
        }
        fixture->folder.write("sources/frame.ini", "[Identity]\nProductName=" + kScanner +
                                                       "\n[Scan]\nResolution=100\n" + scan);
        if (!secondScan.empty()) {
            std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/second.ds");
            fixture->folder.write("sources/second.ini",
                                  "[Identity]\nProductName=" + kSecondScanner +
                                      "\n[Scan]\nResolution=100\n" + secondScan);
        }
        ::setenv("TWAIN_DS_PATH", sources.c_str(), 1);
        fixture->job.scannerName = kScanner;
        fixture->job.driverType = 0;
        showFrame();
    }

    // The frame built from the fixture's settings, shown and given its first update; called
    // again, the window is closed and started anew, as the program is.
    void showFrame() {
        frame.reset();
        frame = std::make_unique<CMainFrame>(fixture->context);
        frame->resize(1000, 700);
        frame->show();
        frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(frame.get()));
        frame->OnInitialUpdate();
        list().setFocus();
        QTRY_VERIFY(list().hasFocus());
    }

    // A chord typed where the focus is, as the user types it.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
        QWidget* target =
            QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : frame.get();
        QTest::keyClick(target, key, modifiers);
    }

    // Waits until `done` holds and the batch is over: the source closed again, no transfer, the
    // worker idle.
    template <typename Done>
    void waitForBatch(Done done) {
        const auto over = [&] {
            return done() && list().session().sourceOpen() == 0 && job().transferActive == 0 &&
                   job().workerBusy == 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(over(), kBatchTimeoutMs);
    }

    // Types `path` over the whole text of the path field, as the user does, and goes back to
    // the list.
    void typePath(const std::string& path) {
        QLineEdit* field = frame->pathEdit();
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClick(field, Qt::Key_Home);
        QTest::keyClick(field, Qt::Key_End, Qt::ShiftModifier);
        QTest::keyClicks(field, QString::fromStdString(path));
        QCOMPARE(field->text(), QString::fromStdString(path));
        list().setFocus();
        QTRY_VERIFY(list().hasFocus());
    }

    std::vector<std::string> labels() const { return test::itemLabels(list()); }
    void click(int row) { test::clickItem(list(), row); }

    QImage viewerPixels() const { return frame->imageViewer()->viewport()->grab().toImage(); }

    // What `grab` takes, as PNG named `name`, when QUILLET_GRAB_FOLDER names a folder; nothing
    // is grabbed otherwise.
    static void keepGrab(const char* name, const std::function<QPixmap()>& grab) {
        if (const char* grabs = std::getenv("QUILLET_GRAB_FOLDER")) {
            grab().save(QString::fromUtf8(grabs) + "/" + name + ".png");
        }
    }
    // The window.
    void keepScreenshot(const char* name) const {
        keepGrab(name, [this] { return frame->grab(); });
    }

    // Opens the View menu from the menu bar with a click and chooses an item by its mnemonic
    // key, as the user does.
    void chooseInViewMenu(Qt::Key mnemonic) {
        QMenuBar* bar = frame->menuBar();
        QAction* view = nullptr;
        for (QAction* entry : bar->actions()) {
            view = entry->text() == QLatin1String("View") ? entry : view;
        }
        QVERIFY(view != nullptr && view->menu() != nullptr);
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(view).center());
        QTRY_VERIFY(view->menu()->isVisible());
        QTest::keyClick(view->menu(), mnemonic);
        QTRY_VERIFY(!view->menu()->isVisible());
    }

    CLListView& list() const { return *frame->thumbnailList(); }
    ScanJobState& job() const { return fixture->job; }
    std::string output() const { return fixture->environment.home + "/My Scan"; }

    // Keys and clicks through the X server (xdotool), as a user's come: they reach the window
    // only when it takes user input from the window system.
    static bool xKeys(const std::string& keys) {
        return test::runCommand("xdotool key " + keys).status == 0;
    }
    static bool xClick(const QWidget& widget) {
        const QPoint at = widget.mapToGlobal(widget.rect().center());
        return test::runCommand("xdotool mousemove " + std::to_string(at.x()) + " " +
                                std::to_string(at.y()) + " click 1")
                   .status == 0;
    }
    QToolButton* commandButton(int id) const {
        for (QToolButton* button : frame->commandBar()->findChildren<QToolButton*>()) {
            if (button->property("controlId").toInt() == id) {
                return button;
            }
        }
        return nullptr;
    }

    // Every file of the output folder is whole (identify reads every page; tiffinfo -D reads
    // every strip of a TIFF); answers how many pages they hold.
    int pagesInWholeFiles() const {
        int pages = 0;
        for (const std::string& name : test::filesIn(output())) {
            const std::string path = "'" + output() + "/" + name + "'";
            if (name.ends_with(".tif") &&
                test::runCommand("tiffinfo -D " + path + " >/dev/null 2>&1").status != 0) {
                return -1;
            }
            const test::CommandResult read =
                test::runCommand("identify -regard-warnings " + path + " 2>&1");
            if (read.status != 0) {
                return -1;
            }
            pages += static_cast<int>(std::count(read.output.begin(), read.output.end(), '\n'));
        }
        return pages;
    }

    // `widget`'s point `at` in the window, where the mouse's presses, moves and releases go in
    // as Qt takes them from the X server (a right click opens a context menu, a move with the
    // button held starts a drag).
    QPoint inWindow(const QWidget& widget, QPoint at) const {
        return frame->windowHandle()->mapFromGlobal(widget.mapToGlobal(at));
    }
    QPoint itemPoint(int row) const {
        return inWindow(*list().viewport(),
                        list().visualRect(list().model()->index(row, 0)).center());
    }

    // Runs `steps` one after the other from the event loop, each a moment after the one before:
    // a step that opens an event loop of its own (a drag, a menu) has the next run inside it.
    using Steps = std::vector<std::function<void()>>;
    static void runLater(Steps steps) {
        const auto chain = std::make_shared<Steps>(std::move(steps));
        QTimer::singleShot(0, [chain] { runStep(chain, 0); });
    }
    static void runStep(const std::shared_ptr<Steps>& chain, std::size_t n) {
        if (n >= chain->size()) {
            return;
        }
        QTimer::singleShot(50, [chain, n] { runStep(chain, n + 1); });
        (*chain)[n]();
    }

    // Item `from` dragged with the left button onto item `to`, as the user drags it. Once the
    // drag has started the window system's drag looks where the pointer is: it is moved along.
    void dragItem(int from, int to) {
        QWindow* window = frame->windowHandle();
        const QPoint start = itemPoint(from);
        const QPoint end = itemPoint(to);
        const QPoint away = start + QPoint(0, 3 * QApplication::startDragDistance());
        const auto moveTo = [window](QPoint at) {
            return [window, at] {
                QCursor::setPos(window->mapToGlobal(at));
                QTest::mouseMove(window, at);
            };
        };
        bool released = false;
        runLater({[=] { QTest::mousePress(window, Qt::LeftButton, {}, start); },
                  [=] { QTest::mouseMove(window, start + QPoint(0, 2)); },
                  [=] { QTest::mouseMove(window, away); }, // the drag starts here
                  moveTo((away + end) / 2), moveTo(end), moveTo(end + QPoint(1, 1)),
                  [=, &released] {
                      QTest::mouseRelease(window, Qt::LeftButton, {}, end + QPoint(1, 1));
                      released = true;
                  }});
        QTRY_VERIFY(released);
    }

    // A right click on item `row` and a left click on the context menu's item `caption`.
    void chooseFromContextMenu(int row, const QString& caption) {
        QWindow* window = frame->windowHandle();
        bool chosen = false;
        int looks = 0;
        std::function<void()> choose = [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr || !menu->isVisible()) {
                if (++looks < 40) {
                    QTimer::singleShot(50, this, choose);
                }
                return;
            }
            for (QAction* item : menu->actions()) {
                if (item->text() == caption) {
                    QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {},
                                      menu->actionGeometry(item).center());
                    chosen = true;
                }
            }
        };
        const QPoint at = itemPoint(row);
        runLater({[=] { QTest::mouseClick(window, Qt::RightButton, {}, at); }, choose});
        QTRY_VERIFY(chosen);
    }

    // A batch of four sheets of kFourColours (written to `sheets`) into one MPDF; answers the
    // document's path.
    std::string scanFourPageDocument(const test::TempFolder& sheets) {
        open(writeColourSheets(sheets, kFourColours));
        press(Qt::Key_5); // MPDF
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 4; });
        return job().pageRecords.empty() ? std::string() : job().pageRecords[0].documentPath;
    }

    // The painted page's rectangle: the pixels of the viewer that are not the pane's grey.
    QRect paintedPage() const {
        const QImage image = viewerPixels().convertToFormat(QImage::Format_RGB32);
        QRect page;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixelColor(x, y) != kGrey) {
                    page |= QRect(x, y, 1, 1);
                }
            }
        }
        return page;
    }

    std::unique_ptr<WindowFixture> fixture;
    std::unique_ptr<CMainFrame> frame;

private slots:
    void cleanup() {
        frame.reset();
        fixture.reset();
        ::unsetenv("TWAIN_DS_PATH");
    }

    void titleNamesTheScannerAfterTheFirstUpdate() {
        open();
        QCOMPARE(frame->windowTitle(),
                 QString::fromStdString("Velmora Quillet (TWAIN) - " + kScanner));
        QCOMPARE(list().session().sourceOpen(), 1);
    }

    void twoScansByCtrlSListSixPagesNewestSelected() {
        open();
        press(Qt::Key_6); // TIFF
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 3; });
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 6; });

        const std::vector<std::string> expected = {"Image_00001.tif", "Image_00002.tif",
                                                   "Image_00003.tif", "Image_00004.tif",
                                                   "Image_00005.tif", "Image_00006.tif"};
        QCOMPARE(labels(), expected);
        QCOMPARE(test::filesIn(output()), std::set<std::string>(expected.begin(), expected.end()));
        // Each file holds its sheet's colour, fed again from the first sheet in the second scan.
        for (std::size_t n = 0; n < expected.size(); ++n) {
            const QColor colour = kSheetColours[n % kSheetColours.size()];
            const std::string pixel = test::commandOutput(
                "identify -format '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]' '" +
                output() + "/" + expected[n] + "[1x1+0+0]'");
            QCOMPARE(QString::fromStdString(pixel),
                     QString::asprintf("%d,%d,%d", colour.red(), colour.green(), colour.blue()));
        }
        const QModelIndexList selected = list().selectionModel()->selectedIndexes();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.front().row(), 5);
        QVERIFY(list().viewport()->rect().contains(list().visualRect(selected.front())));
        // Selected by the scan, not clicked: the status bar is still idle.
        QCOMPARE(frame->statusText(), QStringLiteral("Ready"));
    }

    void ctrlERunsSetupAndScansNothing() {
        open();
        QCOMPARE(job().twainHiddenMode, 0);
        press(Qt::Key_E);
        waitForBatch([&] { return job().twainHiddenMode == 1; });
        QCOMPARE(list().model()->rowCount(), 0);
        QVERIFY(test::filesIn(output()).empty());
        // The next Scan opens the source again and scans.
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 3; });
    }

    void thumbnailsOffFromTheViewMenuEmptiesTheListAtTheNextScan() {
        open();
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 3; });
        QAction* thumbnails = frame->action(ids::kMenuThumbnail);
        thumbnails->trigger();
        QVERIFY(!thumbnails->isChecked());
        // The list is left as it is until the next scan starts.
        QCOMPARE(list().model()->rowCount(), 3);
        press(Qt::Key_S);
        waitForBatch([&] { return test::filesIn(output()).size() == 6; });
        QCOMPARE(list().model()->rowCount(), 0);
        // Thumbnails on again: the unlisted pages go and the list fills with the new scan.
        thumbnails->trigger();
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 3; });
        QCOMPARE(test::filesIn(output()).size(), std::size_t{9});
    }

    // The View menu's OCR language and PDF/A as the user chooses them: stored in [UI], read by
    // the next scan (a searchable PDF/A-1b file with the page's words), shown checked by a
    // frame built anew from the settings, and Off again stored as off.
    void ocrAndPdfaFromTheViewMenuMakeTheNextScanSearchable() {
        test::TempFolder words;
        QVERIFY(writeWordsPage(words));
        open("PixelType=gray\nImages=" + words.path() + "\n");
        const auto choose = [&](const char* menu, const char* text) {
            QMenu* choices = frame->findChild<QMenu*>(QString::fromLatin1(menu));
            QVERIFY(choices != nullptr);
            for (QAction* choice : choices->actions()) {
                if (choice->text() == QString::fromUtf8(text)) {
                    choice->trigger();
                    QVERIFY(choice->isChecked());
                    return;
                }
            }
            QFAIL(text);
        };
        const auto checked = [&](const char* menu) {
            for (QAction* choice : frame->findChild<QMenu*>(QString::fromLatin1(menu))->actions()) {
                if (choice->isChecked()) {
                    return choice->text();
                }
            }
            return QString();
        };
        QCOMPARE(checked("ocrLanguageMenu"), QStringLiteral("Off"));
        QCOMPARE(checked("pdfaMenu"), QStringLiteral("Off"));
        choose("ocrLanguageMenu", "eng");
        choose("pdfaMenu", "PDF/A-1b");
        QCOMPARE(fixture->ui("OcrLanguage"), std::string("eng"));
        QCOMPARE(fixture->ui("PdfA"), std::string("1b"));

        press(Qt::Key_4); // PDF
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 1; });
        const std::string pdf = output() + "/Image_00001.pdf";
        QCOMPARE(
            QString::fromStdString(test::commandOutput("pdftotext '" + pdf + "' -")).simplified(),
            QStringLiteral("copper kettle"));
        QVERIFY(test::readFile(pdf).find("<pdfaid:part>1</pdfaid:part>") != std::string::npos);

        frame = std::make_unique<CMainFrame>(fixture->context);
        QCOMPARE(checked("ocrLanguageMenu"), QStringLiteral("eng"));
        QCOMPARE(checked("pdfaMenu"), QStringLiteral("PDF/A-1b"));
        choose("ocrLanguageMenu", "Off");
        choose("pdfaMenu", "Off");
        QCOMPARE(fixture->ui("OcrLanguage"), std::string());
        QCOMPARE(fixture->ui("PdfA"), std::string());
    }

    void saveOffShowsEachPageAsAPreviewAndWritesNothing() {
        open("PixelType=rgb\nImages=sheets\nPagesPerMinute=300\n");
        press(Qt::Key_F);
        QTRY_VERIFY(!frame->saving());
        // What the viewer shows while the batch comes in, sampled by the window's own timer.
        std::vector<QColor> seen;
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [&] {
            if (frame->imageViewer() == nullptr || job().transferActive == 0) {
                return;
            }
            const QImage shown = viewerPixels();
            const QColor colour = shown.pixelColor(shown.rect().center());
            if (colour != kGrey && (seen.empty() || seen.back() != colour)) {
                seen.push_back(colour);
            }
        });
        sampler.start(5);
        press(Qt::Key_S);
        waitForBatch([&] { return job().pageCounter == 0 && !seen.empty(); });
        sampler.stop();

        // The first two sheets appeared one after the other while the third was still to come;
        // the third is the one left shown, fitted, with the grey around it.
        QCOMPARE(seen, (std::vector<QColor>{kSheetColours[0], kSheetColours[1]}));
        verifyFittedPage(viewerPixels(), kSheetColours[2]);
        QCOMPARE(list().model()->rowCount(), 0);
        QVERIFY(job().pageRecords.empty());
        QVERIFY(test::filesIn(output()).empty());
        keepScreenshot("frame-preview");
    }

    // While a modal dialog of the window is open, the window's chords typed into it do
    // nothing behind it: no scan (nothing written), no hidden-mode flip, no Save toggle, no
    // second box. Closed again, the window's chords act as before.
    void chordsInAModalDialogStayInTheDialog_data() {
        QTest::addColumn<QString>("dialog"); // "about" (Help menu) or "formats" (Ctrl+I)
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        const int ctrl = Qt::ControlModifier;
        for (const char* dialog : {"about", "formats"}) {
            QTest::addRow("Ctrl+S in %s", dialog) << dialog << int(Qt::Key_S) << ctrl;
            QTest::addRow("T in %s", dialog) << dialog << int(Qt::Key_T) << 0;
            QTest::addRow("Ctrl+I in %s", dialog) << dialog << int(Qt::Key_I) << ctrl;
            QTest::addRow("Ctrl+F in %s", dialog) << dialog << int(Qt::Key_F) << ctrl;
        }
    }
    void chordsInAModalDialogStayInTheDialog() {
        QFETCH(QString, dialog);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        open();
        struct Behind {
            int scanRequested = -1;
            int hiddenMode = -1;
            bool saving = false;
            QString status;
            std::set<std::string> files;
        } behind;
        ModalDialogKeys keys({{static_cast<Qt::Key>(key), Qt::KeyboardModifiers(modifiers)}}, [&] {
            behind = {job().scanRequested, job().twainHiddenMode, frame->saving(),
                      frame->statusText(), test::filesIn(output())};
        });
        if (dialog == QLatin1String("about")) {
            frame->action(ids::kAppAbout)->trigger();
        } else {
            press(Qt::Key_I);
        }
        QTRY_VERIFY_WITH_TIMEOUT(keys.done(), 20000);
        QCOMPARE(keys.firstTitle(), dialog == QLatin1String("about")
                                        ? QStringLiteral("About Velmora Quillet")
                                        : QStringLiteral("Velmora Quillet"));
        QCOMPARE(keys.dialogs(), 1);
        QCOMPARE(behind.scanRequested, 0);
        QCOMPARE(behind.hiddenMode, 0);
        QVERIFY(behind.saving);
        QCOMPARE(behind.status, QStringLiteral("Ready"));
        QVERIFY(behind.files.empty());

        // Back in the window, Ctrl+S scans the three sheets, once.
        frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(frame.get()));
        list().setFocus();
        QTRY_VERIFY(list().hasFocus());
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 3; });
        QCOMPARE(test::filesIn(output()),
                 (std::set<std::string>{"Image_00001.jpg", "Image_00002.jpg", "Image_00003.jpg"}));
    }

    // A page whose file was deleted, cut short or replaced after the scan: moving through the
    // list with the arrow keys shows it without any box, the viewer names "Reading error.",
    // the file and what is wrong, the status bar says the same, and the keys go on to the next
    // page, on every pass.
    void arrowKeysPassAnUnreadablePage_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("problem"); // the start of what is wrong
        QTest::newRow("deleted") << "delete"
                                 << "the file is missing";
        QTest::newRow("cut short") << "truncate"
                                   << "the file is damaged or cut short (";
        QTest::newRow("replaced by text") << "text"
                                          << "the file is not a picture";
    }
    void arrowKeysPassAnUnreadablePage() {
        QFETCH(QString, damage);
        QFETCH(QString, problem);
        open();
        press(Qt::Key_S); // JPEG, the list's stored choice
        waitForBatch([&] { return list().model()->rowCount() == 3; });
        const std::string damaged = output() + "/Image_00002.jpg";
        test::damageFile(damaged, damage);
        const ModalBoxCloser boxes;

        const QString told = QString::fromStdString("Reading error. " + damaged + ": ") + problem;
        const auto showsTheError = [&] {
            QTRY_COMPARE(list().currentIndex().row(), 1);
            QVERIFY2(frame->statusText().startsWith(told), qPrintable(frame->statusText()));
            const QImage pane = viewerPixels();
            // Dark letters at the top left, grey everywhere else; none of the pages' colours.
            int ink = 0;
            for (int y = 0; y < pane.height(); ++y) {
                for (int x = 0; x < pane.width(); ++x) {
                    const QColor colour = pane.pixelColor(x, y);
                    for (const QColor& sheet : kSheetColours) {
                        QVERIFY(!near(colour, sheet, 40));
                    }
                    if (colour != kGrey) {
                        QVERIFY2(y < 120, qPrintable(QString("ink at %1, %2").arg(x).arg(y)));
                        ++ink;
                    }
                }
            }
            QVERIFY(ink > 100);
        };
        click(0);
        QTRY_VERIFY(frame->statusText().startsWith(QStringLiteral("File Name:Image_00001.jpg")));
        for (int pass = 0; pass < 2; ++pass) {
            press(Qt::Key_Down, Qt::NoModifier);
            showsTheError();
            if (QTest::currentTestFailed()) {
                return;
            }
            keepScreenshot("frame-unreadable-page");
            press(Qt::Key_Down, Qt::NoModifier);
            QTRY_COMPARE(list().currentIndex().row(), 2);
            QTRY_VERIFY(
                frame->statusText().startsWith(QStringLiteral("File Name:Image_00003.jpg")));
            QTRY_VERIFY(near(viewerPixels().pixelColor(viewerPixels().rect().center()),
                             kSheetColours[2], 12));
            press(Qt::Key_Up, Qt::NoModifier);
            showsTheError();
            if (QTest::currentTestFailed()) {
                return;
            }
            press(Qt::Key_Up, Qt::NoModifier);
            QTRY_COMPARE(list().currentIndex().row(), 0);
            QTRY_VERIFY(near(viewerPixels().pixelColor(viewerPixels().rect().center()),
                             kSheetColours[0], 12));
        }
        QCOMPARE(boxes.texts(), QStringList());
    }

    // An output folder that takes no file: the pages go to the default folder, and the
    // status bar says where and why, naming both folders; the batch pane keeps saying it
    // after the batch, behind its summary.
    void unwritableOutputFolderIsTold_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("read-only file system") << "mounted"
                                               << "Read-only file system";
        QTest::newRow("folder without write permission") << "mode"
                                                         << "Permission denied";
        QTest::newRow("below a plain file") << "file"
                                            << "Not a directory";
    }
    void unwritableOutputFolderIsTold() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        open();
        std::string chosen = fixture->folder.makeFolder("chosen");
        std::unique_ptr<MountedFolder> mount;
        if (kind == QLatin1String("mounted")) {
            mount = std::make_unique<MountedFolder>(chosen, "ro,size=1m");
            if (!mount->mounted()) {
                QSKIP("mounting a read-only file system needs root");
            }
        } else if (kind == QLatin1String("mode")) {
            if (::geteuid() == 0) {
                QSKIP("root writes into a folder without write permission");
            }
            std::filesystem::permissions(chosen, std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_exec);
        } else {
            chosen = fixture->folder.write("plain", "x") + "/sub";
        }
        typePath(chosen + "/Batch");
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 3; });
        if (kind == QLatin1String("mode")) {
            std::filesystem::permissions(chosen, std::filesystem::perms::owner_all);
        }

        QCOMPARE(test::filesIn(output()),
                 (std::set<std::string>{"Image_00001.jpg", "Image_00002.jpg", "Image_00003.jpg"}));
        QCOMPARE(frame->pathEdit()->text(), QString::fromStdString(output() + "/Image"));
        const QString told = QString::fromStdString("Pages go to " + output() + ": " + chosen +
                                                    " cannot be written (") +
                             reason + QStringLiteral(")");
        QCOMPARE(frame->statusText(), told);
        QCOMPARE(frame->batchReport(), QStringLiteral("3 pages saved; ") + told);
        keepScreenshot("frame-fallback");
    }

    // Pages the batch lost: each is told with its reason as it goes; the batch pane keeps
    // every one of them, with the summary in front once the batch is over, while later
    // messages come and go, until the next scan tells its own.
    void pagesNotSavedAreToldWithTheirReasons_data() {
        QTest::addColumn<QString>("faults");     // the scanner's [Faults] lines
        QTest::addColumn<bool>("smallDisk");     // the output folder on a disk of 8 MB
        QTest::addColumn<int>("files");          // files written
        QTest::addColumn<QStringList>("losses"); // the pages not saved, as told
        QTest::addColumn<QStringList>("boxes");  // the message boxes on the way
        const QString cancelled = QStringLiteral("the source cancelled the page");
        QTest::newRow("cancelled")
            << "CancelAt=2:1" << false << 2 << QStringList{"Page 2 was not saved: " + cancelled}
            << QStringList{};
        QTest::newRow("paper jam")
            << "JamAt=2" << false << 1
            << QStringList{"Page 2 was not saved: the source failed (condition code 20)"}
            << QStringList{};
        QTest::newRow("two cancelled: the first stays told")
            << "CancelAt=1:1,3:1" << false << 1
            << QStringList{"Page 1 was not saved: " + cancelled,
                           "Page 3 was not saved: " + cancelled}
            << QStringList{};
        // The room is checked before every page: each one is refused, and told, with one box
        // a batch.
        const QString noSpace = QStringLiteral("Not enough disk space");
        QTest::newRow("no disk space")
            << "" << true << 0
            << QStringList{"Page 1 was not saved: " + noSpace, "Page 2 was not saved: " + noSpace,
                           "Page 3 was not saved: " + noSpace}
            << QStringList{noSpace};
    }
    void pagesNotSavedAreToldWithTheirReasons() {
        QFETCH(QString, faults);
        QFETCH(bool, smallDisk);
        QFETCH(int, files);
        QFETCH(QStringList, losses);
        QFETCH(QStringList, boxes);
        open("PixelType=rgb\nImages=sheets\n[Faults]\n" + faults.toStdString() + "\n");
        std::string folder = output();
        std::unique_ptr<MountedFolder> mount;
        if (smallDisk) {
            folder = fixture->folder.makeFolder("small");
            mount = std::make_unique<MountedFolder>(folder, "size=8m");
            if (!mount->mounted()) {
                QSKIP("mounting a small file system needs root");
            }
            typePath(folder + "/Image");
        }
        const ModalBoxCloser closer;
        const int saved = files;
        const QString summary = QString::asprintf("%d page%s saved, %d not saved", saved,
                                                  saved == 1 ? "" : "s", int(losses.size()));
        // The batch pane tells each page lost in short, behind the summary; its tooltip in
        // whole sentences.
        QStringList kept;
        for (const QString& loss : losses) {
            kept << QString(loss).replace(
                QRegularExpression(QStringLiteral("^Page (\\d+) was not saved: ")),
                QStringLiteral("page \\1: "));
        }
        const QString report =
            summary + QString::fromUtf8(" \u2014 ") + kept.join(QStringLiteral("; "));
        const QStringList parts = QStringList{summary} + losses;
        for (int scan = 1; scan <= 2; ++scan) {
            // What the pane shows from here on comes from this scan.
            frame->SetBatchReport({}, {});
            press(Qt::Key_S);
            waitForBatch([&] { return frame->batchReport().startsWith(summary); });
            QCOMPARE(frame->batchReport(), report);
            QCOMPARE(frame->batchReportDetails(), parts.join(QLatin1Char('\n')));
            // The message pane told each page as it went; the last one is still there.
            QCOMPARE(frame->statusText(), losses.back());
            QCOMPARE(int(test::filesIn(folder).size()), saved * scan);
            keepScreenshot("frame-pages-not-saved");
            // A later message (a click on a page, or T) takes the message pane; the batch pane
            // stays.
            if (saved > 0) {
                click(0);
                QTRY_VERIFY(frame->statusText().startsWith(QStringLiteral("File Name:")));
            } else {
                press(Qt::Key_T, Qt::NoModifier);
                QTRY_VERIFY(frame->statusText().startsWith(QStringLiteral("TWAIN Hidden Mode")));
            }
            QCOMPARE(frame->batchReport(), report);
        }
        QStringList expectedBoxes;
        for (int scan = 0; scan < 2; ++scan) {
            expectedBoxes << boxes;
        }
        QCOMPARE(closer.texts(), expectedBoxes);
    }

    void clickShowsThePageOrThePdf_data() {
        QTest::addColumn<int>("formatKey"); // Ctrl+digit of the format list
        QTest::addColumn<int>("pdfReader");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("fileName"); // of the information line
        QTest::addColumn<QString>("pane");     // "page", "blank" or "pdf"
        QTest::newRow("MTIFF page 2 shows that page")
            << int(Qt::Key_7) << 0 << 1 << "Image_00001(2).tif"
            << "page";
        QTest::newRow("PDF without a reader leaves the viewer blank")
            << int(Qt::Key_4) << 0 << 2 << "Image_00003.pdf"
            << "blank";
        QTest::newRow("PDF with a reader shows the PDF view")
            << int(Qt::Key_4) << 1 << 2 << "Image_00003.pdf"
            << "pdf";
    }
    void clickShowsThePageOrThePdf() {
        QFETCH(int, formatKey);
        QFETCH(int, pdfReader);
        QFETCH(int, row);
        QFETCH(QString, fileName);
        QFETCH(QString, pane);
        open();
        job().pdfReaderFound = pdfReader;
        press(static_cast<Qt::Key>(formatKey));
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 3; });
        QTest::qWait(100);
        const int listWidth = frame->splitter()->sizes().value(0);
        QVERIFY(listWidth >= CLListView::kLeftPaneWidth);

        // Every label is painted whole: its text fits the item, and the list paints green
        // label pixels near the item's right end of the text, on a background they stand out
        // from by at least 4.5:1.
        const QImage painted = list().viewport()->grab().toImage();
        const QColor background = painted.pixelColor(painted.width() - 2, painted.height() - 2);
        QVERIFY(contrast(QColor::fromRgb(CLListView::kListText), background) >= 4.5);
        QVERIFY(contrast(QColor::fromRgb(CLListView::kListHighlightedText),
                         QColor::fromRgb(CLListView::kListHighlight)) >= 4.5);
        for (int item = 0; item < 2; ++item) {
            const QModelIndex index = list().model()->index(item, 0);
            const QString label = index.data().toString();
            const QRect rect = list().visualRect(index);
            const int width = list().fontMetrics().horizontalAdvance(label);
            QVERIFY2(width <= rect.width(), label.toUtf8().constData());
            // The last characters: the right tenth of where the text is centred.
            const int right = rect.center().x() + width / 2;
            const QRect tail(right - width / 10, rect.bottom() - list().fontMetrics().height() - 6,
                             width / 10 + 1, list().fontMetrics().height() + 6);
            int green = 0;
            for (int y = tail.top(); y <= tail.bottom(); ++y) {
                for (int x = tail.left(); x <= tail.right(); ++x) {
                    const QColor pixel = painted.pixelColor(x, y);
                    green += pixel.green() > 128 && pixel.red() < 100 ? 1 : 0;
                }
            }
            QVERIFY2(green > 3 || item == 2, label.toUtf8().constData());
        }
        keepScreenshot("frame-labels");

        click(row);
        const PageRecord& record = job().pageRecords[static_cast<std::size_t>(row)];
        // A page of a multi-page document names no file of its own: its size reads as 0.
        std::error_code error;
        // A page of a document is named as its label and measured as the document.
        const auto bytes = std::filesystem::file_size(
            record.documentPath.empty() ? record.fileName : record.documentPath, error);
        QCOMPARE(frame->statusText(),
                 QString::asprintf("File Name:%s, Image Type:Color, Width:%d, Length:%d, "
                                   "Resolution:100 dpi, Image Size:%.2f Kbytes",
                                   fileName.toUtf8().constData(), kPageWidth, kPageHeight,
                                   error ? 0.0 : double(bytes) * 0.001));
        const QColor colour = kSheetColours[static_cast<std::size_t>(row)];
        if (pane == QLatin1String("page")) {
            QVERIFY(frame->imageViewer() != nullptr);
            verifyFittedPage(viewerPixels(), colour);
            keepScreenshot("frame-mtiff-page");
        } else if (pane == QLatin1String("blank")) {
            QVERIFY(frame->imageViewer() != nullptr);
            QVERIFY(frame->pdfViewer() == nullptr);
            QVERIFY(uniformly(viewerPixels(), kGrey));
        } else {
            QVERIFY(frame->imageViewer() == nullptr);
            CRHtmlView* pdf = frame->pdfViewer();
            QVERIFY(pdf != nullptr);
            const test::CommandResult check =
                test::runCommand("qpdf --check '" + record.fileName + "' 2>&1");
            QVERIFY2(check.status == 0, check.output.c_str());
            QCOMPARE(pdf->pdfView()->document()->status(), QPdfDocument::Status::Ready);
            QCOMPARE(pdf->pdfView()->document()->pageCount(), 1);
            // The page is drawn in its colour (JPEG inside the PDF: nearly exact) somewhere in
            // the pane.
            const auto pagePainted = [&] {
                const QImage image = pdf->pdfView()->viewport()->grab().toImage();
                for (int y = 0; y < image.height(); y += 4) {
                    for (int x = 0; x < image.width(); x += 4) {
                        if (near(image.pixelColor(x, y), colour, 12)) {
                            return true;
                        }
                    }
                }
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(pagePainted(), 10000);
            keepScreenshot("frame-pdf");
        }
        // Whichever pane is shown on the right, the list keeps its width once laid out.
        QTest::qWait(100);
        QCOMPARE(frame->splitter()->sizes().value(0), listWidth);
    }
    // The page edits by their keys, judged by the files and the list: Delete sends a JPEG page
    // to the trash and Ctrl+Z brings it back byte for byte, Ctrl+Shift+R turns a JPEG page by
    // the lossless transform, Alt+Up moves a page of an MTIFF up in the document.
    void pageEditsByKeys() {
        open();
        press(Qt::Key_2); // JPEG
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 3; });
        const std::string first = output() + "/Image_00001.jpg";
        const std::string jpeg = test::readFile(first);
        QVERIFY(!jpeg.empty());

        click(0);
        press(Qt::Key_Delete, Qt::NoModifier);
        QTRY_COMPARE(list().model()->rowCount(), 2);
        QVERIFY(!std::filesystem::exists(first));
        const std::string trashed = fixture->environment.dataHome + "/Trash/files/Image_00001.jpg";
        QVERIFY(test::readFile(trashed) == jpeg);
        QCOMPARE(labels(), (std::vector<std::string>{"Image_00002.jpg", "Image_00003.jpg"}));
        press(Qt::Key_Z);
        QTRY_COMPARE(list().model()->rowCount(), 3);
        QVERIFY(test::readFile(first) == jpeg);
        QCOMPARE(labels().front(), std::string("Image_00001.jpg"));

        const std::string second = output() + "/Image_00002.jpg";
        const std::string copy = fixture->folder.write("second.jpg", test::readFile(second));
        const std::string turned =
            test::commandOutput("jpegtran -copy all -trim -rotate 90 '" + copy + "'");
        click(1);
        press(Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
        QTRY_VERIFY(test::readFile(second) == turned);
        // The colour page's blocks are 16 pixels; the partial ones of the edge are trimmed.
        QCOMPARE(job().pageRecords[1].width, kPageHeight - kPageHeight % 16);
        QCOMPARE(job().pageRecords[1].height, kPageWidth);

        press(Qt::Key_7); // MTIFF: three more items, pages of one document
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 6; });
        const std::string document = job().pageRecords[5].documentPath;
        const auto colourOf = [&](int page) {
            return test::commandOutput("identify -format '%[fx:int(255*r)],%[fx:int(255*g)]' '" +
                                       document + "[" + std::to_string(page) + "]' | head -c 20");
        };
        const std::string thirdColour = colourOf(2), secondColour = colourOf(1);
        QVERIFY(thirdColour != secondColour);
        click(5);
        press(Qt::Key_Up, Qt::AltModifier);
        QTRY_COMPARE(colourOf(1), thirdColour);
        QCOMPARE(colourOf(2), secondColour);
        QCOMPARE(test::runCommand("tiffinfo '" + document + "' >/dev/null 2>&1").status, 0);
        QCOMPARE(list().selectionModel()->selectedIndexes().front().row(), 4);
        // The moved page keeps its record: the third sheet's page is now page 2.
        QCOMPARE(job().pageRecords[4].pageNumber, 2);
        QCOMPARE(job().pageRecords[4].fileName.substr(job().pageRecords[4].fileName.size() - 9),
                 std::string("00003.tif"));
        press(Qt::Key_Z);
        QTRY_COMPARE(colourOf(1), secondColour);
    }
    // A slow 30-page batch stopped from the window while it runs: the page in transfer is the
    // last one, every file written is whole, the summary counts what was written, and a Scan
    // (Ctrl+S, the button) given during the batch does not start another one afterwards.
    void stopEndsTheBatchAfterThePageInTransfer_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("formatKey"); // Ctrl+2 JPEG, Ctrl+6 TIFF, Ctrl+7 MTIFF
        QTest::addRow("Escape, JPEG files") << "Escape" << int(Qt::Key_2);
        QTest::addRow("Stop button, MTIFF document") << "button" << int(Qt::Key_7);
        QTest::addRow("Ctrl+S then Escape, TIFF files") << "ctrl+s Escape" << int(Qt::Key_6);
        QTest::addRow("Scan button then Escape") << "scan" << int(Qt::Key_2);
    }
    void stopEndsTheBatchAfterThePageInTransfer() {
        QFETCH(QString, how);
        QFETCH(int, formatKey);
        open("PixelType=gray\nPages=30\nPagesPerMinute=120\n");
        press(static_cast<Qt::Key>(formatKey));
        QToolButton* stop = commandButton(ids::kStopButton);
        QToolButton* scan = commandButton(ids::kScanButton);
        QVERIFY(stop != nullptr && stop->isVisible() && scan != nullptr);
        // Stop is enabled only while the batch runs.
        QVERIFY(!stop->isEnabled());
        bool stopEnabledInBatch = false;
        // From inside the batch (the window's timers run between its pages), once three pages
        // are in.
        std::size_t pagesAtStop = 0;
        bool sent = false;
        QTimer during;
        connect(&during, &QTimer::timeout, this, [&] {
            if (pagesAtStop != 0 || !list().batchRunning() || job().pageRecords.size() < 3) {
                return;
            }
            pagesAtStop = job().pageRecords.size();
            stopEnabledInBatch = stop->isEnabled();
            if (how == QLatin1String("button")) {
                sent = xClick(*stop);
            } else if (how == QLatin1String("scan")) {
                sent = xClick(*scan) && xKeys("Escape");
            } else {
                sent = xKeys(how.toStdString());
            }
        });
        during.start(10);
        press(Qt::Key_S);
        waitForBatch([&] { return pagesAtStop != 0; });
        during.stop();
        QVERIFY(sent);
        QVERIFY(stopEnabledInBatch);
        QVERIFY(!stop->isEnabled());
        const int pages = static_cast<int>(job().pageRecords.size());
        QVERIFY2(pages <= static_cast<int>(pagesAtStop) + 2,
                 qPrintable(
                     QStringLiteral("%1 pages, the stop came at %2").arg(pages).arg(pagesAtStop)));
        QCOMPARE(pagesInWholeFiles(), pages);
        QCOMPARE(test::filesIn(output()).size(), std::size_t(formatKey == Qt::Key_7 ? 1 : pages));
        QVERIFY2(frame->batchReport().startsWith(QString::number(pages) + QStringLiteral(" page")),
                 qPrintable(frame->batchReport()));
        if (how == QLatin1String("button")) {
            keepScreenshot("frame-stop");
        }
        // A chord typed after it all comes through, and with it anything held back: no scan.
        QVERIFY(xKeys("ctrl+1"));
        QTRY_COMPARE(frame->formatList()->currentIndex(), 0);
        QCoreApplication::processEvents();
        QCOMPARE(job().scanRequested, 0);
        QCOMPARE(list().session().sourceOpen(), 0);
        QCOMPARE(static_cast<int>(job().pageRecords.size()), pages);
    }

    // Closing the window during a batch asks first: yes stops the batch after the page in
    // transfer and the window closes once it has ended; no lets the batch run to its end.
    void closingDuringABatchAsksWhetherToStop_data() {
        QTest::addColumn<bool>("yes");
        QTest::addRow("yes") << true;
        QTest::addRow("no") << false;
    }
    void closingDuringABatchAsksWhetherToStop() {
        QFETCH(bool, yes);
        open("PixelType=gray\nPages=30\nPagesPerMinute=120\n");
        std::size_t pagesAtClose = 0;
        QTimer closer;
        connect(&closer, &QTimer::timeout, this, [&] {
            if (pagesAtClose == 0 && list().batchRunning() && job().pageRecords.size() >= 3) {
                pagesAtClose = job().pageRecords.size();
                frame->close(); // as the window manager asks it
            }
        });
        QStringList questions;
        int ticks = 0;
        QTimer answerer;
        connect(&answerer, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || box->windowHandle() == nullptr ||
                !box->windowHandle()->isExposed() || ticks++ % 10 != 0) {
                return;
            }
            if (questions.isEmpty()) {
                questions << box->text();
            }
            xClick(*box->button(yes ? QMessageBox::Yes : QMessageBox::No));
        });
        closer.start(10);
        answerer.start(20);
        press(Qt::Key_S);
        if (yes) {
            QTRY_VERIFY_WITH_TIMEOUT(!frame->isVisible(), kBatchTimeoutMs);
            QCOMPARE(job().transferActive, 0);
            QVERIFY(job().pageRecords.size() <= pagesAtClose + 2);
        } else {
            waitForBatch([&] { return job().pageRecords.size() == 30; });
            QVERIFY(frame->isVisible());
        }
        QCOMPARE(questions,
                 QStringList{QStringLiteral("A batch is being scanned. Stop it after the "
                                            "page in transfer and close the window?")});
        QCOMPARE(pagesInWholeFiles(), static_cast<int>(job().pageRecords.size()));
    }
    // A profile chosen in the tool bar's list sets the format, the path and the clean-up
    // switches, and the next batch is written as it says; a profile whose driver is not
    // installed names the driver in the status bar and sets the rest all the same.
    void profileListSetsTheScanChoices() {
        open("PixelType=rgb\nImages=sheets\n", {},
             {{"Invoices", "[Profile]\nDriver=" + kScanner +
                               "\nFormat=MPDF\nOutput=$HOME/Invoices/Inv\nDeskew=1\n"},
              {"Elsewhere", "[Profile]\nDriver=No Such Scanner\nFormat=TIFF\n"}});
        QComboBox* profiles = frame->profileList();
        QVERIFY(profiles->isVisible());
        QCOMPARE(profiles->count(), 2);
        QCOMPARE(profiles->itemText(0), QStringLiteral("Elsewhere"));
        QVERIFY(!frame->action(ids::kMenuDeskew)->isChecked());
        profiles->setFocus();
        QTRY_VERIFY(profiles->hasFocus());
        QTest::keyClick(profiles, Qt::Key_Down);
        QCOMPARE(profiles->currentText(), QStringLiteral("Elsewhere"));
        QCOMPARE(frame->formatList()->currentText(), QStringLiteral("TIFF"));
        QCOMPARE(frame->statusText(),
                 QStringLiteral("the profile \"Elsewhere\" names the driver No Such Scanner, "
                                "which is not installed"));
        QTest::keyClick(profiles, Qt::Key_Down);
        QCOMPARE(frame->formatList()->currentText(), QStringLiteral("MPDF"));
        const std::string folder = fixture->environment.home + "/Invoices";
        QCOMPARE(frame->pathEdit()->text(), QString::fromStdString(folder + "/Inv"));
        QVERIFY(frame->action(ids::kMenuDeskew)->isChecked());
        QCOMPARE(fixture->ui("DeskewPages"), std::string("1"));
        QCOMPARE(frame->statusText(), QStringLiteral("Profile Invoices"));

        list().setFocus();
        QTRY_VERIFY(list().hasFocus());
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 3; });
        const std::set<std::string> written = test::filesIn(folder);
        QCOMPARE(written.size(), std::size_t{1});
        const std::string document = folder + "/" + *written.begin();
        QVERIFY2(document.ends_with(".pdf"), document.c_str());
        QCOMPARE(test::runCommand("qpdf --check '" + document + "' >/dev/null 2>&1").status, 0);
        QCOMPARE(test::commandOutput("qpdf --show-npages '" + document + "'"), std::string("3\n"));
    }

    // The View menu's clean-up switches, each chosen by its mnemonic in the open menu: it is
    // checked and stored as 1 in [UI], the window started anew shows it checked, chosen again
    // it is stored as 0 and the next window shows it off. The other switches stay as they were.
    void cleanupSwitchesAreStoredAndKeptAcrossARestart_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<int>("mnemonic");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::newRow("leave out blank pages")
            << ids::kMenuSkipBlank << int(Qt::Key_B) << "Leave Out &Blank Pages"
            << "SkipBlankPages";
        QTest::newRow("keep and mark blank pages")
            << ids::kMenuMarkBlank << int(Qt::Key_M) << "Keep and &Mark Blank Pages"
            << "MarkBlankPages";
        QTest::newRow("straighten pages")
            << ids::kMenuDeskew << int(Qt::Key_S) << "&Straighten Pages"
            << "DeskewPages";
        QTest::newRow("turn pages upright")
            << ids::kMenuAutoRotate << int(Qt::Key_U) << "Turn Pages &Upright"
            << "AutoRotatePages";
    }
    void cleanupSwitchesAreStoredAndKeptAcrossARestart() {
        QFETCH(int, id);
        QFETCH(int, mnemonic);
        QFETCH(QString, text);
        QFETCH(QString, key);
        open();
        QCOMPARE(frame->action(id)->text(), text);
        const auto others = [&] {
            std::vector<bool> checked;
            for (const int other : kCleanupSwitches) {
                if (other != id) {
                    checked.push_back(frame->action(other)->isChecked());
                }
            }
            return checked;
        };
        const std::vector<bool> allOff(kCleanupSwitches.size() - 1, false);
        QVERIFY(!frame->action(id)->isChecked());
        QCOMPARE(others(), allOff);
        QCOMPARE(fixture->ui(key.toStdString()), std::string());

        chooseInViewMenu(static_cast<Qt::Key>(mnemonic));
        QVERIFY(frame->action(id)->isChecked());
        QCOMPARE(fixture->ui(key.toStdString()), std::string("1"));
        QCOMPARE(others(), allOff);
        showFrame();
        QVERIFY(frame->action(id)->isChecked());
        QCOMPARE(others(), allOff);

        chooseInViewMenu(static_cast<Qt::Key>(mnemonic));
        QVERIFY(!frame->action(id)->isChecked());
        QCOMPARE(fixture->ui(key.toStdString()), std::string("0"));
        showFrame();
        QVERIFY(!frame->action(id)->isChecked());
        QCOMPARE(others(), allOff);
    }

    // A batch of three sheets whose second is blank (white with specks of dust), with the
    // blank-page switches as the View menu or the settings leave them: off, the blank page is
    // written like the others; Leave Out Blank Pages leaves it out and says so in the status
    // bar, and the third sheet takes its number; Keep and Mark Blank Pages writes all three and
    // marks the blank one's item, painted as a band on the thumbnail and an amber label that
    // read on the pane. The two switches are one choice: the later one turns the earlier off,
    // and both stored on leave out, the mark then stored off.
    void blankPageIsWrittenLeftOutOrMarked_data() {
        QTest::addColumn<QString>("settings");  // the [UI] lines of the settings file
        QTest::addColumn<QString>("mnemonics"); // chosen in the View menu, in order
        QTest::addColumn<bool>("leftOut");
        QTest::addColumn<bool>("marked");
        QTest::addColumn<QString>("stored"); // SkipBlankPages and MarkBlankPages then, "-": none
        QTest::newRow("both off: written") << ""
                                           << "" << false << false << "--";
        QTest::newRow("leave out") << ""
                                   << "B" << true << false << "1-";
        QTest::newRow("mark") << ""
                              << "M" << false << true << "-1";
        QTest::newRow("mark chosen after leave out") << ""
                                                     << "BM" << false << true << "01";
        QTest::newRow("leave out chosen after mark") << ""
                                                     << "MB" << true << false << "10";
        QTest::newRow("both stored on: leave out wins") << "SkipBlankPages=1\nMarkBlankPages=1\n"
                                                        << "" << true << false << "10";
    }
    void blankPageIsWrittenLeftOutOrMarked() {
        QFETCH(QString, settings);
        QFETCH(QString, mnemonics);
        QFETCH(bool, leftOut);
        QFETCH(bool, marked);
        test::TempFolder sheets;
        for (const auto& [name, words] :
             {std::pair{"1.pgm", "first sheet"}, {"2.pgm", ""}, {"3.pgm", "third sheet"}}) {
            // 8.5 x 11 inches at 100 dpi; the blank one has specks of dust 2 pixels across.
            const std::string draw =
                *words != '\0'
                    ? std::string("-font DejaVu-Sans -pointsize 40 -draw \"text 100,300 '") +
                          words + "'\""
                    : std::string("-draw 'rectangle 300,400 301,401' -draw 'rectangle 600,800 "
                                  "601,801' -draw 'rectangle 420,950 421,951'");
            QCOMPARE(test::runCommand("convert -size 850x1100 xc:white -depth 8 -fill black " +
                                      draw + " '" + sheets.file(name) + "'")
                         .status,
                     0);
        }
        open("PixelType=gray\nImages=" + sheets.path() + "\n",
             settings.isEmpty() ? std::string() : "[UI]\n" + settings.toStdString());
        for (const QChar mnemonic : mnemonics) {
            chooseInViewMenu(static_cast<Qt::Key>(mnemonic.unicode()));
        }
        QCOMPARE(frame->action(ids::kMenuSkipBlank)->isChecked(), leftOut);
        QCOMPARE(frame->action(ids::kMenuMarkBlank)->isChecked(), marked);
        QFETCH(QString, stored);
        const auto storedAs = [](QChar value) {
            return value == QLatin1Char('-') ? std::string() : std::string(1, value.toLatin1());
        };
        QCOMPARE(fixture->ui("SkipBlankPages"), storedAs(stored[0]));
        QCOMPARE(fixture->ui("MarkBlankPages"), storedAs(stored[1]));

        list().setFocus();
        QTRY_VERIFY(list().hasFocus());
        press(Qt::Key_6); // TIFF
        press(Qt::Key_S);
        const int pages = leftOut ? 2 : 3;
        waitForBatch([&] { return list().model()->rowCount() == pages; });
        QCOMPARE(pagesInWholeFiles(), pages);

        // Each file holds its sheet exactly: the numbers go on without a gap.
        std::vector<std::string> sheetOf = {"1.pgm", "2.pgm", "3.pgm"};
        if (leftOut) {
            sheetOf.erase(sheetOf.begin() + 1);
        }
        std::vector<std::string> expectedLabels;
        for (std::size_t n = 0; n < sheetOf.size(); ++n) {
            const std::string file = output() + "/Image_0000" + std::to_string(n + 1) + ".tif";
            QCOMPARE(test::commandOutput("compare -metric AE '" + file + "' '" +
                                         sheets.file(sheetOf[n]) + "' null: 2>&1"),
                     std::string("0"));
            expectedLabels.push_back("Image_0000" + std::to_string(n + 1) + ".tif" +
                                     (marked && n == 1 ? " (blank)" : ""));
        }
        QCOMPARE(labels(), expectedLabels);
        QCOMPARE(test::filesIn(output()).size(), sheetOf.size());
        if (leftOut) {
            QCOMPARE(frame->statusText(), QStringLiteral("Page 2 is blank: left out"));
        }

        // What the list paints of each item: the band's amber in the thumbnail and the label,
        // the band's black word inside it; only the blank page's item has them.
        QTest::qWait(100);
        const QImage painted = list().viewport()->grab().toImage();
        const QColor amber = QColor::fromRgb(ThumbnailListModel::kBlankMark);
        const QColor pane = painted.pixelColor(painted.width() - 2, painted.height() - 2);
        QCOMPARE(pane, QColor::fromRgb(CLListView::kListBackground));
        const int labelHeight = list().fontMetrics().height() + 4;
        for (int row = 0; row < list().model()->rowCount(); ++row) {
            const QRect item = list().visualRect(list().model()->index(row, 0));
            const QRect label(item.left(), item.bottom() - labelHeight, item.width(),
                              labelHeight + 1);
            int bandPixels = 0;
            int wordPixels = 0;
            int labelPixels = 0;
            QRect band;
            for (int y = item.top(); y <= item.bottom(); ++y) {
                for (int x = item.left(); x <= item.right(); ++x) {
                    const QColor pixel = painted.pixelColor(x, y);
                    if (label.contains(x, y)) {
                        // Anti-aliased label pixels: amber-ish, not green.
                        labelPixels +=
                            pixel.red() > 160 && pixel.green() > 100 && pixel.blue() < 60 ? 1 : 0;
                    } else if (pixel == amber) {
                        ++bandPixels;
                        band |= QRect(x, y, 1, 1);
                    }
                }
            }
            for (int y = band.top(); y <= band.bottom(); ++y) {
                for (int x = band.left(); x <= band.right(); ++x) {
                    wordPixels += painted.pixelColor(x, y).lightness() < 60 ? 1 : 0;
                }
            }
            const bool markedRow = marked && row == 1;
            QVERIFY2(markedRow ? bandPixels > 200 : bandPixels == 0,
                     qPrintable(QStringLiteral("row %1: %2 band pixels").arg(row).arg(bandPixels)));
            QVERIFY2(markedRow ? wordPixels > 20 : wordPixels == 0,
                     qPrintable(QStringLiteral("row %1: %2 word pixels").arg(row).arg(wordPixels)));
            QVERIFY2(
                markedRow ? labelPixels > 10 : labelPixels == 0,
                qPrintable(QStringLiteral("row %1: %2 label pixels").arg(row).arg(labelPixels)));
        }
        if (marked) {
            // WCAG AA: the label's amber on the pane, the band's word on the band, and the
            // band (a part of the picture) on the pane.
            QVERIFY(contrast(amber, pane) >= 4.5);
            QVERIFY(contrast(QColor::fromRgb(ThumbnailListModel::kBlankMarkText), amber) >= 4.5);
            keepGrab("list-marked-blank", [this] { return list().grab(); });
            keepScreenshot("frame-marked-blank");
        }
    }

    // A profile chosen with the mouse from the list applies every key it has: the driver it
    // names (in another letter case) is the one the next batch comes from and the title
    // names it, the format, the OCR language and PDF/A are those of the written file, and
    // the View menu's switches show its clean-up. The list is read anew whenever it opens:
    // profiles written or removed while the window runs come and go.
    void profileAppliesEveryKeyItHas() {
        test::TempFolder words;
        QVERIFY(writeWordsPage(words));
        open("PixelType=rgb\nImages=sheets\n", {}, {{"Colour", "[Profile]\nFormat=TIFF\n"}},
             "PixelType=gray\nImages=" + words.path() + "\n");
        QComboBox* profiles = frame->profileList();
        QCOMPARE(profiles->count(), 1);
        const std::string folder = quillet::profileFolder(fixture->environment);
        std::ofstream(folder + "/Letters.ini")
            << "[Profile]\nDriver=VELMORA second scanner\nFormat=PDF\nOcr=eng\nPdfA=1b\n"
               "SkipBlank=1\nAutoRotate=1\nDeskew=0\n";
        const auto choose = [&](const QString& name) {
            QTest::mouseClick(frame->windowHandle(), Qt::LeftButton, {},
                              inWindow(*profiles, profiles->rect().center()));
            QAbstractItemView* shown = profiles->view();
            QTRY_VERIFY(shown->isVisible());
            // The whole screen: the open list stands over the window.
            keepGrab(name == QLatin1String("Letters") ? "screen-profile-list"
                                                      : "screen-profile-list-after-removal",
                     [] { return QGuiApplication::primaryScreen()->grabWindow(0); });
            QStringList items;
            for (int row = 0; row < profiles->count(); ++row) {
                items << profiles->itemText(row);
            }
            const int row = profiles->findText(name);
            QVERIFY2(row >= 0, qPrintable(items.join(QLatin1Char(','))));
            // The row is reached with the keys: a click so soon after the one that opened
            // the list would count as part of a double click.
            QTest::keyClick(shown, Qt::Key_Home);
            for (int down = 0; down < row; ++down) {
                QTest::keyClick(shown, Qt::Key_Down);
            }
            QTest::keyClick(shown, Qt::Key_Return);
            QTRY_VERIFY(!shown->isVisible());
            QCOMPARE(profiles->currentText(), name);
        };
        choose(QStringLiteral("Letters"));
        QCOMPARE(profiles->count(), 2);
        QCOMPARE(frame->statusText(), QStringLiteral("Profile Letters"));
        QCOMPARE(frame->windowTitle(),
                 QString::fromStdString("Velmora Quillet (TWAIN) - " + kSecondScanner));
        QCOMPARE(frame->formatList()->currentText(), QStringLiteral("PDF"));
        QVERIFY(frame->action(ids::kMenuSkipBlank)->isChecked());
        QVERIFY(frame->action(ids::kMenuAutoRotate)->isChecked());
        QVERIFY(!frame->action(ids::kMenuDeskew)->isChecked());
        QCOMPARE(fixture->ui("OcrLanguage"), std::string("eng"));
        QCOMPARE(fixture->ui("PdfA"), std::string("1b"));
        for (const auto& [menu, text] :
             {std::pair{"ocrLanguageMenu", "eng"}, {"pdfaMenu", "PDF/A-1b"}}) {
            QStringList checked;
            for (QAction* item : frame->findChild<QMenu*>(QString::fromLatin1(menu))->actions()) {
                if (item->isChecked()) {
                    checked << item->text();
                }
            }
            QCOMPARE(checked, QStringList{QString::fromLatin1(text)});
        }
        keepScreenshot("frame-profile-chosen");

        list().setFocus();
        QTRY_VERIFY(list().hasFocus());
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 1; });
        QCOMPARE(job().scannerName, kSecondScanner);
        QCOMPARE(test::filesIn(output()), std::set<std::string>{"Image_00001.pdf"});
        const std::string pdf = output() + "/Image_00001.pdf";
        QCOMPARE(
            QString::fromStdString(test::commandOutput("pdftotext '" + pdf + "' -")).simplified(),
            QStringLiteral("copper kettle"));
        QVERIFY(test::readFile(pdf).find("<pdfaid:part>1</pdfaid:part>") != std::string::npos);

        // Removed while the window runs: gone from the list when it next opens.
        std::filesystem::remove(folder + "/Letters.ini");
        choose(QStringLiteral("Colour"));
        QCOMPARE(profiles->count(), 1);
        QCOMPARE(frame->formatList()->currentText(), QStringLiteral("TIFF"));
        // No Driver key: the source chosen before stays.
        QCOMPARE(job().scannerName, kSecondScanner);
    }

    // A page dragged with the mouse onto another item of its MPDF moves there in the
    // document: the pages' JPEG streams come in the new order, byte for byte, in a file
    // qpdf accepts (the drop did not reach the list while its pane was closed to drops).
    void draggingAPageMovesItWithinItsDocument() {
        const test::TempFolder sheets;
        const std::string document = scanFourPageDocument(sheets);
        const std::vector<std::string> before = pageImages(document);
        QCOMPARE(before.size(), std::size_t{4});
        dragItem(0, 3);
        QTRY_VERIFY(pageImages(document) ==
                    (std::vector<std::string>{before[1], before[2], before[3], before[0]}));
        const test::CommandResult check = test::runCommand("qpdf --check '" + document + "' 2>&1");
        QVERIFY2(check.status == 0, check.output.c_str());
        QCOMPARE(test::filesIn(output()).size(), std::size_t{1});
        // The list keeps its four items, the moved page selected at its new place.
        QCOMPARE(list().model()->rowCount(), 4);
        const QModelIndexList selected = list().selectionModel()->selectedIndexes();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.front().row(), 3);
    }

    // The duplex orders of the list's context menu, chosen with the mouse on a page of a
    // four-page MPDF: the document's pages in the new order, the JPEG streams unchanged,
    // and Ctrl+Z gives the order back.
    void duplexOrdersFromTheContextMenu_data() {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("row"); // the item clicked
        QTest::addColumn<QList<int>>("order");
        QTest::addRow("interleave") << "&Interleave Pages" << 2 << QList<int>{0, 2, 1, 3};
        QTest::addRow("interleave, backs reversed")
            << "Interleave Pages, &Backs Reversed" << 0 << QList<int>{0, 3, 1, 2};
        QTest::addRow("reverse") << "Re&verse Pages" << 3 << QList<int>{3, 2, 1, 0};
    }
    void duplexOrdersFromTheContextMenu() {
        QFETCH(QString, caption);
        QFETCH(int, row);
        QFETCH(QList<int>, order);
        const test::TempFolder sheets;
        const std::string document = scanFourPageDocument(sheets);
        const std::vector<std::string> before = pageImages(document);
        QCOMPARE(before.size(), std::size_t{4});
        std::vector<std::string> expected;
        for (const int page : order) {
            expected.push_back(before[static_cast<std::size_t>(page)]);
        }
        chooseFromContextMenu(row, caption);
        QTRY_VERIFY(pageImages(document) == expected);
        const test::CommandResult check = test::runCommand("qpdf --check '" + document + "' 2>&1");
        QVERIFY2(check.status == 0, check.output.c_str());
        press(Qt::Key_Z);
        QTRY_VERIFY(pageImages(document) == before);
    }

    // Ctrl+Plus (and Ctrl+=) and Ctrl+Minus take the painted page a zoom step up or down
    // from the scale shown; Ctrl+A still paints it at 100 % and Ctrl+P fitted and centred.
    void zoomStepsByKeys() {
        open();
        press(Qt::Key_6); // TIFF: the page's colour painted exactly
        press(Qt::Key_S);
        waitForBatch([&] { return list().model()->rowCount() == 3; });
        click(0);
        QTRY_VERIFY(frame->imageViewer() != nullptr && paintedPage().isValid());
        struct Step {
            Qt::Key key;
            int percent; // 0: fitted; -1: the step above the fitted scale
        };
        for (const Step& step :
             {Step{Qt::Key_A, 100}, Step{Qt::Key_Plus, 150}, Step{Qt::Key_Minus, 100},
              Step{Qt::Key_Minus, 67}, Step{Qt::Key_Equal, 100}, Step{Qt::Key_P, 0},
              Step{Qt::Key_Plus, -1}, Step{Qt::Key_A, 100}}) {
            const QRect from = paintedPage();
            press(step.key);
            const QString where = QStringLiteral("after Ctrl+%1 (to %2 %)")
                                      .arg(QKeySequence(step.key).toString())
                                      .arg(step.percent);
            if (step.percent == 0) {
                QTRY_VERIFY(frame->action(ids::kMenuFitPage)->isChecked());
                verifyFittedPage(viewerPixels(), kSheetColours[0]);
                continue;
            }
            if (step.percent < 0) { // from fitted, one step up: larger than fitted
                QTRY_VERIFY2(paintedPage().width() > from.width(), qPrintable(where));
                QVERIFY(!frame->action(ids::kMenuFitPage)->isChecked());
                continue;
            }
            const QSize size(kPageWidth * step.percent / 100, kPageHeight * step.percent / 100);
            QTRY_COMPARE(paintedPage().size(), size);
            QVERIFY2(frame->action(ids::kMenuActualSize)->isChecked() == (step.percent == 100),
                     qPrintable(where));
            QVERIFY(!frame->action(ids::kMenuFitPage)->isChecked());
            QCOMPARE(viewerPixels().pixelColor(paintedPage().center()), kSheetColours[0]);
        }
    }
};

QTEST_MAIN(FrameScanTest)
#include "FrameScanTest.moc"
