/*
 * Shows one picture, either decoded from a file or copied from a page buffer, fitted to the pane
 * or at a zoom percentage with scroll bars. Showing something new drops the cached drawing,
 * records the source and the picture size, sets the scroll extents, builds a scaled pixmap and
 * repaints at once. Zooming, rotating and resizing go through the same layout step. The view mode
 * and zoom percentage live in the shared job state, so they are read again at each layout and
 * paint. Painting reuses the pixmap while the mode and target rectangle stay the same, fills the
 * rest grey, and writes the reading error in the pane when a page file could not be shown.
 */
#include "views/CRScrollView.h"

#include "config/LanguageTable.h"
#include "pipeline/codecs/Image.h"
#include "records/PageHeader.h"
#include "records/PageJob.h"
#include "records/ScanJobState.h"
#include "views/FrameLink.h"
#include "views/HandCursors.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScrollBar>
#include <QStyle>
#include <QTextOption>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace quillet {

namespace {

// The whole picture fitted into a pane of cw x ch: as wide as the pane when the picture is
// relatively wider, else as high, computed in integers exactly as the layout rules give it,
// and centred in the pane.
QRect fitTarget(std::int64_t cw, std::int64_t ch, std::int64_t w, std::int64_t h) {
    // q is the width the picture would have at the full height of the pane. A 2000 x 1000 picture
    // in an 800 x 600 pane gives q = 1200, which is too wide, so the size is 800 x 400, placed at
    // (0, 100). A 1000 x 2000 picture gives q = 300, so it is 300 x 600, placed at (250, 0). h
    // must not be zero; the callers check that first.
    const std::int64_t q = (ch * w) / h;
    const QSize size = cw < q ? QSize(static_cast<int>(cw), static_cast<int>((cw * h) / w))
                              : QSize(static_cast<int>(q), static_cast<int>(ch));
    return QRect(QPoint(static_cast<int>((cw - size.width()) / 2),
                        static_cast<int>((ch - size.height()) / 2)),
                 size);
}

// A frame's pixels as a QImage over the frame's own memory (no copy): the frame's layouts are
// those of the matching QImage formats.
QImage imageOfFrame(const ImageFrame& frame) {
    if (frame.empty()) {
        return {};
    }
    // The frame's own stride is passed because QImage would otherwise work out the row length
    // itself. The result borrows the frame's pixels, so it may be used only while the frame lives
    // and keeps its memory.
    const auto stride = static_cast<qsizetype>(frame.stride());
    switch (frame.format()) {
    case PixelFormat::Bilevel: {
        QImage image(frame.pixels(), frame.width(), frame.height(), stride, QImage::Format_Mono);
        const QRgb black = qRgb(0, 0, 0);
        const QRgb white = qRgb(255, 255, 255);
        // Entry 0 of the table is the colour of a 0 bit, so swapping the two entries handles both
        // polarities without touching the pixels.
        image.setColorTable(frame.zeroIsWhite ? QList<QRgb>{white, black}
                                              : QList<QRgb>{black, white});
        return image;
    }
    case PixelFormat::Grey8:
        return QImage(frame.pixels(), frame.width(), frame.height(), stride,
                      QImage::Format_Grayscale8);
    case PixelFormat::Rgb24:
        return QImage(frame.pixels(), frame.width(), frame.height(), stride, QImage::Format_RGB888);
    case PixelFormat::Argb32:
        return QImage(frame.pixels(), frame.width(), frame.height(), stride, QImage::Format_ARGB32);
    }
    return {};
}

// `source` scaled to `size` by nearest neighbour into an opaque 32-bit image: output pixel
// (x, y) is source pixel (x * width / size.width, y * height / size.height), so rows and
// columns are dropped or repeated, never blended. Only the output pixels are visited, which
// keeps fitting a 300 dpi page cheap. Null when the memory cannot be had.
QImage scaleNearest(const QImage& source, QSize size) {
    QImage scaled(size, QImage::Format_RGB32);
    if (scaled.isNull() || source.isNull()) {
        return {};
    }
    const std::int64_t sw = source.width();
    const std::int64_t sh = source.height();
    // The source column of each output column is the same in every row, so it is worked out once.
    // From 1000 to 400 columns, output 399 reads 399 * 1000 / 400 = 997; the result stays below
    // the source width.
    std::vector<int> columns(static_cast<std::size_t>(size.width()));
    for (int x = 0; x < size.width(); ++x) {
        columns[static_cast<std::size_t>(x)] = static_cast<int>(x * sw / size.width());
    }
    const QImage::Format format = source.format();
    // Black and white stand in when a 1-bit source does not carry a table of exactly two colours.
    QRgb mono[2] = {qRgb(0, 0, 0), qRgb(255, 255, 255)};
    if (format == QImage::Format_Mono && source.colorCount() == 2) {
        mono[0] = source.color(0) | 0xFF000000;
        mono[1] = source.color(1) | 0xFF000000;
    }
    for (int y = 0; y < size.height(); ++y) {
        const uchar* in = source.constScanLine(static_cast<int>(y * sh / size.height()));
        auto* out = reinterpret_cast<QRgb*>(scaled.scanLine(y));
        switch (format) {
        case QImage::Format_Mono:
            for (int x = 0; x < size.width(); ++x) {
                const int c = columns[static_cast<std::size_t>(x)];
                // Pixels are packed with the leftmost in the highest bit: column 10 is in byte 1,
                // shifted down by 7 - 2 = 5.
                out[x] = mono[(in[c >> 3] >> (7 - (c & 7))) & 1];
            }
            break;
        case QImage::Format_Grayscale8:
            for (int x = 0; x < size.width(); ++x) {
                const uchar v = in[columns[static_cast<std::size_t>(x)]];
                out[x] = qRgb(v, v, v);
            }
            break;
        case QImage::Format_RGB888:
            for (int x = 0; x < size.width(); ++x) {
                const uchar* p = in + 3 * columns[static_cast<std::size_t>(x)];
                out[x] = qRgb(p[0], p[1], p[2]);
            }
            break;
        default: {
            // The remaining format SourceImage can supply has 32-bit pixels. Alpha is forced to
            // opaque, so a transparent pixel shows its plain colour values.
            const auto* words = reinterpret_cast<const QRgb*>(in);
            for (int x = 0; x < size.width(); ++x) {
                out[x] = words[columns[static_cast<std::size_t>(x)]] | 0xFF000000;
            }
            break;
        }
        }
    }
    return scaled;
}

bool fileExists(const std::string& path) {
    // The overload taking an error code does not throw on a failed query; such a failure counts as
    // a missing file.
    std::error_code error;
    return !path.empty() && std::filesystem::exists(path, error);
}

// What is wrong with a file the codecs could not read, in a few words, with the codec's own
// text when it has one.
QString whatIsWrong(ImageStatus status, const std::string& codecText) {
    QString what;
    switch (status) {
    case ImageStatus::FileNotFound:
        what = QStringLiteral("the file is missing");
        break;
    case ImageStatus::AccessDenied:
        what = QStringLiteral("the file may not be read");
        break;
    case ImageStatus::UnknownImageFormat:
        what = QStringLiteral("the file is not a picture");
        break;
    case ImageStatus::CorruptData:
        what = QStringLiteral("the file is damaged or cut short");
        break;
    case ImageStatus::TooLarge:
        what = QStringLiteral("the picture is larger than the viewer reads");
        break;
    case ImageStatus::OutOfMemory:
        what = QStringLiteral("there is not enough memory to read it");
        break;
    case ImageStatus::IoError:
        what = QStringLiteral("the file could not be read");
        break;
    default:
        what = QStringLiteral("the file cannot be decoded");
        break;
    }
    // The codec's text follows in brackets, as in "the file is damaged or cut short (text)". The
    // phrase starts in lower case because readingError puts it after the path and a colon.
    if (!codecText.empty()) {
        what += QStringLiteral(" (") + QString::fromStdString(codecText) + QStringLiteral(")");
    }
    return what;
}

} // namespace

