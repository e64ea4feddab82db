#pragma once

#include <QSplitter>

namespace quillet {

// The frame's splitter: the thumbnail list on the left, the viewer on the right. While tracking
// is not allowed (saving off, the left pane collapsed) its divider ignores the mouse, so it
// cannot be dragged; the divider's cursor stays the standard one.
class CLockSplitterWnd : public QSplitter {
    Q_OBJECT
public:
    explicit CLockSplitterWnd(QWidget* parent = nullptr);

    void SetTrackingAllowed(bool allowed) { m_bTrackingAllowed = allowed; }
    bool trackingAllowed() const { return m_bTrackingAllowed; }

protected:
    QSplitterHandle* createHandle() override;

private:
    bool m_bTrackingAllowed = true;
};

} // namespace quillet
