#include "views/CRScrollView.h"

namespace quillet {

CRScrollView::CRScrollView(const WindowContext& context, FrameLink& frame, QWidget* parent)
    : QAbstractScrollArea(parent), context_(context), frame_(frame) {}

CRScrollView::~CRScrollView() = default;

void CRScrollView::ShowImageFile(const std::string&, int) {}
void CRScrollView::ShowTiffPage(int, const std::string&, int) {}
void CRScrollView::ShowDroppedFile(const std::string&) {}
void CRScrollView::ShowPreview(const PageJob&) {}
void CRScrollView::ClearView() {}
void CRScrollView::ReleaseImage() {}
void CRScrollView::ReleaseAll() {}
void CRScrollView::UpdateLayout() {}
void CRScrollView::RotateLeft() {}
void CRScrollView::RotateRight() {}
void CRScrollView::Refresh() {}

} // namespace quillet