CRScrollView::CRScrollView(const WindowContext& context, FrameLink& frame, QWidget* parent)
    : QAbstractScrollArea(parent), context_(context), frame_(frame) {
    setFrameShape(QFrame::NoFrame);
    // Painting covers the whole pane, so nothing erases it first.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setAttribute(Qt::WA_NoSystemBackground);
    // Without tracking, moves arrive only while a button is held, and the open hand could not
    // appear on hovering.
    viewport()->setMouseTracking(true);

    // The menu is built once and owned by the widget; contextMenuEvent only enables or disables
    // its entries before showing it.
    m_pContextMenu = new QMenu(this);
    m_pRotateLeft = m_pContextMenu->addAction(tr("Rotate left"), this, &CRScrollView::RotateLeft);
    m_pRotateLeft->setData(kRotateLeftCommand);
    m_pRotateRight =
        m_pContextMenu->addAction(tr("Rotate right"), this, &CRScrollView::RotateRight);
    m_pRotateRight->setData(kRotateRightCommand);
}

CRScrollView::~CRScrollView() = default;

bool CRScrollView::ActualSize() const {
    // Exactly 1 means actual size; any other value is treated as fit page.
    return context_.job.viewActualSize == 1;
}

void CRScrollView::ShowImageFile(const std::string& fileName, int itemIndex) {
    // A frame index of -1 keeps whichever frame is active after loading.
    ShowPictureFile(fileName, itemIndex, -1);
}

