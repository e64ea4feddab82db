#pragma once

#include <QFont>
#include <QRect>

class QWidget;

namespace quillet {

// Dialog templates are laid out in dialog units of their font: x in quarters of the font's
// average character width, y in eighths of its height. DialogUnits maps them to pixels the way
// the templates expect, so every dialog keeps its proportions in the desktop's font.
class DialogUnits {
public:
    // The desktop's default sans-serif font at `points`.
    explicit DialogUnits(int points);

    const QFont& font() const { return font_; }
    int x(int units) const;
    int y(int units) const;
    QRect rect(int x, int y, int width, int height) const;

    // Gives `dialog` the font and a fixed client size of `width` x `height` units.
    void setUp(QWidget& dialog, int width, int height) const;
    // Places `control` at (x, y) with size `width` x `height` in units, as a child of the dialog.
    void place(QWidget& control, int x, int y, int width, int height) const;

private:
    QFont font_;
    int averageCharWidth_ = 0;
    int fontHeight_ = 0;
};

// Every control of a dialog or of the frame carries its resource id as the property
// "controlId", so the id stays what the templates and the tooltips refer to.
inline constexpr const char* kControlIdProperty = "controlId";
void setControlId(QWidget& control, int id);
int controlIdOf(const QWidget& control); // 0 when the widget has none
// The child of `parent` (at any depth) with that id, or null.
QWidget* findControl(const QWidget& parent, int id);

} // namespace quillet
