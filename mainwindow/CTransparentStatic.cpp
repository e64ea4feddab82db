/*
 * Draws the label's text by hand in the parent's font, bypassing QLabel's own painting, so its
 * alignment and margins have no effect.
 */
#include "mainwindow/CTransparentStatic.h"

#include <QPainter>

namespace quillet {

CTransparentStatic::CTransparentStatic(const QString& text, QWidget* parent)
    : QLabel(text, parent) {
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
}

void CTransparentStatic::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setFont(parentWidget() != nullptr ? parentWidget()->font() : font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics(painter.font());
    // drawText takes the baseline, so an ascent of 12 gives y 19.
    painter.drawText(QPoint(0, 7 + metrics.ascent()), text());
}

} // namespace quillet
