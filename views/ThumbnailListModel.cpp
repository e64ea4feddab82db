/*
 * Feeds a list view from two parallel vectors, one image copy and one finished pixmap per item,
 * while label text and the blank flag are read from the job's records at each request. A row
 * number indexes both vectors and the records alike, so whoever reorders or removes records must
 * change the images the same way and then have the pixmaps rebuilt. The row count comes from the
 * pixmaps, so edits to the images stay unseen by the view until that rebuild.
 */
#include "views/ThumbnailListModel.h"

#include "acquisition/PageRecordText.h"
#include "records/ScanJobState.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <algorithm>

namespace quillet {

namespace {

// A thumbnail frame as the pixmap the list paints; a frame of another kind than the transfer
// loop makes gives an empty pixmap.
QPixmap pixmapOf(const ImageFrame& frame) {
    if (frame.empty() || frame.format() != PixelFormat::Argb32) {
        return QPixmap();
    }
    // The QImage only borrows the frame's memory. Converting to another format allocates new
    // pixels, so the pixmap outlives the frame, and it drops alpha, so the thumbnail is opaque.
    const QImage wrapped(frame.pixels(), frame.width(), frame.height(),
                         static_cast<qsizetype>(frame.stride()), QImage::Format_ARGB32);
    return QPixmap::fromImage(wrapped.convertToFormat(QImage::Format_RGB32));
}

// `icon` with the band that marks a blank page across its middle.
QPixmap markedBlank(QPixmap icon) {
    if (icon.isNull()) {
        return icon;
    }
    QFont font;
    font.setBold(true);
    font.setPixelSize(11);
    const QFontMetrics metrics(font);
    // The cap keeps the band inside a very low icon. With a text height of 14 and an icon 100
    // high, the band is 18 high and starts at 41.
    const int height = std::min(icon.height(), metrics.height() + 4);
    const QRect band(0, (icon.height() - height) / 2, icon.width(), height);
    QPainter painter(&icon);
    painter.fillRect(band, QColor::fromRgb(ThumbnailListModel::kBlankMarkText));
    painter.fillRect(band.adjusted(1, 1, -1, -1), QColor::fromRgb(ThumbnailListModel::kBlankMark));
    painter.setFont(font);
    painter.setPen(QColor::fromRgb(ThumbnailListModel::kBlankMarkText));
    painter.drawText(band, Qt::AlignCenter, QStringLiteral("BLANK"));
    return icon;
}

bool blankRecord(const ScanJobState& job, std::size_t row) {
    return row < job.pageRecords.size() && job.pageRecords[row].blank;
}

} // namespace

ThumbnailListModel::ThumbnailListModel(const ScanJobState& job, QObject* parent)
    : QAbstractListModel(parent), job_(job) {}

int ThumbnailListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(icons_.size());
}

QVariant ThumbnailListModel::data(const QModelIndex& index, int role) const {
    const auto row = static_cast<std::size_t>(index.row());
    // An item can outlast its record when the job's records are cleared first; it then answers
    // nothing instead of reading past the end.
    if (!index.isValid() || row >= icons_.size() || row >= job_.pageRecords.size()) {
        return QVariant();
    }
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(itemLabel(job_.pageRecords[row])) +
               (job_.pageRecords[row].blank ? QStringLiteral(" (blank)") : QString());
    case Qt::ForegroundRole:
        return job_.pageRecords[row].blank ? QVariant(QBrush(QColor::fromRgb(kBlankMark)))
                                           : QVariant();
    case Qt::DecorationRole:
        return icons_[row];
    default:
        return QVariant();
    }
}

Qt::ItemFlags ThumbnailListModel::flags(const QModelIndex& index) const {
    const Qt::ItemFlags flags = QAbstractListModel::flags(index);
    return index.isValid() ? flags | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled : flags;
}

int ThumbnailListModel::appendLastRecord() {
    const int row = rowCount();
    beginInsertRows(QModelIndex(), row, row);
    ImageFrame frame;
    if (!job_.thumbnailImages.empty()) {
        job_.thumbnailImages.back().copyTo(frame);
    }
    // The image goes in first because iconOf reads it back by row. With no thumbnail in the job an
    // empty frame is stored, keeping both vectors equally long.
    frames_.push_back(std::move(frame));
    icons_.push_back(iconOf(frames_.size() - 1));
    endInsertRows();
    return row;
}

void ThumbnailListModel::rowsEdited() {
    // A full reset, since the edit may have changed the number of rows as well as their order.
    beginResetModel();
    icons_.clear();
    for (std::size_t row = 0; row < frames_.size(); ++row) {
        icons_.push_back(iconOf(row));
    }
    endResetModel();
}

QPixmap ThumbnailListModel::iconOf(std::size_t row) const {
    const QPixmap icon = pixmapOf(frames_[row]);
    return blankRecord(job_, row) ? markedBlank(icon) : icon;
}

void ThumbnailListModel::labelsChanged() {
    // Without items, the last index would be row -1. Pixmaps are not rebuilt here, so a changed
    // blank flag reaches the band only through rowsEdited.
    if (rowCount() > 0) {
        emit dataChanged(index(0), index(rowCount() - 1), {Qt::DisplayRole});
    }
}

void ThumbnailListModel::itemTurned(std::size_t row, const ImageFrame& thumbnail) {
    if (row >= frames_.size()) {
        return;
    }
    if (!thumbnail.empty()) {
        ImageFrame frame;
        thumbnail.copyTo(frame);
        frames_[row] = std::move(frame);
        icons_[row] = iconOf(row);
    }
    const QModelIndex item = index(static_cast<int>(row));
    emit dataChanged(item, item, {Qt::DisplayRole, Qt::DecorationRole});
}

void ThumbnailListModel::clear() {
    beginResetModel();
    icons_.clear();
    frames_.clear();
    endResetModel();
}

} // namespace quillet
