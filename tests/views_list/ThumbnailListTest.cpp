// The thumbnail list end to end: the real list in a small main window under a real X server,
// our manager and a copy of the virtual scanner in a data-source folder of the test's own, the
// real conversion writing into a home of the test's own, and the files checked with tools
// nobody here wrote (tiffinfo, identify).

#include "HostFrame.h"

#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "config/SettingsFile.h"
#include "pipeline/ConversionWorker.h"
#include "pipeline/PageConversion.h"
#include "platform/Environment.h"
#include "records/ScanJobState.h"
#include "support/Command.h"
#include "support/ListItems.h"
#include "support/ScratchDisk.h"
#include "support/TempFolder.h"
#include "views/CLListView.h"
#include "views/CRHtmlView.h"
#include "views/CRScrollView.h"
#include "views/ThumbnailListModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPixmap>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillet {
namespace {

const std::string kScanner = "Velmora List Scanner";
constexpr int kBatchTimeoutMs = 60000;

// The list as the frame makes it, telling the test which previews the transfer loop asked
// for and how often it let the window paint between pages.
class WatchedList final : public CLListView {
public:
    using CLListView::CLListView;
    void showPreview(const PageJob& page) override {
        previews.push_back({page.width, page.height, page.bitsPerPixel});
        CLListView::showPreview(page);
    }
    void betweenPages() override {
        ++pauses;
        CLListView::betweenPages();
    }
    struct Preview {
        std::int32_t width, height;
        std::uint8_t bits;
    };
    std::vector<Preview> previews;
    int pauses = 0;
};

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// True when `part` appears in `image` somewhere inside `area`, pixel for pixel.
bool containsExactly(const QImage& image, const QImage& part, const QRect& area) {
    const QImage haystack = image.convertToFormat(QImage::Format_RGB32);
    const QImage needle = part.convertToFormat(QImage::Format_RGB32);
    const QRect within = area.intersected(haystack.rect());
    for (int y = within.top(); y + needle.height() - 1 <= within.bottom(); ++y) {
        for (int x = within.left(); x + needle.width() - 1 <= within.right(); ++x) {
            bool same = true;
            for (int row = 0; row < needle.height() && same; ++row) {
                const auto* a = reinterpret_cast<const QRgb*>(haystack.constScanLine(y + row)) + x;
                const auto* b = reinterpret_cast<const QRgb*>(needle.constScanLine(row));
                same = std::equal(b, b + needle.width(), a);
            }
            if (same) {
                return true;
            }
        }
    }
    return false;
}

bool uniform(const QImage& picture) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        if (!std::all_of(row, row + image.width(), [first](QRgb p) { return p == first; })) {
            return false;
        }
    }
    return true;
}

// A conversion that holds every page until the test opens it, and counts what it converted.
class HeldConversion final : public PageConversion {
public:
    void convertPage(PageJob& page) override {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
        page.imageData.release();
        ++converted;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    std::atomic<int> converted{0};

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

} // namespace

class ThumbnailListTest : public QObject {
    Q_OBJECT

private:
    // The source's [Scan] lines; a small page for what they leave out.
    void configure(const std::string& scan) {
        std::string lines = scan;
        for (const char* key : {"Pages=3", "Width=320", "Height=400", "Resolution=100"}) {
            const std::string name = std::string(key).substr(0, std::string(key).find('=') + 1);
            if (scan.find(name) == std::string::npos) {
                lines += std::string(key) + "\n";
            }
        }
        folder->write("sources/list.ini",
                      "[Identity]\nProductName=" + kScanner + "\n[Scan]\n" + lines);
    }

    // The window shown and the list's first update, which opens the source (reading its
    // configuration).
    void open() {
        frame->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame.get()));
        list().OnInitialUpdate();
    }

    // One Scan as the window's command starts it; returns once the source's events have been
    // handled and the conversion is done.
    void scan() {
        list().OnScan();
        QTRY_VERIFY_WITH_TIMEOUT(list().session().sourceOpen() == 0 && job->transferActive == 0 &&
                                     job->workerBusy == 0,
                                 kBatchTimeoutMs);
    }

    std::vector<std::string> labels() const { return test::itemLabels(list()); }
    void click(int row) { test::clickItem(list(), row); }

    // The window as PNG beside the test's build folder when QUILLET_GRAB_FOLDER names one.
    void keepScreenshot(const char* name) const {
        if (const char* grabs = std::getenv("QUILLET_GRAB_FOLDER")) {
            frame->grab().save(QString::fromUtf8(grabs) + "/" + name + ".png");
        }
    }

    CLListView& list() const { return frame->list(); }
    WatchedList& watched() const { return static_cast<WatchedList&>(frame->list()); }
    std::string output() const { return environment->home + "/My Scan"; }

    std::unique_ptr<test::TempFolder> folder;
    std::unique_ptr<Environment> environment;
    std::unique_ptr<ScanJobState> job;
    std::unique_ptr<LanguageTable> texts;
    std::unique_ptr<DiagLog> log;
    std::unique_ptr<SettingsFile> settingsFile;
    std::unique_ptr<WindowContext> context;
    std::unique_ptr<test::HostFrame> frame;

