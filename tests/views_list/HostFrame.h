#pragma once

#include "acquisition/ScanPreparation.h"
#include "views/FrameLink.h"
#include "views/WindowContext.h"

#include <QMainWindow>
#include <QString>

#include <vector>

class QSplitter;

namespace quillet {

class CLListView;
class CRHtmlView;
class CRScrollView;

namespace test {

// A small main window for the thumbnail list: the list on the left, the real image viewer or
// PDF view on the right, a status bar, and the window's Save, format and path state in
// `settings`, applied and probed with the job rules as the main frame does.
class HostFrame final : public QMainWindow, public FrameLink {
public:
    // `makeList` builds the left pane (the list or a class derived from it).
    template <typename List>
    static HostFrame* create(const WindowContext& context) {
        auto* frame = new HostFrame(context);
        frame->setList(new List(context, *frame));
        return frame;
    }
    ~HostFrame() override;

    CLListView& list() const { return *list_; }

    void ShowRightPane(int kind) override;
    CRScrollView* imageViewer() const override { return imageViewer_; }
    CRHtmlView* pdfViewer() const override { return pdfViewer_; }
    bool ApplyWindowSettings() override;
    QString ProbeOutputFolder() override;
    void SetStatusText(const QString& text) override;
    void SetBatchReport(const QString& line, const QString& details) override;
    void SetFitPage() override;

    WindowSettings settings;
    std::vector<QString> statusTexts;  // every text the status bar was given, in order
    std::vector<QString> batchReports; // every line the batch pane was given, in order

private:
    explicit HostFrame(const WindowContext& context);
    void setList(CLListView* list);

    const WindowContext& context_;
    QSplitter* splitter_ = nullptr;
    CLListView* list_ = nullptr;
    CRScrollView* imageViewer_ = nullptr;
    CRHtmlView* pdfViewer_ = nullptr;
};

} // namespace test
} // namespace quillet