void CRScrollView::ShowTiffPage(int itemIndex, const std::string& documentPath, int pageNumber) {
    // Page numbers count from 1 and frames from 0, so page 3 is frame 2.
    ShowPictureFile(documentPath, itemIndex, pageNumber - 1);
}

void CRScrollView::ShowPictureFile(const std::string& path, int itemIndex, int frameIndex) {
    // The old picture is freed before the new one is decoded, so the two are not held in memory
    // together. The cached drawing has to go as well, since a new page of the same size would
    // otherwise match it and the old page would stay on screen.
    m_pImage.reset();
    InvalidateDrawing();
    ClearReadingError();
    m_strName = path;
    if (!fileExists(path)) {
        // A missing file ends here with zero sizes, no scroll extents and an immediate repaint,
        // which draws the message on grey.
        m_nPictureWidth = 0;
        m_nPictureHeight = 0;
        SetScrollSizes(0, 0);
        m_strName.clear();
        SetReadingError(path, whatIsWrong(ImageStatus::FileNotFound, {}));
        RepaintNow();
        return;
    }

    auto image = std::make_unique<Image>();
    const ImageStatus status = Image::fromFile(path, *image);
    if (status != ImageStatus::Ok) {
        SetReadingError(path, whatIsWrong(status, image->lastError()));
    } else if (frameIndex >= 0 && image->activeFrame() != frameIndex &&
               image->selectActiveFrame(frameIndex) != ImageStatus::Ok) {
        // A page the document does not have shows nothing rather than another page.
        SetReadingError(path, QStringLiteral("the document has no page %1 (it has %2)")
                                  .arg(frameIndex + 1)
                                  .arg(image->frameCount()));
        // Dropping the pixels keeps the frame that was active after loading from being drawn under
        // the requested page's name.
        image->release();
    }
    // The image is kept even when reading failed. Its frame then yields no source image,
    // PrepareDrawing builds no pixmap, and paintEvent writes the message instead.
    m_pImage = std::move(image);
    m_source = Source::kPicture;

    const auto& records = context_.job.pageRecords;
    if (itemIndex >= 0 && static_cast<std::size_t>(itemIndex) < records.size()) {
        // The size in the page record decides the drawn size and proportions, whatever the file
        // holds. A record of 1000 x 2000 with a decoded picture of 500 x 1000 is drawn at 1000 x
        // 2000 at 100 percent.
        m_nPictureWidth = records[static_cast<std::size_t>(itemIndex)].width;
        m_nPictureHeight = records[static_cast<std::size_t>(itemIndex)].height;
    } else {
        // No record for the item: the picture's own size.
        m_nPictureWidth = m_pImage->width();
        m_nPictureHeight = m_pImage->height();
    }
    UpdateLayout();
}

QString CRScrollView::readingError() const {
    // The path doubles as the flag that an error is set, here and in PaintReadingError. An empty
    // path therefore yields no message.
    if (m_strUnreadable.empty()) {
        return {};
    }
    return QString::fromStdString(context_.texts.text(TextId::IDC_032)) + QLatin1Char(' ') +
           QString::fromStdString(m_strUnreadable) + QStringLiteral(": ") + m_strProblem;
}

void CRScrollView::SetReadingError(const std::string& path, const QString& problem) {
    m_strUnreadable = path;
    m_strProblem = problem;
}

void CRScrollView::ClearReadingError() {
    m_strUnreadable.clear();
    m_strProblem.clear();
}

void CRScrollView::ShowDroppedFile(const std::string& path) {
    m_pImage.reset();
    InvalidateDrawing();
    ClearReadingError();
    auto image = std::make_unique<Image>();
    // The status is not used; a width or height of zero decides below whether there is something
    // to lay out. A dropped file has no page record, so its own size is taken.
    Image::fromFile(path, *image);
    m_nPictureWidth = image->width();
    m_nPictureHeight = image->height();
    m_pImage = std::move(image);
    m_source = Source::kPicture;
    if (m_nPictureWidth != 0 && m_nPictureHeight != 0) {
        m_strName = "NULL";
        UpdateLayout();
    } else {
        // The released picture must not stay on screen.
        RepaintNow();
    }
}

