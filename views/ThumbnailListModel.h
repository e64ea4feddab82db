#pragma once

#include "records/ImageFrame.h"

#include <QAbstractListModel>
#include <QPixmap>
#include <QRgb>

#include <cstddef>
#include <vector>

namespace quillet {

struct ScanJobState;

// The items of the thumbnail list over the job's records: item i shows `pageRecords[i]` with
// its label and the image of `thumbnailImages` that was the last one when the item was added.
// The images are never removed, so after the list was emptied new items take the newest ones.
//
// The list has its own number of items: records written while thumbnails were off have none.
// The model keeps each item's image (`thumbnails()`, the rows the page editor changes with the
// records) and a pixmap of it, made when the item is added and when the rows were edited.
//
// A page found blank and kept (PageRecord::blank) is marked twice, in words and not by colour
// alone: a band "BLANK" across the middle of its thumbnail (black on amber, framed in black so
// it stands out on the white page too) and " (blank)" after its label, in amber. Amber on the
// list's dark grey reads at 6.3:1, black on amber at 12.8:1.
class ThumbnailListModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr QRgb kBlankMark = 0xFFFFC000;     // the band and the marked label
    static constexpr QRgb kBlankMarkText = 0xFF000000; // the band's word and frame
    explicit ThumbnailListModel(const ScanJobState& job, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Items can be dragged within the list and dropped onto another item.
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }

    // Adds an item for the last record with the last image; answers its row.
    int appendLastRecord();
    // The records' labels changed: every item is shown anew.
    void labelsChanged();
    // The page of item `row` was turned before it was written: the item shows `thumbnail`
    // (kept as it was when empty) and its record anew.
    void itemTurned(std::size_t row, const ImageFrame& thumbnail);
    // Deletes every item (the records and images are the job's to clear or keep).
    void clear();
    // The image of each item, in item order; after changing them (and the records with them)
    // call rowsEdited.
    std::vector<ImageFrame>& thumbnails() { return frames_; }
    void rowsEdited();

private:
    // The pixmap of item `row`'s image, marked when its record is blank.
    QPixmap iconOf(std::size_t row) const;

    const ScanJobState& job_;
    std::vector<ImageFrame> frames_; // one per item
    std::vector<QPixmap> icons_;     // one per item
};

} // namespace quillet
