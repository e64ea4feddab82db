#pragma once

#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "config/SettingsFile.h"
#include "platform/Environment.h"
#include "records/ImageFrame.h"
#include "records/ScanJobState.h"
#include "support/TempFolder.h"
#include "views/FrameLink.h"
#include "views/WindowContext.h"

#include <QImage>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillet::test {

// What every pane test needs: a job, the English texts, a log, an environment and a settings
// file of the test's own, all inside one temporary folder.
struct PaneContext {
    PaneContext();

    TempFolder folder;
    ScanJobState job;
    LanguageTable texts;
    DiagLog log;
    Environment environment;
    SettingsFile settings;
    WindowContext context;
};

// A frame that does what the main frame does for the viewer: SetFitPage sets fit page and
// lays the viewer out again. It counts those calls and the status texts.
class RecordingFrame : public FrameLink {
public:
    explicit RecordingFrame(ScanJobState& job) : job_(job) {}

    void ShowRightPane(int) override {}
    CRScrollView* imageViewer() const override { return viewer; }
    CRHtmlView* pdfViewer() const override { return nullptr; }
    bool ApplyWindowSettings() override { return true; }
    QString ProbeOutputFolder() override { return {}; }
    void SetStatusText(const QString& text) override { statusTexts.push_back(text); }
    void SetBatchReport(const QString&, const QString&) override {}
    void SetFitPage() override;

    CRScrollView* viewer = nullptr;
    int fitPageCalls = 0;
    std::vector<QString> statusTexts;

private:
    ScanJobState& job_;
};

// Closes every message box that opens while it lives, with OK, and keeps what it said.
class MessageBoxWatcher {
public:
    MessageBoxWatcher();
    ~MessageBoxWatcher();

    struct Seen {
        QString title;
        QString text;
        QMessageBox::Icon icon;
    };
    const std::vector<Seen>& seen() const { return seen_; }

private:
    QTimer timer_;
    std::vector<Seen> seen_;
};

// A picture whose every pixel tells where it came from: red = y & 0xFF, green = y >> 8,
// blue = x & 0xFF. Green stays below 16, so no pixel is ever the pane's grey.
ImageFrame codedPicture(std::int32_t width, std::int32_t height);
// The picture row and column (the column modulo 256) that a pixel of codedPicture shows.
int codedRow(QRgb pixel);
int codedColumn(QRgb pixel);
// One colour all over.
ImageFrame plainPicture(std::int32_t width, std::int32_t height, QRgb colour);

// Writes `frame` as an uncompressed TIFF file (libtiff) and answers its path.
std::string writeTiff(const TempFolder& folder, const std::string& name, const ImageFrame& frame);

// What the widget's viewport shows, as 32-bit pixels; saved as <name>.png into the folder
// named by QUILLET_GRAB_FOLDER when that is set, to be looked at.
QImage grabViewport(QWidget* viewport, const QString& name);

// Pixels of `image` inside `area` that are not `colour`.
int pixelsNot(const QImage& image, const QRect& area, QRgb colour);

} // namespace quillet::test
