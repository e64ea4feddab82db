#pragma once

#include "cleanup/CleanupOptions.h"
#include "views/FrameLink.h"
#include "views/WindowContext.h"

#include <QMainWindow>
#include <QString>

#include <map>
#include <string_view>

class QAction;
class QActionGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QToolBar;
class QToolButton;

namespace quillet {

class CLListView;
class CLockSplitterWnd;
class CRHtmlView;
class CRScrollView;
class CTransparentStatic;

// The program's only top-level window: the command tool bar (Setup, Scan, Stop, the scan
// profiles), the options tool
// bar (Save toggle, format caption and list, path field, Fit page and Actual size toggles), the
// status bar with the message pane and the lock indicators, the translated menus, and the
// splitter with the thumbnail list on the left and the viewer on the right.
//
// Every command is one QAction, made from one table, that serves its menu item, its button and
// its key chord alike. The key chords (Space, Ctrl+1..7, Ctrl+A/E/F/I/P/S, T) are seen by an
// event filter on the application before anything else and are never consumed; the accelerator
// chords (clipboard, undo, F6) are shortcuts of the window and are consumed. While a modal
// dialog is open (About, the format information, a message box) its keys are its own: no
// chord of the window acts.
//
// While the job's transferActive is set (a batch runs, and only then is the Stop button enabled)
// the window takes only the Stop button's clicks and Escape, which stop the batch after the page
// in transfer; every other click, key and shortcut of the window is dropped, not held (a click
// on what the batch has since changed, or a Scan, must not act afterwards), and its menu bar,
// tool bars and path field take no input even from a dialog's event loop. Closing the window
// then asks whether to stop the batch; yes: the window closes once the batch has ended.
class CMainFrame : public QMainWindow, public FrameLink {
    Q_OBJECT
public:
    // The maker's home page, opened by Help > home page.
    static constexpr const char* kHomePageUrl = "https://www.velmora.com/";
    // The longest tooltip text shown; longer texts are cut.
    static constexpr int kTooltipLength = 79;

    explicit CMainFrame(const WindowContext& context, QWidget* parent = nullptr);
    ~CMainFrame() override;

    // Built without a fault: every part that a failure makes fatal exists.
    bool created() const { return created_; }

    // After the frame is shown: the thumbnail list loads the manager and opens the source.
    void OnInitialUpdate();

    // FrameLink
    void ShowRightPane(int kind) override;
    CRScrollView* imageViewer() const override { return imageViewer_; }
    CRHtmlView* pdfViewer() const override { return pdfViewer_; }
    bool ApplyWindowSettings() override;
    QString ProbeOutputFolder() override;
    void SetStatusText(const QString& text) override;
    void SetBatchReport(const QString& line, const QString& details) override;
    void SetFitPage() override;

    void SetActualSize();
    void ToggleSave();
    void ToggleThumbnail();
    void ToggleToolbars();
    // The View menu's clean-up switches: each one flips, is stored in "UI" and goes to the
    // scan job for the next batch. Leaving blank pages out and keeping and marking them are
    // two answers to one question: turning one on turns the other off.
    void ToggleSkipBlank();
    void ToggleMarkBlank();
    void ToggleDeskew();
    void ToggleAutoRotate();
    void LoadWindowSettings();
    void SaveWindowSettings();

    // The action of a command id (menu item or button), or null.
    QAction* action(int id) const;
    // The tooltip of a control or button id: its text cut to kTooltipLength characters.
    QString tooltipText(int id) const;
    // The text of the format information box (Ctrl+I).
    static QString formatInformation();

    // The parts a user sees, by their role.
    QComboBox* formatList() const { return m_wndFormatList; }
    QComboBox* profileList() const { return m_wndProfileList; }
    QLineEdit* pathEdit() const { return m_wndPathEdit; }
    CTransparentStatic* formatLabel() const { return m_wndFormatLabel; }
    CLockSplitterWnd* splitter() const { return m_wndSplitter; }
    CLListView* thumbnailList() const { return thumbnailList_; }
    QToolBar* commandBar() const { return m_wndCommandBar; }
    QToolBar* optionsBar() const { return m_wndOptionsBar; }
    QString statusText() const;
    // The batch pane's line (empty while it is hidden) and its tooltip.
    QString batchReport() const;
    QString batchReportDetails() const;
    bool saving() const { return m_bNotSaving == 0; }

signals:
    // A dropped file was handed to the image viewer.
    void fileDropped(const QString& path);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    struct Command;

    bool CreateClientArea();
    void createActions();
    void createToolBars();
    void createStatusBar();
    void createMenus();
    void handleKeyChord(QObject* receiver, const QKeyEvent& key);
    bool lockedAgainstInput(QObject* watched, QEvent* event) const;
    // While a batch runs: `event` is user input (or a shortcut) of the window that is dropped;
    // Escape stops the batch.
    bool heldDuringBatch(QObject* watched, QEvent* event);
    void updateLockIndicators();
    void moveToPane(int step);
    void showFormatInformation();
    void onSetup();
    void onScan();
    void onStop();
    void onHomePage();
    void onAbout();
    void rotate(bool left);
    void setPathText(const std::string& text);
    void replaceRightPane(QWidget* pane);
    // The toggles follow the zoom steps `viewer` takes.
    void followZoom(CRScrollView& viewer);
    void loadCleanup();
    // Flips one of the two blank-page switches (`flipped`, stored as `key`); turned on, it
    // turns the other one off.
    void flipBlankPages(bool& flipped, std::string_view key, bool& other,
                        std::string_view otherKey);
    // The scan profile `name` sets what it names: the format list, the path field, the clean-up
    // switches, the OCR language and PDF/A (stored as the View menu stores them), and the
    // source scanned from. The status bar names the profile, or its driver when that is not
    // installed (or does not open; the source stays as it was), or why it cannot be read.
    void chooseProfile(const QString& name);
    void applyCleanup();

    const WindowContext& context_;
    CleanupOptions cleanup_;
    CLockSplitterWnd* m_wndSplitter = nullptr;
    int m_nLeftPaneWidth = 140;
    QToolBar* m_wndCommandBar = nullptr;
    QToolBar* m_wndOptionsBar = nullptr;
    QToolButton* stopButton_ = nullptr;
    bool askingToStop_ = false;    // the question on closing during a batch is open
    bool closeAfterBatch_ = false; // the batch was stopped to close the window
    CTransparentStatic* m_wndFormatLabel = nullptr;
    QComboBox* m_wndFormatList = nullptr;
    QComboBox* m_wndProfileList = nullptr; // the scan profiles, beside Stop
    QLineEdit* m_wndPathEdit = nullptr;
    int m_bToolbarsHidden = 1;
    int m_bNotSaving = 0;

    QLabel* messagePane_ = nullptr;
    QLabel* batchPane_ = nullptr;
    QLabel* capsIndicator_ = nullptr;
    QLabel* numIndicator_ = nullptr;
    QLabel* scrollIndicator_ = nullptr;
    QMenu* fileMenu_ = nullptr;
    QMenu* viewMenu_ = nullptr;
    QMenu* helpMenu_ = nullptr;
    QActionGroup* zoomGroup_ = nullptr;
    std::map<int, QAction*> actions_;

    CLListView* thumbnailList_ = nullptr;
    CRScrollView* imageViewer_ = nullptr;
    CRHtmlView* pdfViewer_ = nullptr;

    // The key-down last handled by the chord filter, so that its shortcut-override and its key
    // press, and their passes through the parent widgets, count once.
    int lastChordKey_ = 0;
    bool lastChordReleased_ = true;
    bool created_ = false;
};

} // namespace quillet
