#include "views/CRHtmlView.h"

#include <QPdfDocument>
#include <QPdfView>
#include <QString>
#include <QVBoxLayout>

namespace quillet {

CRHtmlView::CRHtmlView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    m_pDocument = new QPdfDocument(this);
    m_pView = new QPdfView(this);
    m_pView->setPageMode(QPdfView::PageMode::MultiPage);
    m_pView->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    m_pView->setDocument(m_pDocument);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pView);
}

CRHtmlView::~CRHtmlView() = default;

void CRHtmlView::ShowPdf(const std::string& path) {
    // Closing first makes the document read the file again even when the path is the same.
    m_pDocument->close();
    m_pDocument->load(QString::fromStdString(path));
}

} // namespace quillet
