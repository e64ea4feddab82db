#include "views/CLListView.h"

namespace quillet {

CLListView::CLListView(const WindowContext& context, FrameLink& frame, QWidget* parent)
    : QListView(parent), context_(context), frame_(frame) {}

CLListView::~CLListView() = default;

void CLListView::OnInitialUpdate() {}

void CLListView::OnScan() {}

void CLListView::OnSetup() {}

} // namespace quillet
