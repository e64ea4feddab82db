// The image viewer on the pixels it paints: fit and actual size, the grey around the picture,
// scrolling, rotation, the wheel, dragging, previews from page buffers, TIFF pages and the
// messages for a missing file and a page that cannot become a picture.

#include "ViewTestSupport.h"

#include "records/PageHeader.h"
#include "records/PageJob.h"
#include "support/Command.h"
#include "support/DamagedFile.h"
#include "support/TempFolder.h"
#include "views/CRScrollView.h"
#include "views/HandCursors.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>

namespace quillet::test {

namespace {

// Shows pictures in an image viewer of 600 x 600 pixels, grabs what its viewport paints and
// compares the pixels with rectangles, colours and picture positions worked out by hand. Pictures
// come in as TIFF files with a page record, as uncompressed page buffers or as dropped files.
// Coded pictures carry their own row and column in each pixel's colour, so a grab tells which part
// of the picture stands where. The view mode, the zoom and the page records live in the job of
// `pane_`, which tests set up before they ask the viewer to show something and read back after
// zooming.
constexpr QRgb kGrey = CRScrollView::kGrey;

// Each pixel of `area` is a pixel of the coded picture at its own place shifted by `offset`.
bool showsCodedPicture(const QImage& grab, const QRect& area, QPoint offset) {
    // The coded colour holds the full row but only the low eight bits of the column, hence the
    // mask: column 300 reads as 44. An offset already masked that way works too, because the sum
    // is masked again. QRect's bottom() and right() are the last pixels inside, so the loops
    // include them. An empty area gives true.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = grab.pixel(x, y);
            if (codedRow(pixel) != y + offset.y() ||
                codedColumn(pixel) != ((x + offset.x()) & 0xFF)) {
                return false;
            }
        }
    }
    return true;
}

// The picture seen through the pane: the top-left visible picture point.
QPoint shownOrigin(const QImage& grab) {
    // This holds only while a coded picture covers the pane's top-left pixel; on grey the numbers
    // mean nothing. x is the column modulo 256, so callers mask the column they expect.
    const QRgb pixel = grab.pixel(0, 0);
    return {codedColumn(pixel), codedRow(pixel)};
}

// An uncompressed page buffer as the transfer loop makes it: header, then rows top-down and
// unpadded. Each row's left half is `left`, its right half `right` (in the page's own bytes).
PageJob previewPage(int bits, int width, int height, std::uint32_t left, std::uint32_t right) {
    // The size, depth and byte count go into the page first, since the buffer is sized from them
    // and the header is built from the page. The caller gets a page that owns its buffer.
    PageJob page;
    page.width = width;
    page.height = height;
    page.bitsPerPixel = static_cast<std::uint8_t>(bits);
    page.xResolution = page.yResolution = 300;
    // One-bit rows are rounded up to whole bytes: 64 pixels take 8 bytes, and 60 would take (60 +
    // 7) / 8 = 8 too. At 8 bits a row of 64 pixels takes 64 bytes, at 24 bits 192.
    const std::size_t rowBytes = bits == 1   ? static_cast<std::size_t>((width + 7) / 8)
                                 : bits == 8 ? static_cast<std::size_t>(width)
                                             : static_cast<std::size_t>(width) * 3;
    // The count covers the pixel rows alone. The header comes on top of it in the allocation
    // below, and the rows start right behind the header.
    page.imageByteCount = static_cast<std::uint32_t>(rowBytes * static_cast<std::size_t>(height));
    const std::size_t header = pageHeaderSize(page.bitsPerPixel);
    if (!page.imageData.allocate(header + page.imageByteCount)) {
        // Ends the test program, because the QVERIFY macros return without a value and cannot be
        // used in a function that answers a page.
        qFatal("cannot allocate a page");
    }
    buildUncompressedHeader(page, std::span(page.imageData.data(), page.imageData.size()));
    std::uint8_t* pixels = page.imageData.data() + header;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = pixels + rowBytes * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t value = x < width / 2 ? left : right;
            if (bits == 1) {
                if (value != 0) {
                    // The leftmost pixel is the highest bit of its byte: x = 10 lands in byte 1 as
                    // 0x80 >> 2 = 0x20. Or-ing keeps the neighbours already set in the same byte.
                    row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
                }
            } else if (bits == 8) {
                row[x] = static_cast<std::uint8_t>(value);
            } else {
                // Red comes first in memory: 0xFF0000 is stored as FF 00 00. The casts drop
                // everything above the low eight bits.
                row[3 * x] = static_cast<std::uint8_t>(value >> 16);
                row[3 * x + 1] = static_cast<std::uint8_t>(value >> 8);
                row[3 * x + 2] = static_cast<std::uint8_t>(value);
            }
        }
    }
    return page;
}