void CRScrollView::ShowPreview(const PageJob& page) {
    const int bits = page.bitsPerPixel;
    const std::int64_t width = page.width;
    const std::int64_t height = page.height;
    QImage::Format format = QImage::Format_Invalid;
    std::int64_t rowBytes = 0;
    switch (bits) {
    case 1:
        format = QImage::Format_Mono;
        // Rows in the page buffer are packed to whole bytes with no further padding: 10 pixels at
        // 1 bit take (10 + 7) / 8 = 2 bytes.
        rowBytes = (width + 7) / 8;
        break;
    case 8:
        format = QImage::Format_Grayscale8;
        rowBytes = width;
        break;
    case 24:
        format = QImage::Format_RGB888;
        rowBytes = width * 3;
        break;
    default:
        break;
    }
    // The pixels start after a header whose length depends on the bit depth.
    const auto header = static_cast<std::int64_t>(pageHeaderSize(page.bitsPerPixel));
    // The pixels must all lie inside the page buffer; anything else cannot become a picture.
    const bool fits =
        format != QImage::Format_Invalid && width > 0 && height > 0 &&
        page.imageData.data() != nullptr &&
        static_cast<std::int64_t>(page.imageData.size()) >= header &&
        (static_cast<std::int64_t>(page.imageData.size()) - header) / rowBytes >= height;
    // The size test divides rather than multiplies, so large dimensions cannot overflow it, and
    // the earlier conditions keep rowBytes above zero. A part row does not count: for a 100 x 50
    // grey page, 4999 bytes after the header hold 49 rows and are refused.
    QImage preview;
    if (fits) {
        preview = QImage(static_cast<int>(width), static_cast<int>(height), format);
    }
    if (preview.isNull()) {
        // Both a refused buffer and a failed allocation end here. No member has been changed yet,
        // so the earlier picture stays in place.
        ShowInsufficientMemory(true);
        return;
    }
    if (bits == 1) {
        preview.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    }
    const std::uint8_t* source = page.imageData.data() + header;
    // Rows are copied one by one because QImage aligns its lines to 4 bytes: a 24-bit row of 5
    // pixels is 15 bytes in the buffer and 16 in the image. After the copy the view no longer
    // depends on the page's buffer.
    for (int y = 0; y < preview.height(); ++y) {
        std::memcpy(preview.scanLine(y), source + rowBytes * y, static_cast<std::size_t>(rowBytes));
    }

    m_imgPreview = std::move(preview);
    InvalidateDrawing();
    ClearReadingError();
    // A file picture loaded earlier stays in memory; m_source decides which of the two is drawn
    // and bars the preview from rotation.
    m_source = Source::kPreview;
    m_nPictureWidth = page.width;
    m_nPictureHeight = page.height;
    m_strName = "null";
    if (ActualSize()) {
        SetScrollSizes(ZoomedSize().width(), ZoomedSize().height());
    } else {
        SetScrollSizes(0, 0);
    }
    PrepareDrawing();
    RepaintNow();
}

void CRScrollView::ClearView() {
    // The loaded picture and the cached drawing are kept; ReleaseImage frees them before calling
    // this.
    m_strName.clear();
    ClearReadingError();
    SetScrollSizes(0, 0);
    RepaintNow();
}

void CRScrollView::ReleaseImage() {
    m_pImage.reset();
    InvalidateDrawing();
    ClearView();
}

void CRScrollView::ReleaseAll() {
    // Frees the preview as well as the file picture and the drawing. It does not repaint, and it
    // leaves the name and scroll extents alone.
    m_imgPreview = QImage();
    m_pImage.reset();
    InvalidateDrawing();
    ClearReadingError();
}

void CRScrollView::UpdateLayout() {
    // The cursor is set before the early return so that an emptied pane goes back to the arrow.
    SetCursorState(ActualSize() && ShowsSomething() ? kOpenHand : kArrow);
    if (!ShowsSomething()) {
        return;
    }
    const QSize zoomed = ZoomedSize();
    // Zero marks an axis on which the picture is smaller than the pane, and dragging skips that
    // axis. At 1200 x 500 in an 800 x 600 pane the values are 1200 and 0, so a drag moves the
    // picture sideways only.
    m_nScrollWidth = zoomed.width() >= viewport()->width() ? zoomed.width() : 0;
    m_nScrollHeight = zoomed.height() >= viewport()->height() ? zoomed.height() : 0;
    if (ActualSize()) {
        SetScrollSizes(m_nScrollWidth, m_nScrollHeight);
    } else {
        SetScrollSizes(0, 0);
    }
    // The drawing comes after the scroll bars are settled, since they change the pane's size and
    // the fitted rectangle depends on it.
    PrepareDrawing();
    RepaintNow();
}

