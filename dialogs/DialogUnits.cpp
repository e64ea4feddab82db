/*
 * Turns dialog template units into pixels, using one measurement of the font taken in the
 * constructor, and tags widgets with ids to find them by. setUp gives the dialog the same font
 * that place scales by, which keeps text and controls in proportion.
 */
#include "dialogs/DialogUnits.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QWidget>

namespace quillet {

DialogUnits::DialogUnits(int points)
    : font_(QFontDatabase::systemFont(QFontDatabase::GeneralFont)) {
    font_.setPointSize(points);
    const QFontMetrics metrics(font_);
    // The average width of the 52 Latin letters, as the dialog manager measures it.
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Halving after adding 1 rounds to the nearest pixel: 390 / 26 is 15, and 16 / 2 gives 8 for a
    // true average of 7.5.
    averageCharWidth_ = (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
    fontHeight_ = metrics.height();
}

int DialogUnits::x(int units) const {
    // Multiplying first keeps the fraction: 50 units at width 7 give 87, but 7 / 4 taken first
    // would give 50.
    return units * averageCharWidth_ / 4;
}

int DialogUnits::y(int units) const {
    return units * fontHeight_ / 8;
}

QRect DialogUnits::rect(int left, int top, int width, int height) const {
    return QRect(x(left), y(top), x(width), y(height));
}

void DialogUnits::setUp(QWidget& dialog, int width, int height) const {
    dialog.setFont(font_);
    dialog.setFixedSize(x(width), y(height));
}

void DialogUnits::place(QWidget& control, int left, int top, int width, int height) const {
    control.setGeometry(rect(left, top, width, height));
}

void setControlId(QWidget& control, int id) {
    control.setProperty(kControlIdProperty, id);
}

int controlIdOf(const QWidget& control) {
    return control.property(kControlIdProperty).toInt();
}

QWidget* findControl(const QWidget& parent, int id) {
    for (QWidget* child : parent.findChildren<QWidget*>()) {
        if (controlIdOf(*child) == id) {
            return child;
        }
    }
    return nullptr;
}

} // namespace quillet
