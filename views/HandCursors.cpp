#include "views/HandCursors.h"

#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QSvgRenderer>

// The resources of the views live in the window library; a static library's resources are
// registered only when something asks for them by name.
static void initViewResources() {
    Q_INIT_RESOURCE(views);
}

namespace quillet {

namespace {

QCursor cursorFromSvg(const QString& resource) {
    initViewResources();
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(resource);
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(0, 0, 32, 32));
    painter.end();
    return QCursor(pixmap, 0, 0);
}

} // namespace

const QCursor& openHandCursor() {
    static const QCursor cursor = cursorFromSvg(QStringLiteral(":/cursors/open-hand.svg"));
    return cursor;
}

const QCursor& closedHandCursor() {
    static const QCursor cursor = cursorFromSvg(QStringLiteral(":/cursors/closed-hand.svg"));
    return cursor;
}

} // namespace quillet