void CRScrollView::RotateLeft() {
    Rotate(false);
}

void CRScrollView::RotateRight() {
    Rotate(true);
}

void CRScrollView::Rotate(bool clockwise) {
    if (!ShowsSomething() || m_source != Source::kPicture || !m_pImage || m_pImage->empty()) {
        return;
    }
    // A left turn is 270 degrees clockwise. If turning fails, the sizes and the drawing stay as
    // they were.
    if (m_pImage->rotateClockwise(clockwise ? 90 : 270) != ImageStatus::Ok) {
        return;
    }
    // A quarter turn exchanges width and height. The drawing must be dropped too: a square picture
    // keeps the same target rectangle, and PrepareDrawing would otherwise reuse the unturned
    // pixmap.
    std::swap(m_nPictureWidth, m_nPictureHeight);
    InvalidateDrawing();
    UpdateLayout();
}

QSize CRScrollView::ZoomedSize() const {
    // A percentage of zero or less counts as 100, and each side is at least 1 pixel. 2480 x 3508
    // at 50 percent gives 1240 x 1754.
    const std::int64_t percent =
        context_.job.viewZoomPercent > 0 ? context_.job.viewZoomPercent : 100;
    return {static_cast<int>(std::max<std::int64_t>(1, m_nPictureWidth * percent / 100)),
            static_cast<int>(std::max<std::int64_t>(1, m_nPictureHeight * percent / 100))};
}

double CRScrollView::shownScale() const {
    if (ActualSize()) {
        return context_.job.viewZoomPercent;
    }
    if (m_nPictureWidth <= 0 || m_nPictureHeight <= 0) {
        return 100.0;
    }
    const QRect fitted =
        fitTarget(viewport()->width(), viewport()->height(), m_nPictureWidth, m_nPictureHeight);
    // A 2000 x 1000 picture fitted into 800 x 600 is 800 wide, so the scale is 40.0. The value is
    // not rounded, so it can fall between two zoom steps.
    return 100.0 * fitted.width() / m_nPictureWidth;
}

void CRScrollView::ZoomIn() {
    ZoomBy(1, viewport()->rect().center());
}

void CRScrollView::ZoomOut() {
    ZoomBy(-1, viewport()->rect().center());
}

