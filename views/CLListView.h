#pragma once

#include "views/WindowContext.h"

#include <QListView>

namespace quillet {

class FrameLink;

// The left pane: one 80 x 80 thumbnail per written page; owns the program's TWAIN session and
// carries out Scan and Setup.
class CLListView : public QListView {
    Q_OBJECT
public:
    CLListView(const WindowContext& context, FrameLink& frame, QWidget* parent = nullptr);
    ~CLListView() override;

    // Called once after the frame is built and shown: loads the manager, opens the source,
    // sets the window title.
    void OnInitialUpdate();
    void OnScan();  // Scan: menu 32796, button 25002, Ctrl+S
    void OnSetup(); // Setup: menu 32795, button 25001, Ctrl+E

protected:
    const WindowContext& context_;
    FrameLink& frame_;
};

} // namespace quillet