// `button` is the one that changed and `held` those down after the event, as Qt reports them: a
// press names the left button in both, a move has no button but may have one held, and a release
// has the button but nothing held. sendEvent returns after the handler has run, so callers can
// look at the cursor or the pane straight away.
void sendMouse(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButton button,
               Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(at), QPointF(target->mapToGlobal(at)), button, held,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// The delta is an angle in eighths of a degree, and 120 is one notch of a common wheel. A negative
// value turns the wheel towards the user, which scrolls down. The pixel delta stays empty, as with
// a plain mouse wheel.
void sendWheel(QWidget* target, int delta) {
    const QPoint at(100, 100);
    QWheelEvent event(QPointF(at), QPointF(target->mapToGlobal(at)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

// Cursors made from a pixmap all report the shape BitmapCursor, so an open and a closed hand can
// be told apart only by their pictures.
QImage cursorImage(const QCursor& cursor) {
    return cursor.pixmap().toImage();
}

} // namespace

// Qt Test runs init() before and cleanup() after each test, and for each data row of it, so no row
// sees the job, the files or the zoom of another. A slot ending in `_data` fills the table from
// which QFETCH reads in the test of the same name.
class CRScrollViewTest : public QObject {
    Q_OBJECT

private:
    // The frame is built on this object's job and the viewer on its context and on the frame, so
    // it has to be made first and outlive them both.
    std::unique_ptr<PaneContext> pane_;
    std::unique_ptr<RecordingFrame> frame_;
    std::unique_ptr<CRScrollView> viewer_;

    // A scroll area's mouse and wheel events arrive at its viewport, so the tests send them there,
    // and they read the cursor from there too.
    QWidget* viewport() const { return viewer_->viewport(); }
    // What the pane shows once the scroll bars have been laid out.
    QImage grab(const QString& name) const {
        QApplication::processEvents();
        return grabViewport(viewport(), name);
    }

    // A coded picture written as a TIFF file with its page record; answers the record's index.
    int addPictureFile(int width, int height, std::string* path = nullptr) {
        // The number of records so far goes into the name, so a test that adds several pictures
        // gets picture0.tif, picture1.tif and so on, and none overwrites another.
        const std::string file = writeTiff(
            pane_->folder, "picture" + std::to_string(pane_->job.pageRecords.size()) + ".tif",
            codedPicture(width, height));
        PageRecord record;
        record.width = width;
        record.height = height;
        record.bitsPerPixel = 24;
        record.fileName = file;
        record.format = OutputFormat::TIFF;
        pane_->job.pageRecords.push_back(record);
        if (path != nullptr) {
            *path = file;
        }
        return static_cast<int>(pane_->job.pageRecords.size()) - 1;
    }

    void showPicture(int width, int height, bool actualSize) {
        // The mode is stored before the picture is shown, so that its first painting already
        // follows it. The zoom percentage is left as the fresh job has it.
        pane_->job.viewActualSize = actualSize ? 1 : 0;
        std::string path;
        const int item = addPictureFile(width, height, &path);
        viewer_->ShowImageFile(path, item);
    }

private slots:
    // Viewer and frame need each other: the viewer takes the frame when it is built, and the frame
    // is told about the viewer afterwards. The size of 600 x 600 is the base of the rectangles
    // expected in the tests; change it and they have to be worked out again.
    void init() {
        pane_ = std::make_unique<PaneContext>();
        frame_ = std::make_unique<RecordingFrame>(pane_->job);
        viewer_ = std::make_unique<CRScrollView>(pane_->context, *frame_);
        frame_->viewer = viewer_.get();
        viewer_->resize(600, 600);
        viewer_->show();
        QVERIFY(QTest::qWaitForWindowExposed(viewer_.get()));
    }

    // The reverse of the order in init(): the viewer goes while the frame and the job it was given
    // still exist.
    void cleanup() {
        viewer_.reset();
        frame_.reset();
        pane_.reset();
    }

    // Checks the grab's size as well: the other tests count on a pane of exactly 600 x 600 pixels
    // when there are no scroll bars.
    void startsGrey() {
        const QImage shown = grab("starts-grey");
        QCOMPARE(shown.size(), QSize(600, 600));
        QCOMPARE(pixelsNot(shown, shown.rect(), kGrey), 0);
    }

    void fitsThePictureIntoThePane_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QRect>("picture");
        // The longer side fills the pane and the rest is split evenly: 3000 x 2000 shrinks by five
        // to 600 x 400, and the 200 rows left over give 100 above and 100 below.
        QTest::newRow("wide 3000 x 2000: 600 x 400 centred")
            << 3000 << 2000 << QRect(0, 100, 600, 400);
        QTest::newRow("tall 2000 x 3000: 400 x 600 centred")
            << 2000 << 3000 << QRect(100, 0, 400, 600);
        QTest::newRow("square fills the pane") << 1000 << 1000 << QRect(0, 0, 600, 600);
        QTest::newRow("small 300 x 200 is enlarged") << 300 << 200 << QRect(0, 100, 600, 400);
        // q = (600 x 1801) / 1200 = 900 is not below 600, so the width is (600 x 1200) / 1801;
        // the 201 pixels left over go 100 to the left, 101 to the right.
        QTest::newRow("odd sizes round down") << 1200 << 1801 << QRect(100, 0, 399, 600);
    }

    void fitsThePictureIntoThePane() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QRect, picture);
        showPicture(width, height, false);
        const QImage shown = grab(QString("fit-%1x%2").arg(width).arg(height));
        QCOMPARE(shown.size(), QSize(600, 600)); // no scroll bars when fitting
        // pixelsNot counts the pixels that differ from the colour, so a count equal to the area,
        // here 600 x 400 = 240000 for the wide picture, means that no grey shows inside the
        // picture.
        QCOMPARE(pixelsNot(shown, picture, kGrey), picture.width() * picture.height());
        // What remains of the pane around the picture, as separate rectangles. For the square
        // picture nothing remains and the loop does not run.
        QRegion grey = QRegion(shown.rect()).subtracted(picture);
        for (const QRect& strip : grey) {
            QCOMPARE(pixelsNot(shown, strip, kGrey), 0);
        }
        // The whole picture, from its first to about its last row and column.
        const QRgb first = shown.pixel(picture.topLeft());
        QCOMPARE(QPoint(codedColumn(first), codedRow(first)), QPoint(0, 0));
        const QRgb last = shown.pixel(picture.right(), picture.bottom());
        // One painted row stands for height / picture.height() picture rows, so the last one may
        // fall that far short: 2000 rows on 400 allow 5, and row 1994 or later passes. For the
        // enlarged picture 200 / 400 is 0, and it must be row 199 exactly.
        QVERIFY(codedRow(last) >= height - 1 - height / picture.height());
        QVERIFY(codedRow(last) < height);
    }

    void showsActualSizeWithScrolling_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("scrollsAcross");
        QTest::addColumn<bool>("scrollsDown");
        // The other side must still fit once the bar has taken its breadth: 400 columns fit beside
        // a vertical bar, so no second bar appears.
        QTest::newRow("narrow and tall scrolls only down") << 400 << 1000 << false << true;
        QTest::newRow("wide and short scrolls only across") << 1000 << 400 << true << false;
        QTest::newRow("large scrolls both ways") << 2000 << 3000 << true << true;
        QTest::newRow("small does not scroll") << 300 << 200 << false << false;
    }

    void showsActualSizeWithScrolling() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, scrollsAcross);
        QFETCH(bool, scrollsDown);
        showPicture(width, height, true);
        const QString name = QString("actual-%1x%2").arg(width).arg(height);

        QImage shown = grab(name);
        // A scroll bar takes its breadth from the pane.
        QCOMPARE(shown.width() < 600, scrollsDown);
        // The bars act crosswise: the one for scrolling across lies at the bottom and costs
        // height, the one for scrolling down stands at the side and costs width.
        QCOMPARE(shown.height() < 600, scrollsAcross);
        const QRect picture = QRect(0, 0, width, height).intersected(shown.rect());
        QVERIFY(showsCodedPicture(shown, picture, QPoint(0, 0)));
        // Grey right of the picture, as high as the picture, and below it.
        for (const QRect& strip : QRegion(shown.rect()).subtracted(picture)) {
            QCOMPARE(pixelsNot(shown, strip, kGrey), 0);
        }

        // As far as the bars go: a scrolling axis ends at the picture's last pixel, the other
        // stays at its first.
        viewer_->horizontalScrollBar()->setValue(INT_MAX);
        // setValue() limits the value to the bar's range, so INT_MAX means the end of the picture.
        // A bar with nothing to scroll stays at 0, which is what the expected origins below rely
        // on.
        viewer_->verticalScrollBar()->setValue(INT_MAX);
        shown = grab(name + "-scrolled");
        const QPoint origin = shownOrigin(shown);
        // At the end of the bar the last row sits on the pane's bottom edge: 1000 rows in a pane
        // 600 high start at row 400. Across it is the same sum, masked to what a coded pixel can
        // tell: 1000 - 600 = 400 reads as 144.
        QCOMPARE(origin.y(), scrollsDown ? height - shown.height() : 0);
        QCOMPARE(origin.x(), scrollsAcross ? (width - shown.width()) & 0xFF : 0);
        QVERIFY(showsCodedPicture(shown, picture, origin));
    }

    void switchesBetweenFitAndActualSize() {
        showPicture(3000, 2000, true);
        const QImage actual = grab("zoom-actual");
        QVERIFY(actual.width() < 600 && actual.height() < 600); // both scroll bars
        QVERIFY(showsCodedPicture(actual, actual.rect(), QPoint(0, 0)));
        // The change goes through the frame, which takes the job out of actual size and has the
        // viewer follow. With the bars gone, the pane must be back at its full 600 x 600.
        frame_->SetFitPage();
        const QImage fitted = grab("zoom-fit");
        QCOMPARE(fitted.size(), QSize(600, 600));
        QCOMPARE(pixelsNot(fitted, QRect(0, 0, 600, 100), kGrey), 0);
        QCOMPARE(pixelsNot(fitted, QRect(0, 500, 600, 100), kGrey), 0);
        QCOMPARE(pixelsNot(fitted, QRect(0, 100, 600, 400), kGrey), 600 * 400);
    }

    void rotatesThePictureInMemory_data() {
        QTest::addColumn<bool>("clockwise");
        QTest::addColumn<bool>("fromMenu");
        QTest::addColumn<QPoint>("cornerShown"); // the original pixel now at the top left
        // A quarter turn to the left brings the top-right pixel of the 2000 x 3000 picture, column
        // 1999 of row 0, to the top left. A turn to the right brings up the bottom-left one,
        // column 0 of row 2999.
        QTest::newRow("left") << false << false << QPoint(1999, 0);
        QTest::newRow("right") << true << false << QPoint(0, 2999);
        QTest::newRow("command 25010 of the menu") << false << true << QPoint(1999, 0);
        QTest::newRow("command 25011 of the menu") << true << true << QPoint(0, 2999);
    }

    void rotatesThePictureInMemory() {
        QFETCH(bool, clockwise);
        QFETCH(bool, fromMenu);
        QFETCH(QPoint, cornerShown);
        std::string path;
        const int item = addPictureFile(2000, 3000, &path);
        // The file's bytes are kept for comparison at the end: turning the picture must not write
        // to the file.
        const std::string written = readFile(path);
        viewer_->ShowImageFile(path, item);
        const QImage before = grab("rotate-before");
        QCOMPARE(pixelsNot(before, QRect(0, 0, 100, 600), kGrey), 0);
        QCOMPARE(pixelsNot(before, QRect(500, 0, 100, 600), kGrey), 0);

        if (fromMenu) {
            // The menu's actions carry their command number as data. Triggering one must have the
            // same effect as calling RotateLeft() or RotateRight() directly.
            QAction* action =
                clockwise ? viewer_->rotateRightAction() : viewer_->rotateLeftAction();
            QCOMPARE(action->data().toInt(), clockwise ? 25011 : 25010);
            action->trigger();
        } else if (clockwise) {
            viewer_->RotateRight();
        } else {
            viewer_->RotateLeft();
        }
        // Now 3000 x 2000: 600 x 400 in the middle, grey above and below.
        const QImage turned = grab(QString("rotate-%1").arg(clockwise ? "right" : "left"));
        QCOMPARE(pixelsNot(turned, QRect(0, 100, 600, 400), kGrey), 600 * 400);
        QCOMPARE(pixelsNot(turned, QRect(0, 0, 600, 100), kGrey), 0);
        QCOMPARE(pixelsNot(turned, QRect(0, 500, 600, 100), kGrey), 0);
        // The fitted picture starts at painted row 100, so its corner is here and not at (0, 0).
        // The column is compared modulo 256: 1999 reads as 207.
        const QRgb corner = turned.pixel(0, 100);
        QCOMPARE(QPoint(codedColumn(corner), codedRow(corner)),
                 QPoint(cornerShown.x() & 0xFF, cornerShown.y()));
        QCOMPARE(readFile(path), written);
    }

    void rotationChangesTheScrollingAxis() {
        showPicture(400, 1000, true);
        QCOMPARE(grab("turn-axis-before").height(), 600);
        viewer_->RotateLeft();
        // 1000 x 400: scrolls across only; grey below the picture.
        const QImage shown = grab("turn-axis-after");
        QCOMPARE(shown.width(), 600);
        QVERIFY(shown.height() < 600);
        // The bar at the bottom takes some of the 600 rows, so the grey strip under the 400
        // picture rows is measured from the height grabbed, not from 600.
        QCOMPARE(pixelsNot(shown, QRect(0, 400, shown.width(), shown.height() - 400), kGrey), 0);
        QCOMPARE(pixelsNot(shown, QRect(0, 0, shown.width(), 400), kGrey), shown.width() * 400);
    }

    void wheelScrollsFurtherAtActualSize() {
        showPicture(500, 3000, true);
        QScrollBar* bar = viewer_->verticalScrollBar();
        // What Qt scrolls for one notch: the system's number of lines times the bar's step, but no
        // more than a page. The viewer adds kWheelExtraPixels to that. The expected positions are
        // checked on the painted rows, not on the bar's value.
        const int standard =
            std::min(QApplication::wheelScrollLines() * bar->singleStep(), bar->pageStep());
        sendWheel(viewport(), -120);
        QCOMPARE(shownOrigin(grab("wheel-down")).y(), CRScrollView::kWheelExtraPixels + standard);
        sendWheel(viewport(), -120);
        QCOMPARE(shownOrigin(grab("wheel-down-twice")).y(),
                 2 * (CRScrollView::kWheelExtraPixels + standard));
        sendWheel(viewport(), 120);
        QCOMPARE(shownOrigin(grab("wheel-up")).y(), CRScrollView::kWheelExtraPixels + standard);
    }

    // The whole grab is compared, so a shift, a change of scale or a scroll bar that appears would
    // all fail here.
    void wheelLeavesAFittedPictureAlone() {
        showPicture(500, 3000, false);
        const QImage before = grab("wheel-fit-before");
        sendWheel(viewport(), -120);
        QCOMPARE(grab("wheel-fit-after"), before);
    }

    void zoomStepsChangeThePaintedScale_data() {
        QTest::addColumn<int>("pressesIn"); // ZoomIn calls from fit page (+) or ZoomOut (-)
        QTest::addColumn<int>("percent");   // the step reached
        // A 2000 x 3000 picture fits a 600 x 600 pane at 20 %.
        QTest::newRow("in from fit goes to 25 %") << 1 << 25;
        QTest::newRow("in twice goes to 33 %") << 2 << 33;
        QTest::newRow("out from fit goes to 10 %") << -1 << 10;
        QTest::newRow("out past the last step stays at 10 %") << -3 << 10;
    }

    void zoomStepsChangeThePaintedScale() {
        QFETCH(int, pressesIn);
        QFETCH(int, percent);
        showPicture(2000, 3000, false);
        QCOMPARE(viewer_->shownScale(), 20.0);
        for (int i = 0; i < std::abs(pressesIn); ++i) {
            pressesIn > 0 ? viewer_->ZoomIn() : viewer_->ZoomOut();
        }
        // Stepping leaves fit page, so viewActualSize becomes 1 although the scale is not 100 %.
        // With that flag set, it is viewZoomPercent that gives the scale.
        QCOMPARE(pane_->job.viewActualSize, std::uint8_t{1});
        QCOMPARE(pane_->job.viewZoomPercent, percent);
        const QImage shown = grab(QString("zoom-%1").arg(percent));
        // Painted rows and columns: the picture is 2000 x 3000 scaled by the step, nearest
        // neighbour, so the coded pixel at painted (x, y) is picture (x * 100 / percent, ...)
        // from where the pane is scrolled to.
        const QSize painted(2000 * percent / 100, 3000 * percent / 100);
        // Zooming may leave the pane scrolled, so the bars are read instead of assuming the top
        // left. Pane point plus scroll position is the point in the painted picture.
        const QPoint scroll(viewer_->horizontalScrollBar()->value(),
                            viewer_->verticalScrollBar()->value());
        for (const QPoint& at : {QPoint(0, 0), QPoint(37, 91), QPoint(150, 170)}) {
            const QPoint drawn = at + scroll;
            if (drawn.x() >= painted.width() || drawn.y() >= painted.height()) {
                continue;
            }
            const QRgb pixel = shown.pixel(at);
            // Back from painted to picture pixels, rounding down: at 25 % the picture is painted
            // 500 x 750, so painted row 91 shows row 91 x 3000 / 750 = 364 and painted column 150
            // shows 600, which reads as 88.
            QCOMPARE(codedRow(pixel),
                     static_cast<int>(std::int64_t{drawn.y()} * 3000 / painted.height()));
            QCOMPARE(codedColumn(pixel),
                     static_cast<int>(std::int64_t{drawn.x()} * 2000 / painted.width()) & 0xFF);
        }
        // At 10 % the picture is 200 wide and leaves a grey strip 400 wide beside it, checked as
        // far down as the picture reaches. At 33 % it is 660 wide, wider than the pane, and there
        // is no strip to check.
        if (painted.width() < shown.width()) {
            QCOMPARE(pixelsNot(shown,
                               QRect(painted.width(), 0, shown.width() - painted.width(),
                                     std::min(painted.height(), shown.height())),
                               kGrey),
                     0);
        }
    }

    void ctrlWheelZoomsAndDoesNotScroll() {
        showPicture(500, 3000, true);
        QScrollBar* bar = viewer_->verticalScrollBar();
        const QPoint at(100, 100);
        QWheelEvent event(QPointF(at), QPointF(viewport()->mapToGlobal(at)), QPoint(),
                          QPoint(0, 120), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase,
                          false);
        QApplication::sendEvent(viewport(), &event);
        QCOMPARE(pane_->job.viewZoomPercent, 150);
        // The picture point under the pointer stays there: row 100 of the picture was at
        // y 100 and is still painted at y 100.
        const QImage shown = grab("ctrl-wheel-in");
        QCOMPARE(codedRow(shown.pixel(at)), 100);
        // At 150 % picture row 100 lies at painted row 150. To keep it at y 100 under the pointer,
        // the bar has to stand at 50.
        QCOMPARE(bar->value(), 150 - 100);
        // Two notches in a single event must count as two steps, from 150 by way of 100 to 67.
        // Picture row 100 would then be painted at row 67, and holding it at y 100 would need a
        // bar at -33, so it stops at 0.
        QWheelEvent back(QPointF(at), QPointF(viewport()->mapToGlobal(at)), QPoint(),
                         QPoint(0, -240), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase,
                         false);
        QApplication::sendEvent(viewport(), &back);
        QCOMPARE(pane_->job.viewZoomPercent, 67);
        // Two notches down: 67 %, scrolled back to the top (the anchor cannot stay above it),
        // so painted row 100 shows picture row 100 x 3000 / 2010.
        QCOMPARE(bar->value(), 0);
        QCOMPARE(codedRow(grab("ctrl-wheel-out").pixel(at)), 100 * 3000 / 2010);
    }

    void dragsOnlyAtActualSize_data() {
        QTest::addColumn<bool>("actualSize");
        QTest::addColumn<QPoint>("originAfter");
        // The hand goes from (300, 300) to (250, 200), so the picture moves 50 left and 100 up and
        // its point (50, 100) comes to the top left.
        QTest::newRow("actual size follows the hand") << true << QPoint(50, 100);
        QTest::newRow("fit page does not move") << false << QPoint(0, 0);
    }

    void dragsOnlyAtActualSize() {
        QFETCH(bool, actualSize);
        QFETCH(QPoint, originAfter);
        showPicture(2000, 3000, actualSize);
        const QImage before = grab("drag-before");

        sendMouse(viewport(), QEvent::MouseMove, QPoint(300, 300), Qt::NoButton, Qt::NoButton);
        const QImage hover = cursorImage(viewport()->cursor());
        sendMouse(viewport(), QEvent::MouseButtonPress, QPoint(300, 300), Qt::LeftButton,
                  Qt::LeftButton);
        const QImage held = cursorImage(viewport()->cursor());
        // The way is split into two moves. The result must match the whole distance from the
        // press, so a move that counted an earlier part again would show in the origin.
        sendMouse(viewport(), QEvent::MouseMove, QPoint(280, 260), Qt::NoButton, Qt::LeftButton);
        sendMouse(viewport(), QEvent::MouseMove, QPoint(250, 200), Qt::NoButton, Qt::LeftButton);
        sendMouse(viewport(), QEvent::MouseButtonRelease, QPoint(250, 200), Qt::LeftButton,
                  Qt::NoButton);
        const QImage released = cursorImage(viewport()->cursor());

        const QImage after = grab(QString("drag-%1").arg(actualSize ? "actual" : "fit"));
        if (actualSize) {
            QCOMPARE(shownOrigin(after), originAfter);
            QCOMPARE(hover, cursorImage(openHandCursor()));
            QCOMPARE(held, cursorImage(closedHandCursor()));
            QCOMPARE(released, cursorImage(openHandCursor()));
        } else {
            QCOMPARE(after, before);
            QCOMPARE(viewport()->cursor().shape(), Qt::ArrowCursor);
        }
    }

    void dragKeepsThePointerInsideThePane() {
        // The check reads the real pointer back with QCursor::pos(), which takes a window system
        // where the program can move it.
        if (QGuiApplication::platformName() != "xcb") {
            QSKIP("needs an X server that moves the pointer");
        }
        showPicture(2000, 3000, true);
        // QCursor works in screen coordinates, so the pane is mapped to the screen before the two
        // are compared.
        const QRect pane(viewport()->mapToGlobal(QPoint(0, 0)), viewport()->size());
        QCursor::setPos(pane.center());
        sendMouse(viewport(), QEvent::MouseButtonPress, QPoint(300, 300), Qt::LeftButton,
                  Qt::LeftButton);
        sendMouse(viewport(), QEvent::MouseMove, QPoint(-80, 900), Qt::NoButton, Qt::LeftButton);
        QTRY_VERIFY(pane.contains(QCursor::pos()));
        // The move to (-80, 900) lies past the left and the bottom edge, so the pointer ends on
        // the nearest pixel inside: column 0 of the last row. The pane's own height is used
        // because the bar below makes it less than 600.
        QCOMPARE(QCursor::pos(), pane.topLeft() + QPoint(0, pane.height() - 1));
        // The picture followed the pointer only as far as it went: left to 0, down to the edge.
        const QImage shown = grab("drag-confined");
        // From x 300 to the edge at 0 the picture moves 300 to the left, which reads as 44.
        // Downwards it cannot move, since its first row is already at the top.
        QCOMPARE(shownOrigin(shown), QPoint(300 & 0xFF, 0));
        sendMouse(viewport(), QEvent::MouseButtonRelease, QPoint(0, 599), Qt::LeftButton,
                  Qt::NoButton);
    }

    void previewShowsThePageBuffer_data() {
        QTest::addColumn<int>("bits");
        QTest::addColumn<uint>("leftValue");
        QTest::addColumn<uint>("rightValue");
        QTest::addColumn<uint>("leftShown");
        QTest::addColumn<uint>("rightShown");
        // The expected colours are opaque QRgb values, alpha first, while the page values are what
        // previewPage() writes into the rows.
        QTest::newRow("1 bit: 0 bits black, 1 bits white")
            << 1 << 0u << 1u << 0xFF000000u << 0xFFFFFFFFu;
        QTest::newRow("8 bits grey") << 8 << 0x20u << 0xE0u << 0xFF202020u << 0xFFE0E0E0u;
        QTest::newRow("24 bits red, green, blue")
            << 24 << 0xFF0000u << 0x0000FFu << 0xFFFF0000u << 0xFF0000FFu;
    }

    void previewShowsThePageBuffer() {
        QFETCH(int, bits);
        QFETCH(uint, leftValue);
        QFETCH(uint, rightValue);
        QFETCH(uint, leftShown);
        QFETCH(uint, rightShown);
        pane_->job.saveToFile = 0;
        pane_->job.viewActualSize = 1;
        PageJob page = previewPage(bits, 64, 32, leftValue, rightValue);
        viewer_->ShowPreview(page);
        page.imageData.release(); // the pane keeps its own copy
        // Paints again now that the buffer is gone. Without this, the grab could rest on a
        // painting made while the buffer still existed.
        viewer_->Refresh();
        QImage shown = grab(QString("preview-%1-actual").arg(bits));
        QCOMPARE(pixelsNot(shown, QRect(0, 0, 32, 32), leftShown), 0);
        QCOMPARE(pixelsNot(shown, QRect(32, 0, 32, 32), rightShown), 0);
        QCOMPARE(pixelsNot(shown, QRect(64, 0, 536, 600), kGrey), 0);
        QCOMPARE(pixelsNot(shown, QRect(0, 32, 64, 568), kGrey), 0);

        // Fitted: 64 x 32 becomes 600 x 300, in the middle of the pane.
        frame_->SetFitPage();
        shown = grab(QString("preview-%1-fit").arg(bits));
        // The scale is 600 / 64 = 9.375, so the seam between the halves, at column 32, falls
        // exactly on painted column 300, and the 32 rows become 300.
        QCOMPARE(pixelsNot(shown, QRect(0, 150, 300, 300), leftShown), 0);
        QCOMPARE(pixelsNot(shown, QRect(300, 150, 300, 300), rightShown), 0);
        QCOMPARE(pixelsNot(shown, QRect(0, 0, 600, 150), kGrey), 0);
        QCOMPARE(pixelsNot(shown, QRect(0, 450, 600, 150), kGrey), 0);

        // The next page replaces it.
        viewer_->ShowPreview(previewPage(bits, 64, 32, rightValue, leftValue));
        // The halves have changed places, so anything left of the previous page would show up as
        // the wrong colour.
        shown = grab(QString("preview-%1-next").arg(bits));
        QCOMPARE(pixelsNot(shown, QRect(0, 150, 300, 300), rightShown), 0);
        QCOMPARE(pixelsNot(shown, QRect(300, 150, 300, 300), leftShown), 0);
    }

    void previewOfABrokenPageKeepsThePreviousOne() {
        pane_->job.saveToFile = 0;
        viewer_->ShowPreview(previewPage(8, 64, 32, 0x20, 0x20));
        PageJob shortPage = previewPage(8, 64, 32, 0xE0, 0xE0);
        // At 8 bits, 64 rows of 64 bytes are 4096 bytes, but the buffer was made for 32 rows and
        // holds 2048 behind its header. The viewer has to notice this from the sizes, tell the
        // user once and leave its picture as it is.
        shortPage.height = 64; // more rows than the buffer holds
        MessageBoxWatcher boxes;
        viewer_->ShowPreview(shortPage);
        QCOMPARE(boxes.seen().size(), std::size_t{1});
        QCOMPARE(boxes.seen()[0].text, QString("Insufficient memory."));
        QCOMPARE(boxes.seen()[0].title, QString("Velmora Quillet"));
        QCOMPARE(boxes.seen()[0].icon, QMessageBox::Critical);
        const QImage shown = grab("preview-broken");
        QCOMPARE(pixelsNot(shown, QRect(0, 150, 600, 300), 0xFF202020), 0);
    }

    void pictureTooLargeForActualSizeFallsBackToFitPage() {
        // The record promises 20000 x 20000 pixels: at actual size that is beyond what the
        // pane draws, so the user is told and the window fits the page instead.
        pane_->job.viewActualSize = 1;
        // The file itself is a small, valid picture; the size that is too large stands only in the
        // record. That spares the test a picture of 400 million pixels.
        const std::string path = writeTiff(pane_->folder, "huge.tif", codedPicture(200, 200));
        PageRecord record;
        record.width = 20000;
        record.height = 20000;
        record.fileName = path;
        pane_->job.pageRecords.push_back(record);
        QApplication::setApplicationDisplayName("Velmora Quillet");
        MessageBoxWatcher boxes;
        viewer_->ShowImageFile(path, 0);
        // Waits with the event loop running, because the call to the frame may come after
        // ShowImageFile() has returned. Exactly one call is expected.
        QTRY_COMPARE(frame_->fitPageCalls, 1);
        QCOMPARE(boxes.seen().size(), std::size_t{1});
        QCOMPARE(boxes.seen()[0].text, QString("Insufficient memory."));
        QCOMPARE(boxes.seen()[0].title, QString("Velmora Quillet"));
        QCOMPARE(boxes.seen()[0].icon, QMessageBox::Critical);
        const QImage shown = grab("too-large-fitted");
        QCOMPARE(shown.size(), QSize(600, 600));
        // The record's square shape fills the pane once fitted, so no grey may be left at all.
        QCOMPARE(pixelsNot(shown, shown.rect(), kGrey), 600 * 600);
    }

    // A file that cannot be shown is told in the pane, without a box: "Reading error.", the
    // file and what is wrong, in dark letters at the top left of the grey pane, and the same
    // for the status bar. What was shown before is gone.
    void unreadableFileIsToldInThePane_data() {
        QTest::addColumn<QString>("damage");  // what happens to the file before it is shown
        QTest::addColumn<QString>("problem"); // the start of what readingError() says is wrong
        // These are only the beginnings of the messages. The test uses startsWith(), so the
        // details that follow an opening bracket may differ.
        QTest::newRow("missing") << "delete"
                                 << "the file is missing";
        QTest::newRow("cut short") << "truncate"
                                   << "the file is damaged or cut short (";
        QTest::newRow("replaced by text") << "text"
                                          << "the file is not a picture";
    }
    void unreadableFileIsToldInThePane() {
        QFETCH(QString, damage);
        QFETCH(QString, problem);
        showPicture(3000, 2000, false);
        std::string path;
        // The picture shown first keeps record 0 and its file. This second one, record 1, is
        // written properly and then damaged, so the viewer meets a record whose file no longer
        // matches it.
        const int item = addPictureFile(300, 300, &path);
        test::damageFile(path, damage);
        MessageBoxWatcher boxes;
        viewer_->ShowImageFile(path, item);
        QTest::qWait(100);
        QCOMPARE(boxes.seen().size(), std::size_t{0});
        const QString said = viewer_->readingError();
        const QString start = QString::fromStdString("Reading error. " + path + ": ") + problem;
        QVERIFY2(said.startsWith(start), qPrintable(said));
        const QImage shown = grab("unreadable-" + damage);
        // More than 100 pixels that are not grey stand for the lettering, whatever the font. The
        // picture shown before covered rows 100 to 499, so the grey expected from row 120 down
        // also proves that it is gone.
        QVERIFY(pixelsNot(shown, QRect(16, 16, 300, 60), kGrey) > 100);
        QCOMPARE(pixelsNot(shown, QRect(0, 120, 600, 480), kGrey), 0);
        QCOMPARE(pixelsNot(shown, QRect(0, 0, 600, 16), kGrey), 0);

        // Whatever is shown next takes the place of the message.
        viewer_->ShowImageFile(pane_->job.pageRecords[0].fileName, 0);
        // Record 0 still has its good file, so showing it must clear the text as well as bring the
        // picture back.
        QVERIFY(viewer_->readingError().isEmpty());
        QCOMPARE(pixelsNot(grab("after-unreadable"), QRect(0, 100, 600, 400), kGrey), 600 * 400);
    }

    void showsThePageOfAMultiPageTiff_data() {
        QTest::addColumn<int>("pageNumber");
        QTest::addColumn<uint>("colour"); // the pane's colour, grey for a page the file lacks
        QTest::newRow("page 1") << 1 << 0xFFFF0000u;
        QTest::newRow("page 2") << 2 << 0xFF00FF00u;
        QTest::newRow("page 3") << 3 << 0xFF0000FFu;
        // Grey in this column also marks the row whose page does not exist; the test takes another
        // path for it.
        QTest::newRow("no page 4") << 4 << kGrey;
    }

    void showsThePageOfAMultiPageTiff() {
        QFETCH(int, pageNumber);
        QFETCH(uint, colour);
        const TempFolder& folder = pane_->folder;
        const std::string red = writeTiff(folder, "red.tif", plainPicture(300, 300, 0xFFFF0000));
        const std::string green =
            writeTiff(folder, "green.tif", plainPicture(300, 300, 0xFF00FF00));
        const std::string blue = writeTiff(folder, "blue.tif", plainPicture(300, 300, 0xFF0000FF));
        const std::string document = folder.file("Image_00001.tif");
        // Joins the three files in the order given, so red, green and blue become pages 1, 2 and
        // 3. This needs the tiffcp tool of libtiff on the machine; if it fails, the test stops
        // here.
        QCOMPARE(runCommand("tiffcp '" + red + "' '" + green + "' '" + blue + "' '" + document +
                            "' 2>&1")
                     .status,
                 0);
        PageRecord record;
        record.width = 300;
        record.height = 300;
        record.documentPath = document;
        record.pageNumber = pageNumber;
        record.format = OutputFormat::MTIFF;
        pane_->job.pageRecords.push_back(record);
        viewer_->ShowTiffPage(0, document, pageNumber);
        const QImage shown = grab(QString("tiff-page-%1").arg(pageNumber));
        if (colour != kGrey) {
            // A square picture fills the fitted pane, so the page's colour must cover all of it.
            QCOMPARE(pixelsNot(shown, QRect(0, 0, 600, 600), colour), 0);
            QVERIFY(viewer_->readingError().isEmpty());
            return;
        }
        // A page the document lacks: grey below the message that names it.
        QCOMPARE(pixelsNot(shown, QRect(0, 120, 600, 480), kGrey), 0);
        QCOMPARE(viewer_->readingError(),
                 QString::fromStdString("Reading error. " + document +
                                        ": the document has no page 4 (it has 3)"));
    }

    void showsADroppedFileAtItsOwnSize_data() {
        QTest::addColumn<bool>("isPicture");
        QTest::newRow("a picture") << true;
        QTest::newRow("not a picture") << false;
    }

    void showsADroppedFileAtItsOwnSize() {
        QFETCH(bool, isPicture);
        // A large picture at actual size comes first, so that its scroll bars and its pixels have
        // to be gone before the dropped file can pass the checks below.
        showPicture(3000, 2000, true);
        pane_->job.pageRecords.clear(); // a dropped file has no record
        const std::string path =
            isPicture ? writeTiff(pane_->folder, "dropped.tif", codedPicture(300, 200))
                      : pane_->folder.write("dropped.txt", "no picture here");
        viewer_->ShowDroppedFile(path);
        const QImage shown = grab(QString("dropped-%1").arg(isPicture ? "picture" : "text"));
        QCOMPARE(shown.size(), QSize(600, 600));
        if (isPicture) {
            QVERIFY(showsCodedPicture(shown, QRect(0, 0, 300, 200), QPoint(0, 0)));
            QCOMPARE(pixelsNot(shown, QRect(300, 0, 300, 600), kGrey), 0);
            // Only the part under the picture; the strip to the right above already covers the
            // full height.
            QCOMPARE(pixelsNot(shown, QRect(0, 200, 300, 400), kGrey), 0);
        } else {
            QCOMPARE(pixelsNot(shown, shown.rect(), kGrey), 0);
        }
    }

    void emptyingLeavesGrey_data() {
        QTest::addColumn<QString>("operation");
        QTest::newRow("ClearView") << "ClearView";
        QTest::newRow("ReleaseImage") << "ReleaseImage";
        QTest::newRow("ReleaseAll, then a repaint") << "ReleaseAll";
    }

    void emptyingLeavesGrey() {
        QFETCH(QString, operation);
        showPicture(3000, 2000, false);
        if (operation == "ClearView") {
            viewer_->ClearView();
        } else if (operation == "ReleaseImage") {
            viewer_->ReleaseImage();
        } else {
            // The viewer must cope with being painted after it has let go of everything, hence the
            // Refresh(). The other two operations have to leave the pane grey without that help.
            viewer_->ReleaseAll();
            viewer_->Refresh();
        }
        const QImage shown = grab("emptied-" + operation);
        QCOMPARE(pixelsNot(shown, shown.rect(), kGrey), 0);
    }

    // Uses actual size, where dragging does work, so the missing picture is the only reason for
    // the pane to stay still and keep the arrow.
    void clearedPaneIgnoresTheHand() {
        showPicture(2000, 3000, true);
        viewer_->ClearView();
        const QImage before = grab("cleared-drag-before");
        sendMouse(viewport(), QEvent::MouseButtonPress, QPoint(300, 300), Qt::LeftButton,
                  Qt::LeftButton);
        sendMouse(viewport(), QEvent::MouseMove, QPoint(200, 200), Qt::NoButton, Qt::LeftButton);
        sendMouse(viewport(), QEvent::MouseButtonRelease, QPoint(200, 200), Qt::LeftButton,
                  Qt::NoButton);
        QCOMPARE(grab("cleared-drag-after"), before);
        QCOMPARE(viewport()->cursor().shape(), Qt::ArrowCursor);
    }
};

} // namespace quillet::test

// Makes a main() with a QApplication, which widgets need, and runs the slots. The moc output is
// included below because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_MAIN(quillet::test::CRScrollViewTest)
#include "CRScrollViewTest.moc"