void CRScrollView::ZoomBy(int steps, QPoint anchor) {
    if (!ShowsSomething() || m_nPictureWidth <= 0 || m_nPictureHeight <= 0 || steps == 0) {
        return;
    }
    // The next step strictly beyond the scale shown, as many times as asked.
    const double from = shownScale();
    int percent = 0;
    if (steps > 0) {
        // The half percent of slack passes over a step that would look unchanged: from a fitted
        // scale of 99.8, a step of 100 does not exceed 100.3 and is skipped.
        const auto* next = std::find_if(kZoomSteps.begin(), kZoomSteps.end(),
                                        [from](int step) { return step > from + 0.5; });
        const auto index = std::min<std::ptrdiff_t>(next - kZoomSteps.begin() + steps - 1,
                                                    std::ssize(kZoomSteps) - 1);
        if (next == kZoomSteps.end()) {
            return;
        }
        percent = kZoomSteps[static_cast<std::size_t>(index)];
        // A step whose drawing would not fit is not taken; the largest one that fits is.
        while (std::int64_t{m_nPictureWidth} * percent / 100 *
                   (std::int64_t{m_nPictureHeight} * percent / 100) * 4 >
               kMaxDrawingBytes) {
            // Steps are tried downwards until the drawing, at 4 bytes a pixel, is within the
            // limit. If the next lower step is no larger than the scale shown, the zoom stays as
            // it is, so zooming in cannot shrink the picture.
            const auto* lower = std::find(kZoomSteps.begin(), kZoomSteps.end(), percent);
            if (lower == kZoomSteps.begin() || *(lower - 1) <= from + 0.5) {
                return;
            }
            percent = *(lower - 1);
        }
    } else {
        // Searching from the end finds the largest step below the scale shown.
        const auto last = std::find_if(kZoomSteps.rbegin(), kZoomSteps.rend(),
                                       [from](int step) { return step < from - 0.5; });
        if (last == kZoomSteps.rend()) {
            return;
        }
        // The reverse position is turned into a forward index, then moved down by the steps beyond
        // the first. With 10 steps and a reverse offset of 6 the index is 3; steps = -1 keeps 3,
        // steps = -3 gives 1, and 0 is the floor.
        const auto index = std::max<std::ptrdiff_t>(
            std::ssize(kZoomSteps) - 1 - (last - kZoomSteps.rbegin()) + steps + 1, 0);
        percent = kZoomSteps[static_cast<std::size_t>(index)];
    }
    // The picture point under the anchor, in picture pixels, before the change.
    const QRect before =
        ActualSize() ? QRect(QPoint(-horizontalScrollBar()->value(), -verticalScrollBar()->value()),
                             ZoomedSize())
                     : fitTarget(viewport()->width(), viewport()->height(), m_nPictureWidth,
                                 m_nPictureHeight);
    // This has to be read with the old mode, zoom and scroll position. At 200 percent, scrolled by
    // 300 with the anchor at 100, the point is (100 + 300) / 2 = 200 in picture pixels.
    const double px = (anchor.x() - before.x()) * double(m_nPictureWidth) / before.width();
    const double py = (anchor.y() - before.y()) * double(m_nPictureHeight) / before.height();

    // Zooming leaves fit page, even when it starts from the fitted scale.
    context_.job.viewActualSize = 1;
    context_.job.viewZoomPercent = percent;
    UpdateLayout();
    // The layout must come first, because a bar limits its value to its current range. Continuing
    // the example, 400 percent puts picture pixel 200 at 800, so scrolling to 800 - 100 = 700
    // keeps it under the anchor.
    horizontalScrollBar()->setValue(static_cast<int>(px * percent / 100.0 - anchor.x()));
    verticalScrollBar()->setValue(static_cast<int>(py * percent / 100.0 - anchor.y()));
    RepaintNow();
    emit zoomChanged(percent);
}

void CRScrollView::Refresh() {
    // Paints before returning and also queues a further paint for the event loop.
    viewport()->repaint();
    viewport()->update();
}

void CRScrollView::SetScrollSizes(int width, int height) {
    // Scroll extents of 0 (or no larger than the pane) leave the axis without a scroll bar.
    // Each bar reads the pane's size only when it is set, as showing the other bar may have
    // changed it.
    const auto apply = [](QScrollBar* bar, int total, int page) {
        bar->setPageStep(std::max(1, page));
        bar->setSingleStep(std::max(1, total / 100));
        // The range ends where the picture's far edge meets the pane's: 1200 pixels in a pane of
        // 800 scroll from 0 to 400.
        bar->setRange(0, std::max(0, total - page));
    };
    apply(horizontalScrollBar(), width, viewport()->width());
    apply(verticalScrollBar(), height, viewport()->height());
    // The vertical bar may have narrowed the pane. A picture 795 wide fits a pane of 800, but once
    // a bar 17 wide leaves 783, it needs a range of 0 to 12.
    apply(horizontalScrollBar(), width, viewport()->width());
}

void CRScrollView::SetCursorState(std::uint8_t state) {
    // Mouse moves call this constantly, so an unchanged state returns at once.
    if (state == m_nCursorState) {
        return;
    }
    m_nCursorState = state;
    switch (state) {
    case kOpenHand:
        viewport()->setCursor(openHandCursor());
        break;
    case kClosedHand:
        viewport()->setCursor(closedHandCursor());
        break;
    default:
        viewport()->unsetCursor();
        break;
    }
}

void CRScrollView::RepaintNow() {
    // Unlike update(), this paints before it returns, so callers must have set the sizes, source
    // and scroll extents first.
    viewport()->repaint();
}

void CRScrollView::ShowInsufficientMemory(bool withAppTitle) {
    const QString text = QString::fromStdString(context_.texts.text(TextId::IDC_030));
    const QString caption = withAppTitle ? QString::fromStdString(context_.job.appTitle)
                                         : QGuiApplication::applicationDisplayName();
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, this);
    // The box runs its own event loop and returns only once it is closed; other events of this
    // widget can be handled meanwhile.
    box.exec();
}

QImage CRScrollView::SourceImage() const {
    if (m_source == Source::kPreview) {
        return m_imgPreview;
    }
    // For a file picture the result points into the memory of m_pImage, so it must not outlive it
    // or be kept across a rotation.
    return m_pImage ? imageOfFrame(m_pImage->frame()) : QImage();
}

