#include "views/CRHtmlView.h"

namespace quillet {

CRHtmlView::CRHtmlView(QWidget* parent) : QWidget(parent) {}

CRHtmlView::~CRHtmlView() = default;

void CRHtmlView::ShowPdf(const std::string&) {}

} // namespace quillet
