// The real main frame end to end under a real X server: our manager and a copy of the virtual
// scanner in a data-source folder of the test's own, the scanner feeding three solid-coloured
// pages (or a page of words), and the frame driven only by its key chords and its commands, as
// a user drives it.
// What the user sees is read from the pixels the panes paint and from the status bar; the
// written files are read with tools nobody here wrote (identify).

#include "WindowTestSupport.h"

#include "mainwindow/CLockSplitterWnd.h"
#include "mainwindow/CMainFrame.h"
#include "mainwindow/CommandIds.h"
#include "records/ScanJobState.h"
#include "support/Command.h"
#include "support/ListItems.h"
#include "views/CLListView.h"
#include "views/CRHtmlView.h"
#include "views/CRScrollView.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPdfDocument>
#include <QPdfView>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace quillet;
using quillet::test::WindowFixture;

namespace {

const std::string kScanner = "Velmora Frame Scanner";
constexpr int kBatchTimeoutMs = 60000;
constexpr int kPageWidth = 200;
constexpr int kPageHeight = 300;
const QColor kGrey(148, 148, 148);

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

bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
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
    const QRect page =
        cw < q ? QRect(0, 0, cw, (cw * kPageHeight) / kPageWidth) : QRect(0, 0, q, ch);
    const QImage image = painted.convertToFormat(QImage::Format_RGB32);
    for (const QPoint& inside :
         {page.topLeft(), page.topRight(), page.bottomLeft(), page.bottomRight(), page.center()}) {
        QCOMPARE(image.pixelColor(inside), colour);
    }
    if (page.width() < cw) {
        for (int y = 0; y < ch; y += 7) {
            QCOMPARE(image.pixelColor(page.right() + 1, y), kGrey);
            QCOMPARE(image.pixelColor(cw - 1, y), kGrey);
        }
    } else {
        for (int x = 0; x < cw; x += 7) {
            QCOMPARE(image.pixelColor(x, page.bottom() + 1), kGrey);
        }
    }
}

} // namespace

class FrameScanTest : public QObject {
    Q_OBJECT

private:
    // The frame built, shown and given its first update, as the program does after the driver
    // choice, with the scanner's [Scan] lines `scan` (three coloured sheets unless told).
    void open(const std::string& scan = "PixelType=rgb\nImages=sheets\n",
              const std::string& iniText = {}) {
        fixture = std::make_unique<WindowFixture>(iniText);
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
        ::setenv("TWAIN_DS_PATH", sources.c_str(), 1);
        fixture->job.scannerName = kScanner;
        fixture->job.driverType = 0;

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

    std::vector<std::string> labels() const { return test::itemLabels(list()); }
    void click(int row) { test::clickItem(list(), row); }

    QImage viewerPixels() const { return frame->imageViewer()->viewport()->grab().toImage(); }

    // The window as PNG when QUILLET_GRAB_FOLDER names a folder.
    void keepScreenshot(const char* name) const {
        if (const char* grabs = std::getenv("QUILLET_GRAB_FOLDER")) {
            frame->grab().save(QString::fromUtf8(grabs) + "/" + name + ".png");
        }
    }

    CLListView& list() const { return *frame->thumbnailList(); }
    ScanJobState& job() const { return fixture->job; }
    std::string output() const { return fixture->environment.home + "/My Scan"; }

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
        QCOMPARE(test::runCommand("convert -size 700x200 xc:white -depth 8 -font DejaVu-Sans "
                                  "-pointsize 40 -fill black -draw \"text 40,110 'copper "
                                  "kettle'\" '" +
                                  words.file("page.pgm") + "'")
                     .status,
                 0);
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
            const QColor colour = viewerPixels().pixelColor(1, 1);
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
            const auto painted = [&] {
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
            QTRY_VERIFY_WITH_TIMEOUT(painted(), 10000);
            keepScreenshot("frame-pdf");
        }
        // Whichever pane is shown on the right, the list keeps its width once laid out.
        QTest::qWait(100);
        QCOMPARE(frame->splitter()->sizes().value(0), 140);
    }
};

QTEST_MAIN(FrameScanTest)
#include "FrameScanTest.moc"