void CRScrollView::InvalidateDrawing() {
    // Needed whenever the pixels change, because PrepareDrawing compares only the mode and the
    // target rectangle.
    m_bCacheValid = false;
    m_pixCache = QPixmap();
}

void CRScrollView::PrepareDrawing() {
    if (!ShowsSomething() || m_nPictureWidth <= 0 || m_nPictureHeight <= 0) {
        return;
    }
    const bool actual = ActualSize();
    const QRect target = actual ? QRect(QPoint(0, 0), ZoomedSize())
                                : fitTarget(viewport()->width(), viewport()->height(),
                                            m_nPictureWidth, m_nPictureHeight);
    // paintEvent calls this too, so an unchanged mode and rectangle must cost next to nothing.
    if (m_bCacheValid && m_bCacheActual == actual && m_rcTarget == target) {
        return;
    }
    // The cache is marked valid before the work is done. A failed attempt thus leaves a null
    // pixmap that counts as final, and later paints neither retry it nor queue the message again.
    m_bCacheValid = true;
    m_bCacheActual = actual;
    m_rcTarget = target;
    m_pixCache = QPixmap();
    const QImage source = SourceImage();
    // An unreadable file also leaves here, so it does not lead to the memory message below. A very
    // narrow picture can fit to a width of 0, which makes the target empty.
    if (source.isNull() || target.isEmpty()) {
        return; // nothing to draw: the pane stays grey
    }
    const bool tooLarge = std::int64_t{target.width()} * target.height() * 4 > kMaxDrawingBytes;
    // An opaque 32-bit pixmap paints fastest; a 1-bit one would be expanded at every paint.
    QImage scaled;
    if (!tooLarge) {
        // At matching sizes a change of format is enough, and no pixel lookup is needed.
        scaled = target.size() == source.size() ? source.convertToFormat(QImage::Format_RGB32)
                                                : scaleNearest(source, target.size());
    }
    if (!scaled.isNull()) {
        m_pixCache = QPixmap::fromImage(std::move(scaled));
    }
    if (m_pixCache.isNull() && actual) {
        // The picture cannot be drawn at actual size: tell the user and fall back to fit page,
        // once the current layout is over.
        QTimer::singleShot(0, this, [this] {
            // Running from the event loop keeps the modal box out of paintEvent, which can lead
            // here. With the widget as the timer's context, the call is dropped if the widget is
            // destroyed first.
            ShowInsufficientMemory(false);
            frame_.SetFitPage();
        });
    }
}

void CRScrollView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const QRect client = viewport()->rect();
    if (!ShowsSomething() || m_nPictureWidth <= 0 || m_nPictureHeight <= 0) {
        painter.fillRect(client, QColor::fromRgb(kGrey));
        PaintReadingError(painter, client);
        return;
    }
    // Catches a mode or zoom changed in the job state without a layout; otherwise the cached
    // pixmap is kept.
    PrepareDrawing();
    QRect picture = m_rcTarget;
    // At actual size the cached rectangle starts at (0, 0) and the scroll values shift it; a
    // fitted rectangle already holds its centred position.
    if (m_bCacheActual) {
        picture.translate(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    }
    if (m_pixCache.isNull()) {
        painter.fillRect(client, QColor::fromRgb(kGrey));
        PaintReadingError(painter, client);
        return;
    }
    painter.drawPixmap(picture.topLeft(), m_pixCache);
    // Grey wherever the picture does not reach: below it or right of it when fitting, the
    // strips right of and below it at actual size.
    const QRegion grey = QRegion(client).subtracted(QRegion(picture));
    for (const QRect& strip : grey) {
        painter.fillRect(strip, QColor::fromRgb(kGrey));
    }
}

void CRScrollView::PaintReadingError(QPainter& painter, const QRect& client) const {
    if (m_strUnreadable.empty()) {
        return;
    }
    // "Reading error." in bold on a line of its own, then the file and what is wrong with it;
    // a path longer than the pane breaks where it must rather than run out of it.
    QTextOption wrapping(Qt::AlignLeft | Qt::AlignTop);
    wrapping.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QRectF area = QRectF(client).adjusted(16, 16, -16, -16);
    painter.setPen(Qt::black);
    QFont heading = font();
    heading.setBold(true);
    painter.setFont(heading);
    const QString title = QString::fromStdString(context_.texts.text(TextId::IDC_032));
    // Measured with the same bold font and wrapping as the drawing, so the details start 4 pixels
    // below the heading even when it takes several lines.
    QRectF used = painter.boundingRect(area, title, wrapping);
    painter.drawText(area, title, wrapping);
    area.setTop(used.bottom() + 4);
    painter.setFont(font());
    painter.drawText(
        area, QString::fromStdString(m_strUnreadable) + QLatin1Char('\n') + m_strProblem, wrapping);
}