private slots:
    void init() {
        folder = std::make_unique<test::TempFolder>();
        environment = std::make_unique<Environment>(Environment::isolatedIn(folder->path()));
        folder->makeFolder("home/My Scan");
        const std::string sources = folder->makeFolder("sources");
        std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/list.ds");
        ::setenv("TWAIN_DS_PATH", sources.c_str(), 1);
        configure("");

        job = std::make_unique<ScanJobState>();
        job->appTitle = "Velmora Quillet";
        job->osFamily = 2;
        job->driverType = 0;
        job->scannerName = kScanner;
        job->thumbnailView = 1;
        texts = std::make_unique<LanguageTable>();
        texts->load(folder->file("no-language-file.ini"));
        log = std::make_unique<DiagLog>(environment->systemDrive());
        settingsFile = std::make_unique<SettingsFile>(folder->file("no-settings.ini"));
        context = std::make_unique<WindowContext>(WindowContext{
            *job, *texts, *log, *environment, *settingsFile, QUILLET_TEST_PROGRAM_FOLDER});

        frame.reset(test::HostFrame::create<WatchedList>(*context));
        frame->settings.formatText = "TIFF";
        frame->settings.pathText = output() + "/Image";
    }

    void cleanup() {
        frame.reset();
        context.reset();
        job.reset();
        folder.reset();
        ::unsetenv("TWAIN_DS_PATH");
    }

    void opensTheSourceAndNamesItInTheTitle() {
        open();
        QCOMPARE(list().session().sourceOpen(), 1);
        QCOMPARE(frame->windowTitle(),
                 QString::fromStdString("Velmora Quillet (TWAIN) - " + kScanner));
        QCOMPARE(list().viewMode(), QListView::IconMode);
        QCOMPARE(list().selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(list().iconSize(), QSize(80, 80));
    }

    void twoScansListSixPagesNewestSelected() {
        open();
        scan();
        scan();
        const std::vector<std::string> expected = {"Image_00001.tif", "Image_00002.tif",
                                                   "Image_00003.tif", "Image_00004.tif",
                                                   "Image_00005.tif", "Image_00006.tif"};
        QCOMPARE(labels(), expected);
        QCOMPARE(test::filesIn(output()), std::set<std::string>(expected.begin(), expected.end()));
        // Six Group 4 files of 320 x 400 as tiffinfo reads them.
        for (const std::string& name : expected) {
            const std::string info =
                test::commandOutput("tiffinfo " + quoted(output() + "/" + name));
            QVERIFY2(info.find("Image Width: 320 Image Length: 400") != std::string::npos,
                     info.c_str());
        }

        const QModelIndexList selected = list().selectionModel()->selectedIndexes();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.front().row(), 5);
        // Selected, not focused: nothing was shown for it.
        QVERIFY(frame->statusTexts.empty());
        QVERIFY(list().viewport()->rect().contains(list().visualRect(selected.front())));

        // Each item paints its own thumbnail, exactly as the transfer loop made it, on the list's
        // background (the selected one is drawn tinted with the selection colour).
        const QImage painted = list().viewport()->grab().toImage();
        QCOMPARE(painted.pixelColor(painted.width() - 2, painted.height() - 2),
                 QColor::fromRgb(CLListView::kListBackground));
        for (int row = 0; row < 6; ++row) {
            const QRect item = list().visualRect(list().model()->index(row, 0));
            if (row == 5 || !list().viewport()->rect().contains(item)) {
                continue;
            }
            const ImageFrame& thumbnail = job->thumbnailImages[static_cast<std::size_t>(row)];
            const QImage expectedIcon(thumbnail.pixels(), thumbnail.width(), thumbnail.height(),
                                      static_cast<qsizetype>(thumbnail.stride()),
                                      QImage::Format_ARGB32);
            QVERIFY2(containsExactly(painted, expectedIcon, item), std::to_string(row).c_str());
        }
        QVERIFY(watched().pauses >= 4); // two between the three pages of each scan
        keepScreenshot("list-two-scans");
    }

    void newestItemScrollsIntoView() {
        frame->resize(900, 300); // the list holds about two rows of items
        configure("Pages=8\n");
        open();
        scan();
        QCOMPARE(list().model()->rowCount(), 8);
        QVERIFY(list().verticalScrollBar()->maximum() > 0);
        const QModelIndex newest = list().model()->index(7, 0);
        QVERIFY(list().selectionModel()->isSelected(newest));
        keepScreenshot("list-scrolled");
        QVERIFY(list().viewport()->rect().contains(list().visualRect(newest)));
    }

    void thumbnailsOffEmptiesTheList() {
        open();
        scan();
        QCOMPARE(list().model()->rowCount(), 3);
        job->thumbnailView = 0;
        scan();
        QCOMPARE(list().model()->rowCount(), 0);
        QCOMPARE(job->pageRecords.size(), std::size_t{3});
        QCOMPARE(job->unlistedRecords, 1);
        QCOMPARE(test::filesIn(output()).size(), std::size_t{6}); // the first scan's files are kept

        job->thumbnailView = 1;
        scan();
        QCOMPARE(job->unlistedRecords, 0);
        QCOMPARE(job->pageRecords.size(), std::size_t{3});
        QCOMPARE(list().model()->rowCount(), 3);
        QCOMPARE(test::filesIn(output()).size(), std::size_t{9});
        // The items show the newest thumbnails, not those of the first scan.
        QCOMPARE(job->thumbnailImages.size(), std::size_t{6});
    }

    void saveOffShowsPreviewsAndWritesNothing() {
        open();
        scan();
        QCOMPARE(list().model()->rowCount(), 3);
        const std::set<std::string> before = test::filesIn(output());
        configure("PixelType=gray\nWidth=200\nHeight=300\n");
        frame->settings.notSaving = true;
        scan();
        QCOMPARE(list().model()->rowCount(), 0);
        QVERIFY(job->pageRecords.empty());
        QVERIFY(job->pageQueue.empty());
        QCOMPARE(test::filesIn(output()), before);
        QCOMPARE(watched().previews.size(), std::size_t{3});
        for (const auto& preview : watched().previews) {
            QCOMPARE(preview.width, 200);
            QCOMPARE(preview.height, 300);
            QCOMPARE(int(preview.bits), 8);
        }
        QVERIFY(frame->imageViewer() != nullptr);
    }

    void clickShowsTheRecordAndItsInformationLine_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("pdfReader");
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("inPdfView");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("TIFF page") << "TIFF" << 0 << 1 << false << "Image_00002.tif";
        QTest::newRow("MTIFF page 2") << "MTIFF" << 0 << 1 << false << "Image_00001(2).tif";
        QTest::newRow("PDF without a reader") << "PDF" << 0 << 2 << false << "Image_00003.pdf";
        QTest::newRow("PDF with a reader") << "PDF" << 1 << 2 << true << "Image_00003.pdf";
        QTest::newRow("MPDF with a reader") << "MPDF" << 1 << 0 << true << "Image_00001(1).pdf";
    }
    void clickShowsTheRecordAndItsInformationLine() {
        QFETCH(QString, format);
        QFETCH(int, pdfReader);
        QFETCH(int, row);
        QFETCH(bool, inPdfView);
        QFETCH(QString, fileName);
        job->pdfReaderFound = pdfReader;
        frame->settings.formatText = format.toStdString();
        open();
        scan();
        QCOMPARE(list().model()->rowCount(), 3);

        click(row);
        QCOMPARE(frame->statusTexts.size(), std::size_t{1});
        const PageRecord& record = job->pageRecords[static_cast<std::size_t>(row)];
        std::error_code error;
        // A page of a document is named as its label and measured as the document.
        const auto bytes = std::filesystem::file_size(
            record.documentPath.empty() ? record.fileName : record.documentPath, error);
        const QString line =
            QString::asprintf("File Name:%s, Image Type:B&W, Width:320, Length:400, "
                              "Resolution:100 dpi, Image Size:%.2f Kbytes",
                              fileName.toUtf8().constData(), error ? 0.0 : double(bytes) * 0.001);
        QCOMPARE(frame->statusTexts.front(), line);
        QCOMPARE(frame->focusWidget(), &list());
        QCOMPARE(frame->pdfViewer() != nullptr, inPdfView);
        QCOMPARE(frame->imageViewer() != nullptr, !inPdfView);
        if (format == "MTIFF") {
            // The page shown is page 2 of the document, which holds the three pages.
            QCOMPARE(record.pageNumber, 2);
            QCOMPARE(QString::fromStdString(labels()[1]), QString("Image_00001(2).tif"));
            const std::string pages = test::commandOutput("identify -format '%p %wx%h\\n' " +
                                                          quoted(record.documentPath));
            QCOMPARE(QString::fromStdString(pages), QString("0 320x400\n1 320x400\n2 320x400\n"));
        }
        if (format == "PDF" && pdfReader == 0) {
            QVERIFY(uniform(frame->imageViewer()->viewport()->grab().toImage()));
        }
        // A second click on the item shown changes nothing; a click elsewhere shows that one.
        click(row);
        QCOMPARE(frame->statusTexts.size(), std::size_t{1});
        click(row == 0 ? 1 : 0);
        QCOMPARE(frame->statusTexts.size(), std::size_t{2});
    }

    void informationLineOfALargeBilevelPage() {
        configure("Pages=1\nWidth=1700\nHeight=2200\nResolution=200\n");
        open();
        scan();
        click(0);
        QCOMPARE(frame->statusTexts.size(), std::size_t{1});
        const auto bytes = std::filesystem::file_size(output() + "/Image_00001.tif");
        QCOMPARE(frame->statusTexts.front(),
                 QString::asprintf("File Name:Image_00001.tif, Image Type:B&W, Width:1700, "
                                   "Length:2200, Resolution:200 dpi, Image Size:%.2f Kbytes",
                                   double(bytes) * 0.001));
    }

    void nestedOutputFoldersAreCreated() {
        open();
        frame->settings.pathText = environment->home + "/New/Deeper/Image";
        scan();
        QCOMPARE(job->outputFolder, environment->home + "/New/Deeper");
        QCOMPARE(test::filesIn(environment->home + "/New/Deeper"),
                 (std::set<std::string>{"Image_00001.tif", "Image_00002.tif", "Image_00003.tif"}));
    }

    void windowKeepsItsTimersWhileTheBatchComesIn() {
        configure("Pages=4\nPagesPerMinute=600\n");
        open();
        int ticksDuringTransfer = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] {
            if (job->transferActive == 1) {
                ++ticksDuringTransfer;
            }
        });
        ticker.start(10);
        scan();
        QCOMPARE(list().model()->rowCount(), 4);
        QVERIFY2(ticksDuringTransfer > 0, "no timer event reached the window during the batch");
    }

    void timersRunDuringTheWaitForQueueRoom() {
        // Seven pages queued behind a run that is held: the producer waits for the run to end,
        // and it ends only when the window's own timer opens it, so the wait returns only if
        // timer events are delivered meanwhile, through the pause the window gives the wait.
        job->saveToFile = 1;
        HeldConversion conversion;
        ConversionWorker worker(*job, conversion);
        worker.setWaitPause([](std::chrono::milliseconds) {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        });
        for (int n = 0; n < 7; ++n) {
            PageJob page;
            QVERIFY(page.imageData.allocate(16));
            QVERIFY(worker.queuePage(std::move(page)));
        }
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] {
            if (++ticks == 3) {
                conversion.open();
            }
        });
        ticker.start(5);
        // Should the timers not come through, the wait would never end: a thread of the test's
        // own opens the run after a long time, and the ticks tell the difference.
        std::promise<void> waited;
        std::thread rescue([&conversion, over = waited.get_future()] {
            if (over.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
                conversion.open();
            }
        });
        worker.waitForQueueRoom();
        waited.set_value();
        rescue.join();
        QVERIFY(ticks >= 3);
        QCOMPARE(conversion.converted.load(), 7);
        QCOMPARE(job->workerBusy.load(), 0);
        worker.waitForPreviousWorker();
    }

    void aCompressingSourceWithoutSavingAsksForSaving() {
        configure("PixelType=gray\nCompression=jpeg\n");
        open();
        frame->settings.notSaving = true;
        QString shown;
        QTimer::singleShot(0, this, [&shown] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown = box->text();
                box->accept();
            }
        });
        list().OnScan();
        QCOMPARE(shown, QString("Must select save file."));
        QCOMPARE(job->scanRequested, 0);
        QCOMPARE(list().model()->rowCount(), 0);
        QVERIFY(test::filesIn(output()).empty());
    }

    // A disk too full for a page refuses every page of the batch: one box a batch says so, and
    // each page it cost is told in the status bar and the batch pane.
    void aFullDiskIsToldOnceABatch() {
        test::ScratchDisk disk = test::ScratchDisk::tmpfs(4);
        if (!disk.ready()) {
            QSKIP(disk.why().c_str());
        }
        open();
        frame->settings.pathText = disk.path() + "/Image";
        std::vector<QString> boxes;
        QTimer closer;
        connect(&closer, &QTimer::timeout, this, [&boxes] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                boxes.push_back(box->text());
                box->accept();
            }
        });
        closer.start(10);
        for (int batch = 1; batch <= 2; ++batch) {
            frame->statusTexts.clear();
            scan();
            QCOMPARE(boxes, std::vector<QString>(batch, "Not enough disk space"));
            QCOMPARE(frame->statusTexts,
                     (std::vector<QString>{"Page 1 was not saved: Not enough disk space",
                                           "Page 2 was not saved: Not enough disk space",
                                           "Page 3 was not saved: Not enough disk space"}));
            QVERIFY(frame->batchReports.back().startsWith("0 pages saved, 3 not saved"));
        }
        QVERIFY(test::filesIn(disk.path()).empty());
    }

    void aPageNotSavedIsToldInTheStatusBar() {
        open();
        list().pageNotSaved(3, "the disk is full");
        QCOMPARE(frame->statusTexts,
                 std::vector<QString>{"Page 3 was not saved: the disk is full"});
        QCOMPARE(frame->batchReports, std::vector<QString>{QString::fromUtf8(
                                          "Not saved \u2014 page 3: the disk is full")});
    }

    // A page the clean-up turned after its item was listed shows its new thumbnail, and a
    // blank page kept and marked keeps its "BLANK" band across it; an unmarked page gets none.
    void aTurnedItemKeepsItsBlankMark_data() {
        QTest::addColumn<bool>("blank");
        QTest::newRow("blank page") << true;
        QTest::newRow("page with ink") << false;
    }

    void aTurnedItemKeepsItsBlankMark() {
        QFETCH(bool, blank);
        open();
        const auto whitePage = [](int width, int height) {
            ImageFrame page;
            page.allocate(width, height, PixelFormat::Argb32);
            for (int y = 0; y < height; ++y) {
                std::fill_n(reinterpret_cast<std::uint32_t*>(page.row(y)), width, 0xFFFFFFFFu);
            }
            return page;
        };
        PageRecord record;
        record.fileName = output() + "/Image_00001.tif";
        record.blank = blank;
        job->pageRecords.push_back(record);
        job->thumbnailImages.push_back(whitePage(60, 80));
        list().AddThumbnailItem();

        const QColor amber = QColor::fromRgb(ThumbnailListModel::kBlankMark);
        const auto shown = [&] {
            return list().model()->index(0, 0).data(Qt::DecorationRole).value<QPixmap>().toImage();
        };
        const auto amberRows = [&](const QImage& icon) {
            int rows = 0;
            for (int y = 0; y < icon.height(); ++y) {
                rows += icon.pixelColor(icon.width() / 2, y) == amber ? 1 : 0;
            }
            return rows;
        };
        const QImage listed = shown();
        QCOMPARE(listed.size(), QSize(60, 80));
        QCOMPARE(amberRows(listed) > 0, blank);

        list().pageTurned(0, whitePage(80, 60));
        const QImage turned = shown();
        QCOMPARE(turned.size(), QSize(80, 60));
        QCOMPARE(amberRows(turned), amberRows(listed));
        if (blank) {
            QTest::qWait(100);
            keepScreenshot("list-turned-blank");
        }
    }

    void scanAndSetupWithoutAScannerDoNothing() {
        open();
        job->scannerName.clear();
        list().OnScan();
        list().OnSetup();
        QTest::qWait(200);
        QCOMPARE(list().model()->rowCount(), 0);
        QVERIFY(test::filesIn(output()).empty());
        QVERIFY(job->outputFolder.empty()); // the window's settings were not even applied
    }

    void setupRunsTheSourcesDialogAndScansNothing() {
        open();
        list().OnSetup();
        QTRY_VERIFY_WITH_TIMEOUT(list().session().sourceOpen() == 0, kBatchTimeoutMs);
        QCOMPARE(job->twainHiddenMode, 1);
        QCOMPARE(list().model()->rowCount(), 0);
        scan(); // the source opens again for the next Scan
        QCOMPARE(list().model()->rowCount(), 3);
    }
};

} // namespace quillet

QTEST_MAIN(quillet::ThumbnailListTest)
#include "ThumbnailListTest.moc"
