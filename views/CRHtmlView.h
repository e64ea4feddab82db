#pragma once

#include <QWidget>

#include <string>

namespace quillet {

// The right pane while it shows a PDF file (Qt PDF). Starts empty; each ShowPdf loads the file
// afresh.
class CRHtmlView : public QWidget {
    Q_OBJECT
public:
    explicit CRHtmlView(QWidget* parent = nullptr);
    ~CRHtmlView() override;

    void ShowPdf(const std::string& path);
};

} // namespace quillet