void CRScrollView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // When fitting, a new pane size changes the target and the pixmap is rebuilt. At actual size
    // the target does not depend on the pane, so only the scroll ranges change.
    UpdateLayout();
}

void CRScrollView::mousePressEvent(QMouseEvent* event) {
    // A fitted picture is wholly visible, so dragging starts only at actual size.
    if (event->button() == Qt::LeftButton && ShowsSomething() && ActualSize()) {
        m_bDragging = true;
        SetCursorState(kClosedHand);
        m_ptLastMouse = event->position().toPoint();
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void CRScrollView::mouseReleaseEvent(QMouseEvent* event) {
    if (m_bDragging && event->button() == Qt::LeftButton) {
        m_bDragging = false;
        SetCursorState(kOpenHand);
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void CRScrollView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    const QRect client = viewport()->rect();
    if (m_bDragging) {
        SetCursorState(kClosedHand);
        // The pointer stays inside the pane while the button is held.
        const QPoint kept(std::clamp(point.x(), client.left(), client.right()),
                          std::clamp(point.y(), client.top(), client.bottom()));
        // Moving the real pointer back lets a drag go on at the edge of the pane.
        if (kept != point) {
            QCursor::setPos(viewport()->mapToGlobal(kept));
        }
        if (m_nScrollWidth != 0) {
            // The picture follows the hand: moving the pointer from x = 100 to 90 adds 10 to the
            // scroll value.
            horizontalScrollBar()->setValue(horizontalScrollBar()->value() +
                                            (m_ptLastMouse.x() - kept.x()));
        }
        if (m_nScrollHeight != 0) {
            verticalScrollBar()->setValue(verticalScrollBar()->value() +
                                          (m_ptLastMouse.y() - kept.y()));
        }
        // The kept position is stored, not the reported one, so the next distance is measured from
        // where the pointer was put back.
        m_ptLastMouse = kept;
    } else if (ActualSize() && ShowsSomething()) {
        // The open hand shows over the pane less a scroll bar's breadth at its right and bottom.
        const int extent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
        const QRect handArea = client.adjusted(0, 0, -extent, -extent);
        SetCursorState(handArea.contains(point) ? kOpenHand : kArrow);
    } else {
        SetCursorState(kArrow);
    }
    QAbstractScrollArea::mouseMoveEvent(event);
}

void CRScrollView::wheelEvent(QWheelEvent* event) {
    if ((event->modifiers() & Qt::ControlModifier) != 0) {
        // Ctrl+wheel zooms, a step for each notch, about the point under the pointer; it does
        // not scroll.
        m_nWheelZoom += event->angleDelta().y();
        // One notch is 120 units, and finer wheels send less at a time: four events of 30 make one
        // step. The division rounds towards zero and the remainder is carried over with its sign,
        // so 150 gives one step and leaves 30, while -50 gives none yet.
        const int steps = m_nWheelZoom / 120;
        m_nWheelZoom -= steps * 120;
        ZoomBy(steps, event->position().toPoint());
        event->accept();
        return;
    }
    if (ActualSize()) {
        const int delta = event->angleDelta().y();
        QScrollBar* bar = verticalScrollBar();
        // Exactly one notch adds kWheelExtraPixels to the scrolling done by the base class below;
        // other amounts get the base scrolling alone.
        if (delta == -120) {
            bar->setValue(bar->value() + kWheelExtraPixels);
        } else if (delta == 120) {
            bar->setValue(bar->value() - kWheelExtraPixels);
        }
    }
    QAbstractScrollArea::wheelEvent(event);
}

void CRScrollView::contextMenuEvent(QContextMenuEvent* event) {
    // The same conditions as in Rotate, so an enabled entry has a picture to turn. The menu opens
    // in either case, with its entries greyed for a preview or an empty pane.
    const bool canRotate =
        ShowsSomething() && m_source == Source::kPicture && m_pImage && !m_pImage->empty();
    m_pRotateLeft->setEnabled(canRotate);
    m_pRotateRight->setEnabled(canRotate);
    m_pContextMenu->exec(event->globalPos());
}

} // namespace quillet
