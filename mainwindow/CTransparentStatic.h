#pragma once

#include <QLabel>

namespace quillet {

// The caption in front of the format list. It paints nothing but its text, one line with its
// top-left corner at (0, 7), in the font of the window it sits on, so the tool bar's own
// background shows around and between the letters. Text beyond the right edge is cut off; the
// frame gives it the room from x 45 to the format list, so "File Format:" shows whole.
class CTransparentStatic : public QLabel {
    Q_OBJECT
public:
    explicit CTransparentStatic(const QString& text, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quillet
