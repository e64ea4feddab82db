#pragma once

#include "views/WindowContext.h"

#include <QAbstractScrollArea>

#include <string>

namespace quillet {

class FrameLink;
struct PageJob;

// The right pane while it shows images: a written file, a page of a multi-page TIFF, a dropped
// file or, with saving off, the live preview of the page just scanned.
class CRScrollView : public QAbstractScrollArea {
    Q_OBJECT
public:
    CRScrollView(const WindowContext& context, FrameLink& frame, QWidget* parent = nullptr);
    ~CRScrollView() override;

    void ShowImageFile(const std::string& fileName, int itemIndex);
    void ShowTiffPage(int itemIndex, const std::string& documentPath, int pageNumber);
    void ShowDroppedFile(const std::string& path);
    void ShowPreview(const PageJob& page);
    void ClearView();
    void ReleaseImage();
    void ReleaseAll();
    void UpdateLayout();
    void RotateLeft();
    void RotateRight();
    void Refresh();

protected:
    const WindowContext& context_;
    FrameLink& frame_;
};

} // namespace quillet
