#pragma once

#include <QWidget>

#include <string>

class QPdfDocument;
class QPdfView;

namespace quillet {

// The right pane while it shows a PDF file (Qt PDF). Starts empty; each ShowPdf loads the file
// afresh, so a multi-page document that grew since the last call shows its new pages. A file
// that cannot be loaded leaves the pane empty; nothing is reported. The pane does not erase its
// background: the document view covers all of it.
class CRHtmlView : public QWidget {
    Q_OBJECT
public:
    explicit CRHtmlView(QWidget* parent = nullptr);
    ~CRHtmlView() override;

    void ShowPdf(const std::string& path);

    // The document view inside the pane (every page, one below the other, fitted to its width).
    QPdfView* pdfView() const { return m_pView; }

private:
    QPdfDocument* m_pDocument = nullptr;
    QPdfView* m_pView = nullptr;
};

} // namespace quillet
