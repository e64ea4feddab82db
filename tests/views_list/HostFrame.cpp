/*
 * Holds a list and one right pane side by side in a splitter. The list must go in first, because
 * pane switches replace whatever sits at index 1. Status and batch texts are kept in order, while
 * settings calls hand the current `settings` to the job rules.
 */
#include "HostFrame.h"

#include "platform/Environment.h"
#include "views/CLListView.h"
#include "views/CRHtmlView.h"
#include "views/CRScrollView.h"

#include <QSplitter>
#include <QStatusBar>

namespace quillet::test {

HostFrame::HostFrame(const WindowContext& context) : context_(context) {
    splitter_ = new QSplitter(this);
    setCentralWidget(splitter_);
    statusBar()->showMessage(QString());
    resize(900, 600);
}

HostFrame::~HostFrame() = default;

void HostFrame::setList(CLListView* list) {
    list_ = list;
    splitter_->addWidget(list_);
    ShowRightPane(kImageViewer);
    splitter_->setSizes({200, 700});
}

void HostFrame::ShowRightPane(int kind) {
    if ((kind == kImageViewer && imageViewer_ != nullptr) ||
        (kind == kPdfView && pdfViewer_ != nullptr)) {
        return;
    }
    QWidget* pane = nullptr;
    if (kind == kImageViewer) {
        imageViewer_ = new CRScrollView(context_, *this);
        pane = imageViewer_;
    } else {
        pdfViewer_ = new CRHtmlView();
        pane = pdfViewer_;
    }
    // On the call from setList the splitter holds just the list (count 1), so the pane is
    // appended.
    QWidget* old = splitter_->count() > 1 ? splitter_->widget(1) : nullptr;
    if (old != nullptr) {
        const QList<int> sizes = splitter_->sizes();
        splitter_->replaceWidget(1, pane);
        splitter_->setSizes(sizes);
        // The new pane's pointer is already set; clearing the old one keeps the accessors from
        // returning a deleted widget.
        if (old == imageViewer_) {
            imageViewer_ = nullptr;
        } else {
            pdfViewer_ = nullptr;
        }
        // replaceWidget unparents the old pane without deleting it.
        delete old;
    } else {
        splitter_->addWidget(pane);
    }
    pane->setFocus();
}

bool HostFrame::ApplyWindowSettings() {
    applyWindowSettings(settings, context_.job, context_.environment.home);
    return true;
}

QString HostFrame::ProbeOutputFolder() {
    probeOutputFolder(settings, context_.job, context_.environment.home);
    return {};
}

void HostFrame::SetBatchReport(const QString& line, const QString&) {
    batchReports.push_back(line);
}

void HostFrame::SetStatusText(const QString& text) {
    statusTexts.push_back(text);
    statusBar()->showMessage(text);
    // Paints at once, without waiting for the event loop.
    statusBar()->repaint();
}

void HostFrame::SetFitPage() {
    context_.job.viewActualSize = 0;
}

} // namespace quillet::test
