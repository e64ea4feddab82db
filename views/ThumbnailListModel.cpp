#include "views/ThumbnailListModel.h"

#include "acquisition/PageRecordText.h"
#include "records/ScanJobState.h"

#include <QImage>

namespace quillet {

namespace {

// A thumbnail frame as the pixmap the list paints; a frame of another kind than the transfer
// loop makes gives an empty pixmap.
QPixmap pixmapOf(const ImageFrame& frame) {
    if (frame.empty() || frame.format() != PixelFormat::Argb32) {
        return QPixmap();
    }
    const QImage wrapped(frame.pixels(), frame.width(), frame.height(),
                         static_cast<qsizetype>(frame.stride()), QImage::Format_ARGB32);
    return QPixmap::fromImage(wrapped.convertToFormat(QImage::Format_RGB32));
}

} // namespace

ThumbnailListModel::ThumbnailListModel(const ScanJobState& job, QObject* parent)
    : QAbstractListModel(parent), job_(job) {}

int ThumbnailListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(icons_.size());
}

QVariant ThumbnailListModel::data(const QModelIndex& index, int role) const {
    const auto row = static_cast<std::size_t>(index.row());
    if (!index.isValid() || row >= icons_.size() || row >= job_.pageRecords.size()) {
        return QVariant();
    }
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(itemLabel(job_.pageRecords[row]));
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
    icons_.push_back(pixmapOf(frame));
    frames_.push_back(std::move(frame));
    endInsertRows();
    return row;
}

void ThumbnailListModel::rowsEdited() {
    beginResetModel();
    icons_.clear();
    for (const ImageFrame& frame : frames_) {
        icons_.push_back(pixmapOf(frame));
    }
    endResetModel();
}

void ThumbnailListModel::labelsChanged() {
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
        icons_[row] = pixmapOf(frame);
        frames_[row] = std::move(frame);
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
