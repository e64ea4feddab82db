#include "mainwindow/CLockSplitterWnd.h"

#include <QMouseEvent>
#include <QSplitterHandle>

namespace quillet {

namespace {

// A divider that passes the button and the pointer's moves to the splitter only while the
// splitter allows tracking.
class LockedHandle : public QSplitterHandle {
public:
    LockedHandle(Qt::Orientation orientation, CLockSplitterWnd* splitter)
        : QSplitterHandle(orientation, splitter), splitter_(splitter) {}

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (splitter_->trackingAllowed()) {
            QSplitterHandle::mousePressEvent(event);
        }
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (splitter_->trackingAllowed()) {
            QSplitterHandle::mouseMoveEvent(event);
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (splitter_->trackingAllowed()) {
            QSplitterHandle::mouseReleaseEvent(event);
        }
    }

private:
    CLockSplitterWnd* splitter_;
};

} // namespace

CLockSplitterWnd::CLockSplitterWnd(QWidget* parent) : QSplitter(Qt::Horizontal, parent) {}

QSplitterHandle* CLockSplitterWnd::createHandle() {
    return new LockedHandle(orientation(), this);
}

} // namespace quillet
