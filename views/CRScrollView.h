#pragma once

#include "views/WindowContext.h"

#include <QAbstractScrollArea>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QSize>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class QAction;
class QMenu;
class QPainter;

namespace quillet {

class FrameLink;
class Image;
struct PageJob;

// The right pane while it shows images: a written file, a page of a multi-page TIFF, a dropped
// file or, with saving off, the live preview of the page just scanned.
//
// The picture is drawn fitted to the pane or at actual size (`ScanJobState::viewActualSize`),
// nearest neighbour, on grey RGB(148, 148, 148) wherever it does not reach. Scaling happens once
// per layout: every operation that changes the picture, the zoom or the pane's size rebuilds
// one cached pixmap, and painting only copies from it.
//
// Runs on the user-interface thread only. "Insufficient memory." is a modal message box on the
// pane. A file that cannot be shown is told in the pane itself, without a box, so that moving
// through the list with the keys goes on past it: the pane stays grey and names "Reading
// error.", the file and what is wrong with it, and readingError() says the same for the status
// bar.
class CRScrollView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Commands of the viewer's context menu.
    static constexpr int kRotateLeftCommand = 25010;
    static constexpr int kRotateRightCommand = 25011;
    // Pixels the wheel scrolls at actual size before the standard wheel step.
    static constexpr int kWheelExtraPixels = 35;
    // What the pane shows where the picture does not reach.
    static constexpr QRgb kGrey = 0xFF949494;
    // The largest cached drawing at actual size (32 bits per pixel); a larger picture cannot be
    // drawn at actual size, and the window falls back to fit page.
    static constexpr std::int64_t kMaxDrawingBytes = std::int64_t{1} << 30;
    // The zoom steps of Ctrl+Plus, Ctrl+Minus and Ctrl+wheel, in per cent.
    static constexpr std::array<int, 10> kZoomSteps = {10, 25, 33, 50, 67, 100, 150, 200, 300, 400};

    CRScrollView(const WindowContext& context, FrameLink& frame, QWidget* parent = nullptr);
    ~CRScrollView() override;

    // Shows `fileName`, sized as pageRecords[itemIndex] says. A missing file empties the pane;
    // a missing or undecodable file is told in the pane (readingError()).
    void ShowImageFile(const std::string& fileName, int itemIndex);
    // Shows page `pageNumber` (from 1) of the multi-page TIFF at `documentPath`; a page the
    // document lacks is told as a reading error.
    void ShowTiffPage(int itemIndex, const std::string& documentPath, int pageNumber);
    // Why the file last asked for by ShowImageFile or ShowTiffPage is not shown: "Reading
    // error." followed by the file and what is wrong with it; empty when it is shown, and after
    // anything else has been shown or the pane has been cleared.
    QString readingError() const;
    // Shows any image file at its own size; a file that cannot be decoded changes nothing shown.
    void ShowDroppedFile(const std::string& path);
    // Shows an uncompressed page from its buffer, behind its TIFF header. The pane keeps a copy
    // of the pixels; the page may be released afterwards.
    void ShowPreview(const PageJob& page);
    // Nothing shown, no scrolling, the pane grey; the picture stays loaded.
    void ClearView();
    // Releases the picture, then as ClearView.
    void ReleaseImage();
    // Discards the preview and releases the picture.
    void ReleaseAll();
    // Recomputes the cursor, the scroll extents and the cached drawing; repaints.
    void UpdateLayout();
    // Turn the loaded picture by 90 degrees counter-clockwise or clockwise, in memory only.
    void RotateLeft();
    void RotateRight();
    // Repaints at once, then asks for one more repaint.
    void Refresh();
    // One zoom step up or down from the scale shown (the fitted page's own scale when
    // fitting); the picture point at the pane's centre stays where it is. At the last step, or
    // where the drawing would not fit in kMaxDrawingBytes, nothing changes.
    void ZoomIn();
    void ZoomOut();
    // The scale the picture is drawn at, in per cent (fitted: the fitted page's).
    double shownScale() const;

    // The actions of the context menu (commands 25010 and 25011), for a frame that wants to
    // offer them elsewhere too.
    QAction* rotateLeftAction() const { return m_pRotateLeft; }
    QAction* rotateRightAction() const { return m_pRotateRight; }

signals:
    // The zoom went to a step: `percent` of the picture's size (100: actual size).
    void zoomChanged(int percent);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

    const WindowContext& context_;
    FrameLink& frame_;

private:
    enum CursorState : std::uint8_t { kArrow = 0, kOpenHand = 1, kClosedHand = 2 };
    // Which of the two sources the pane draws.
    enum class Source { kPicture, kPreview };

    void ShowPictureFile(const std::string& path, int itemIndex, int frameIndex);
    // The file at `path` cannot be shown because of `problem`: the pane tells it from now on.
    void SetReadingError(const std::string& path, const QString& problem);
    void ClearReadingError();
    void PaintReadingError(QPainter& painter, const QRect& client) const;
    void Rotate(bool clockwise);
    // `steps` zoom steps up (positive) or down, keeping the picture point at `anchor` (pane
    // coordinates) under it.
    void ZoomBy(int steps, QPoint anchor);
    // The picture's size as drawn at actual size and the current zoom step.
    QSize ZoomedSize() const;
    void SetScrollSizes(int width, int height);
    void SetCursorState(std::uint8_t state);
    void RepaintNow();
    void ShowInsufficientMemory(bool withAppTitle);
    // The pixels of the active source as a QImage over their own memory; null when none.
    QImage SourceImage() const;
    // Rebuilds the cached drawing for the current source, zoom and pane size when any changed.
    void PrepareDrawing();
    void InvalidateDrawing();
    bool ActualSize() const;
    bool ShowsSomething() const { return !m_strName.empty(); }

    QImage m_imgPreview;             // the preview surface: a copy of the page's pixels
    std::unique_ptr<Image> m_pImage; // the picture shown while saving is on
    Source m_source = Source::kPicture;
    std::int32_t m_nPictureWidth = 0; // size used for layout and drawing
    std::int32_t m_nPictureHeight = 0;
    std::int32_t m_nScrollWidth = 0; // scroll extent per axis; 0: the axis does not scroll
    std::int32_t m_nScrollHeight = 0;
    std::uint8_t m_nCursorState = kArrow;
    bool m_bDragging = false;
    QPoint m_ptLastMouse;
    std::string m_strName;       // empty: nothing shown; "NULL" a dropped file, "null" the preview
    std::string m_strUnreadable; // the file that could not be shown, or empty
    QString m_strProblem;        // what is wrong with it

    // The drawing cache: the source scaled into m_rcTarget (fit) or unscaled (actual size).
    QPixmap m_pixCache;
    QSize m_szCacheFor; // the pane size the fit cache was made for
    bool m_bCacheActual = false;
    bool m_bCacheValid = false;
    QRect m_rcTarget; // where the cached picture goes, in scrolled coordinates

    int m_nWheelZoom = 0; // Ctrl+wheel angle not yet turned into a zoom step

    QMenu* m_pContextMenu = nullptr;
    QAction* m_pRotateLeft = nullptr;
    QAction* m_pRotateRight = nullptr;
};

} // namespace quillet
