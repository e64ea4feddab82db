#pragma once

#include <QString>

namespace quillet {

class CRHtmlView;
class CRScrollView;

// What the panes ask of the main frame. CMainFrame implements it; the thumbnail list and the
// image viewer call it on the user-interface thread.
class FrameLink {
public:
    enum PaneKind { kImageViewer = 1, kPdfView = 2 };

    virtual ~FrameLink() = default;

    // Puts the image viewer (kind 1) or the PDF view (kind 2) into the right pane; the pane
    // that was there is deleted unless it already has that kind. The right pane gets the focus.
    virtual void ShowRightPane(int kind) = 0;
    // The right pane as an image viewer, or null while the PDF view is shown (and the reverse).
    virtual CRScrollView* imageViewer() const = 0;
    virtual CRHtmlView* pdfViewer() const = 0;

    // Copies the window's state (Save, format, folder and prefix) into the job; always true.
    virtual bool ApplyWindowSettings() = 0;
    // Tests that a file can be created in the output folder; falls back as the job rules say.
    // A fallback is told in the status bar, naming both folders and why; the same text is
    // answered (empty when the folder takes files).
    virtual QString ProbeOutputFolder() = 0;
    // The status bar's message pane shows `text` at once.
    virtual void SetStatusText(const QString& text) = 0;
    // The status bar's batch pane shows `line`, which later messages do not overwrite, with
    // `details` (one part a line) as its tooltip; an empty line hides the pane.
    virtual void SetBatchReport(const QString& line, const QString& details) = 0;
    // Fit-page zoom, as the menu item, button and Ctrl+P do.
    virtual void SetFitPage() = 0;
};

} // namespace quillet
