/*
 * Makes pictures whose pixels encode their position, stores them as TIFF and reads back what a
 * widget painted. rgbPicture fills the frames in memory, writeTiff puts them on disk, and
 * grabViewport returns painted pixels for codedRow, codedColumn and pixelsNot to judge. The
 * message box watcher runs from a timer, so it answers boxes only while an event loop is running.
 */
#include "ViewTestSupport.h"

#include "support/ImageFixtures.h"
#include "views/CRScrollView.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <fstream>
#include <stdexcept>

namespace quillet::test {

// Members are built in the order the header declares them, so folder must stay ahead of log,
// environment and settings, which take their paths from it.
PaneContext::PaneContext()
    : log(folder.path()), environment(Environment::isolatedIn(folder.path())),
      settings(folder.file("VmQuillet_lng.ini")), context{job,         texts,    log,
                                                          environment, settings, folder.path()} {
    // No language file: every text is its English default.
    texts.load(folder.file("missing/VmQuillet_lng.ini"));
    job.appTitle = "Velmora Quillet";
    job.saveToFile = 1;
}

void RecordingFrame::SetFitPage() {
    ++fitPageCalls;
    job_.viewActualSize = 0;
    if (viewer != nullptr) {
        viewer->UpdateLayout();
    }
}

MessageBoxWatcher::MessageBoxWatcher() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        // A modal box runs its own event loop, so the timer still fires while the box blocks its
        // caller. Other modal widgets are left open, and at most one box is closed per tick.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        seen_.push_back({box->windowTitle(), box->text(), box->icon()});
        box->done(QMessageBox::Ok);
    });
    timer_.start();
}

MessageBoxWatcher::~MessageBoxWatcher() = default;

namespace {

// A colour picture whose pixel (x, y) is colourAt(x, y).
template <typename ColourAt>
ImageFrame rgbPicture(std::int32_t width, std::int32_t height, ColourAt colourAt) {
    ImageFrame frame;
    if (frame.allocate(width, height, PixelFormat::Rgb24) != ImageStatus::Ok) {
        throw std::runtime_error("cannot allocate a test picture");
    }
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = frame.row(y);
        for (std::int32_t x = 0; x < width; ++x) {
            const QRgb colour = colourAt(x, y);
            row[3 * x] = static_cast<std::uint8_t>(qRed(colour));
            row[3 * x + 1] = static_cast<std::uint8_t>(qGreen(colour));
            row[3 * x + 2] = static_cast<std::uint8_t>(qBlue(colour));
        }
    }
    return frame;
}

} // namespace

ImageFrame codedPicture(std::int32_t width, std::int32_t height) {
    return rgbPicture(width, height, [](std::int32_t x, std::int32_t y) {
        // Row 700 gives red 188 and green 2; column 300 gives blue 44, the same as column 44.
        return qRgb(y & 0xFF, y >> 8, x & 0xFF);
    });
}

int codedRow(QRgb pixel) {
    // For red 188 and green 2 this is 188 + 512 = 700.
    return qRed(pixel) + 256 * qGreen(pixel);
}

int codedColumn(QRgb pixel) {
    return qBlue(pixel);
}

ImageFrame plainPicture(std::int32_t width, std::int32_t height, QRgb colour) {
    return rgbPicture(width, height, [colour](std::int32_t, std::int32_t) { return colour; });
}

std::string writeTiff(const TempFolder& folder, const std::string& name, const ImageFrame& frame) {
    const std::vector<std::uint8_t> bytes = tiffInMemory(frame, 1);
    const std::string path = folder.file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
}

QImage grabViewport(QWidget* viewport, const QString& name) {
    const QImage image = viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QByteArray folder = qgetenv("QUILLET_GRAB_FOLDER");
    if (!folder.isEmpty()) {
        QDir().mkpath(QString::fromLocal8Bit(folder));
        image.save(QString::fromLocal8Bit(folder) + "/" + name + ".png");
    }
    return image;
}

int pixelsNot(const QImage& image, const QRect& area, QRgb colour) {
    int count = 0;
    // An area outside the image leaves an empty rectangle, whose bottom lies above its top, so the
    // loops do not run and the count is 0.
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            // Alpha is forced on both sides, so 0x00949494 and 0xFF949494 count as the same
            // colour.
            if ((image.pixel(x, y) | 0xFF000000) != (colour | 0xFF000000)) {
                ++count;
            }
        }
    }
    return count;
}

} // namespace quillet::test
