#pragma once

#include <QCursor>

namespace quillet {

// The viewer's two hand cursors, 32 x 32 with the hot spot at (0, 0), drawn from the SVG files
// in resources/cursors/: the open hand with spread fingers shown while the picture can be
// dragged, and the closed, grabbing hand shown while it is dragged.
const QCursor& openHandCursor();
const QCursor& closedHandCursor();

} // namespace quillet
