#pragma once

#include "editing/PageEditor.h"
#include "job/BatchReport.h"
#include "job/ScanJob.h"
#include "views/WindowContext.h"

#include <QListView>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

namespace quillet {

class FrameLink;
class ThumbnailListModel;

// The edits of the written pages that the list offers (its context menu and keys).
enum class PageCommand {
    Delete,
    TurnLeft,
    TurnRight,
    MoveUp,
    MoveDown,
    Interleave,
    InterleaveReversed,
    Reverse,
    Undo,
    Redo,
};

// The left pane: one 80 x 80 thumbnail per written page; drives the program's scan job and
// carries out Scan and Setup.
//
// The list holds the window's scan job (the session with its source, the transfer loop, the
// conversion and its worker) and binds to its events: each written page becomes an item, with
// saving off each page is shown as a preview in the image viewer, and failures are shown in
// message boxes ("Not enough disk space" once a batch, as it refuses every page after it). What a
// batch lost is told twice: each page not saved, with its reason, in the status bar's message pane
// as it happens, and in the batch pane, which keeps every loss of the batch (and where the pages
// went when the output folder could not be used), with the batch's summary in front once it has
// ended, until the next scan.
//
// Threads: everything here, TWAIN included, runs on the user-interface thread. The source's
// events arrive through a socket notifier on the session's event queue and are handled from
// the window's event loop. While the list waits for the conversion worker, the window's paint
// and timer events are let through, user input is not, and no further source event is handled
// until the handling in progress has ended. While a batch runs (inside that handling) user
// input is let through as well: the frame's filter passes only what stops the batch.
class CLListView : public QListView, public ScanJobEvents {
    Q_OBJECT
public:
    // The pane's width when the frame is built; wider when the labels need it.
    static constexpr int kLeftPaneWidth = 140;
    // The colours of the list: green labels on a dark grey that they stand out from (a
    // contrast of at least 4.5:1), the selected label white on dark blue.
    static constexpr QRgb kListBackground = 0xFF404040;
    static constexpr QRgb kListText = 0xFF00FF00;
    static constexpr QRgb kListHighlight = 0xFF00468C;
    static constexpr QRgb kListHighlightedText = 0xFFFFFFFF;

    CLListView(const WindowContext& context, FrameLink& frame, QWidget* parent = nullptr);
    // Closes the session (the manager is unloaded) and waits for a conversion in progress.
    ~CLListView() override;

    // Called once after the frame is built and shown: loads the manager, opens the source,
    // sets the window title.
    void OnInitialUpdate();
    // Scan: menu 32796, button 25002, Ctrl+S; ignored while a batch runs.
    void OnScan();
    void OnSetup(); // Setup: menu 32795, button 25001, Ctrl+E
    // Stop (button 25012, Escape): the batch that runs ends after the page in transfer, with
    // its summary. Nothing happens between batches.
    void OnStop();
    // A batch runs: a transfer-ready event of the source is being handled.
    bool batchRunning() const { return context_.job.transferActive != 0; }

    // Adds the item of the record the transfer loop has just appended, with its newest image;
    // the new item is selected (not focused) and scrolled into view.
    void AddThumbnailItem();
    // Creates `path` and its missing ancestors; failures are ignored. Always true.
    bool CreateFolderPath(const std::string& path);

    // The session of the list's scan job, for the frame's and the tests' questions about its
    // state.
    const CTwainSession& session() const { return scan_.session(); }
    // The product names of the sources the manager lists (none while it is not open).
    std::vector<std::string> installedDrivers();
    // Scans from the installed source `name` from now on: the source that is open is closed,
    // `name` is opened in its place and the window title names it. False, with the source before
    // kept, while a scan is asked for or runs, or when `name` does not open.
    bool useDriver(const std::string& name);
    // The clean-up of the pages of the next batches (the View menu's switches).
    void setCleanup(const CleanupOptions& options) { scan_.setCleanup(options); }

    // Edits the page of the selected item (or undoes or redoes an edit) in its file, as the
    // core's page editor does, and shows the item of the edited page. Nothing happens while a
    // batch runs; a failure is told in the status bar.
    void runPageCommand(PageCommand command);

    // --- The scan job's events -------------------------------------------------------------
    void thumbnailAdded() override;
    void showPreview(const PageJob& page) override;
    void refresh() override;
    void tellUser(const std::string& text, const std::string& caption) override;
    void pageNotSaved(int pageNumber, const std::string& reason) override;
    void batchEnded(const BatchSummary& summary) override;
    void betweenPages() override;
    void recordsRenamed() override;
    void pageTurned(std::size_t record, const ImageFrame& thumbnail) override;
    void pageLeftOut(int pageNumber, const std::string& text) override;

    // As wide as one cell: every label whole, up to half the window.
    QSize minimumSizeHint() const override;

signals:
    // The source's events are handled and no batch runs (one may just have ended): the window's
    // own events run as usual again.
    void batchOver();
    // A batch now runs (true), or no longer does: told before the window's events are handled
    // during the batch, and once it has ended.
    void batchRunningChanged(bool running);

protected:
    // An item's new state is exactly selected and focused (a click or a key moved to it):
    // waits for the conversion worker, shows the item's record in the right pane and its
    // information line in the status bar (or, when the viewer cannot read the record's file,
    // the viewer's reading error).
    void OnItemChanged(int item);
    // Shows record `index` in the image viewer or the PDF view, as its format asks.
    void ShowRecord(int index);
    // A dragged item dropped onto another one moves its page there within its document.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

    const WindowContext& context_;
    FrameLink& frame_;

private:
    void handleSourceEvents();
    // Tells batchRunningChanged when batchRunning() differs from what was told last.
    void tellBatchRunning();
    // "Velmora Quillet (TWAIN) - <scanner>".
    void showTitle();
    // The batch pane shows the report as it now stands.
    void showBatchReport();
    // Source events are not handled between holdSourceEvents and the matching
    // resumeSourceEvents; those that arrive meanwhile are handled afterwards, in order.
    void holdSourceEvents();
    void resumeSourceEvents();
    // Follows the selected and current item: OnItemChanged when an item newly has both.
    void followItemState();
    // Deletes every item; `pageRecords` is emptied with them.
    void deleteAllItems();
    // Measures the labels from `fromRow` on (all of them from 0) and sizes the cells to the
    // widest; the pane follows through minimumSizeHint.
    void fitToLabels(int fromRow);
    // Lets the window paint for `period` (once, without waiting, for 0) without handling source
    // events, nor user input unless a batch runs.
    void letWindowPaint(std::chrono::milliseconds period);
    // Waits, testing `workerBusy` every `period`, until the conversion worker is idle.
    void waitForWorker(std::chrono::milliseconds period);

    // Shows the outcome of a page edit: the edited rows, and the item `edit.row` selected.
    void showPageEdit(const PageEdit& edit);

    ThumbnailListModel* model_ = nullptr; // a child of the list
    std::unique_ptr<PageEditor> editor_;  // over the job's records and the model's images
    int m_nSelectedFocused = -1;          // the item that is selected and focused, or -1
    int m_nEventHolds = 0;                // source events wait while above 0
    int m_nWidestLabel = 0;               // the widest label's width in pixels
    bool m_bBatchTold = false;            // batchRunningChanged last told a running batch
    BatchReport m_batchReport;            // what the batch pane tells of the latest scan
    bool m_diskFullTold = false;          // the batch's "Not enough disk space" box was shown

    ScanJob scan_;
    // Watches a descriptor of the session's event queue: declared after the job, so it goes
    // first.
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace quillet
