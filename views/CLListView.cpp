/*
 * Drives scanning from the thumbnail list and keeps its items, the right pane and the batch report
 * in step with the scan job. OnInitialUpdate opens the source and arms the socket notifier; OnScan
 * then starts the job, whose batch runs inside handleSourceEvents and calls back into the list for
 * thumbnails, previews and losses. Selecting an item leads through followItemState and
 * OnItemChanged to ShowRecord, and page edits end in the same path through showPageEdit. A row
 * number doubles as an index into the job's pageRecords, so the two must change together. The
 * job's scanRequested and transferActive decide which commands are accepted.
 */
#include "views/CLListView.h"

#include "acquisition/PageRecordText.h"
#include "acquisition/ScanPreparation.h"
#include "config/LanguageTable.h"
#include "ocr/OcrSettings.h"
#include "records/ScanJobState.h"
#include "views/CRHtmlView.h"
#include "views/CRScrollView.h"
#include "views/FrameLink.h"
#include "views/ThumbnailListModel.h"

#include <QColor>
#include <QCoreApplication>
#include <QDropEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPalette>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStyle>
#include <QTimer>

#include <algorithm>

namespace quillet {

namespace {

// Both the icon's side and the least cell width before padding: a label narrower than this still
// gets a cell 80 + 12 = 92 pixels wide.
constexpr int kIconSize = 80;
// Room around a label within its cell and around the cells within the pane.
constexpr int kCellPadding = 12;

// The wait cursor for the life of the object.
class WaitCursor {
public:
    // Qt keeps override cursors on a stack, so these objects may nest: each destructor takes off
    // one cursor, and the wait cursor stays until the outermost object ends.
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    // A copy would restore the cursor twice for one override and so take off a cursor set by
    // someone else.
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// The job receives this list as its event sink while model_ and editor_ are still null; both are
// filled in the body below, before a scan can be started.
CLListView::CLListView(const WindowContext& context, FrameLink& frame, QWidget* parent)
    : QListView(parent), context_(context), frame_(frame),
      scan_(context.job, context.log, context.texts, context.environment, context.programFolder,
            *this) {
    model_ = new ThumbnailListModel(context_.job, this);
    // Must come before the connections below: setModel gives the view a new selection model, and
    // signals connected to an earlier one would not follow this list.
    setModel(model_);
    editor_ = std::make_unique<PageEditor>(context_.environment, context_.job.pageRecords,
                                           model_->thumbnails());
    // Current item and selection change through separate signals, and an item counts as shown only
    // when it has both, so followItemState listens to the two and drops the repeats itself.
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { followItemState(); });
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { followItemState(); });

    // The job's waits for the worker (the end of a batch, more than five pages queued, a mapped
    // page next) keep the window painting.
    scan_.setWaitPause([this](std::chrono::milliseconds period) { letWindowPaint(period); });
}

// Defined here rather than in the header because the header only forward-declares QSocketNotifier,
// and unique_ptr needs the complete type to delete it.
CLListView::~CLListView() = default;

void CLListView::OnInitialUpdate() {
    ScanJobState& job = context_.job;
    const WaitCursor wait;
    job.scanRequested = 0;

    if (job.driverType == 0) {
        // Linux has no window handle for TWAIN; the list itself stands for the parent window.
        scan_.session().openSourceManager(static_cast<QWidget*>(this));
        scan_.session().ensureSourceOpen(job.scannerName);
    }
    const int events = scan_.session().events().readyDescriptor();
    // A negative descriptor means there is nothing to watch, and testing notifier_ keeps a
    // repeated call from watching the queue twice.
    if (!notifier_ && events >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(events, QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this,
                [this] { handleSourceEvents(); });
    }

    // Icon view, single selection, the selection shown also without the focus, items arranged
    // by the list.
    setViewMode(QListView::IconMode);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setWrapping(true);
    // A label is one file name: it is shown whole on one line, in a cell as wide as the
    // widest label, and the pane asks for room for one such cell (fitToLabels).
    setWordWrap(false);
    setTextElideMode(Qt::ElideNone);
    setUniformItemSizes(false);
    setIconSize(QSize(kIconSize, kIconSize));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::InternalMove);
    // The drops come to the pane that shows the items, which a static list (setMovement)
    // leaves closed to them.
    viewport()->setAcceptDrops(true);
    setDefaultDropAction(Qt::MoveAction);

    QPalette colours = palette();
    // Set for the three groups alike, so that the list keeps its colours when the window is
    // inactive or the list is disabled.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        colours.setColor(group, QPalette::Base, kListBackground);
        colours.setColor(group, QPalette::Window, kListBackground);
        colours.setColor(group, QPalette::Text, kListText);
        colours.setColor(group, QPalette::Highlight, kListHighlight);
        colours.setColor(group, QPalette::HighlightedText, kListHighlightedText);
    }
    setPalette(colours);
    // With no rows yet this sets the starting grid: the icon size plus padding, and one line of
    // text in height.
    fitToLabels(0);
    showTitle();
}

void CLListView::showTitle() {
    const ScanJobState& job = context_.job;
    window()->setWindowTitle(
        QString::asprintf("%s (TWAIN) - %s", job.appTitle.c_str(), job.scannerName.c_str()));
}

void CLListView::OnScan() {
    ScanJobState& job = context_.job;
    // During a batch the window's events are still handled, so a second Scan can arrive here while
    // the first one is on the stack.
    if (job.scannerName.empty() || batchRunning()) {
        return;
    }
    const WaitCursor wait;
    frame_.ShowRightPane(FrameLink::kImageViewer);
    if (CRScrollView* viewer = frame_.imageViewer()) {
        viewer->ReleaseAll();
    }
    frame_.ApplyWindowSettings();
    job.twainHiddenMode = 1;
    // Without saving to files the list starts empty at each scan. With saving, the items of
    // earlier scans stay unless thumbnails are off or unlistedRecords is set.
    if (job.saveToFile == 0) {
        deleteAllItems();
        frame_.ShowRightPane(FrameLink::kImageViewer);
    }
    if (job.thumbnailView == 0) {
        deleteAllItems();
    } else if (job.unlistedRecords != 0) {
        deleteAllItems();
        job.unlistedRecords = 0;
    }
    CreateFolderPath(job.outputFolder);
    // A Scan while the last one is still starting adds to its report.
    if (job.driverType == 0 && job.scanRequested == 0) {
        m_batchReport.begin();
        m_diskFullTold = false;
    }
    // An empty answer means there is no fallback to report; otherwise the folder named goes into
    // the report, which is why begin() has to run first.
    const QString fallback = frame_.ProbeOutputFolder();
    if (!fallback.isEmpty()) {
        m_batchReport.folderFellBack(fallback.toStdString());
    }
    showBatchReport();

    if (job.driverType == 0 && job.scanRequested == 0) {
        // Set before start(), so that another Scan arriving while the job is starting skips this
        // block instead of starting it again.
        job.scanRequested = 1;
        scan_.setOcrOptions(readOcrOptions(context_.settings));
        if (scan_.start() == ScanJob::Start::MustSelectSaveFile) {
            QMessageBox box(QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(),
                            QString::fromLatin1(kMustSelectSaveFile), QMessageBox::Ok);
            box.exec();
        }
    }
}

void CLListView::OnSetup() {
    ScanJobState& job = context_.job;
    if (job.scannerName.empty()) {
        return;
    }
    const WaitCursor wait;
    if (job.driverType == 0) {
        job.twainHiddenMode = 1;
        scan_.setup();
    }
}

void CLListView::OnStop() {
    if (batchRunning()) {
        scan_.stopAfterPage();
    }
}

std::vector<std::string> CLListView::installedDrivers() {
    std::vector<std::string> names;
    // The catalogue is filled anew at each call, then copied by name, so the caller's list does
    // not change with later enumerations.
    scan_.session().enumerateSources();
    for (const SourceRecord& source : scan_.session().catalogue().sources) {
        names.push_back(source.productName);
    }
    return names;
}

bool CLListView::useDriver(const std::string& name) {
    ScanJobState& job = context_.job;
    if (job.scanRequested != 0 || batchRunning()) {
        return false;
    }
    // The source in use counts as a success without being closed and reopened.
    if (job.driverType == 0 && name == job.scannerName) {
        return true;
    }
    CTwainSession& session = scan_.session();
    const bool wasOpen = session.sourceOpen() != 0;
    if (wasOpen) {
        session.closeSource();
    }
    // scannerName still holds the old name here and changes only after the new source has opened.
    // Going from A to B, a failure to open B therefore reopens A, provided a source was open
    // before.
    if (!session.ensureSourceOpen(name)) {
        if (wasOpen) {
            session.ensureSourceOpen(job.scannerName);
        }
        return false;
    }
    job.driverType = 0;
    job.scannerName = name;
    showTitle();
    return true;
}

void CLListView::AddThumbnailItem() {
    const ScanJobState& job = context_.job;
    if (job.pageRecords.empty()) {
        return;
    }
    // Painting is held while the row is added and the grid resized, so the new item is not drawn
    // in a cell of the old size.
    setUpdatesEnabled(false);
    const int row = model_->appendLastRecord();
    fitToLabels(row);
    setUpdatesEnabled(true);
    // Paints at once instead of queueing an update, because the transfer loop occupies this thread
    // and may not return to the event loop soon.
    viewport()->repaint();

    const QModelIndex item = model_->index(row);
    // Selects without making the item current. followItemState then finds the current item
    // unselected and notes -1, so OnItemChanged does not make the transfer loop wait for the
    // worker or replace what the right pane shows.
    selectionModel()->select(item, QItemSelectionModel::ClearAndSelect);
    scrollTo(item, QAbstractItemView::EnsureVisible);
    QScrollBar* bar = verticalScrollBar();
    // The scroll bar clamps the value to its maximum, so the extra page step ends at the bottom of
    // the list when less than a page remains.
    bar->setValue(bar->value() + bar->pageStep());
}

bool CLListView::CreateFolderPath(const std::string& path) {
    // Names differ in case only: this calls the free function createFolderPath, not the method
    // itself.
    return createFolderPath(path);
}

void CLListView::OnItemChanged(int item) {
    const ScanJobState& job = context_.job;
    const WaitCursor wait;
    // The worker may still be writing the very file the item shows.
    waitForWorker(kWindowPollPeriod);
    // Checked after the wait, not before: waiting runs the event loop, so the index is tested
    // against the records as they stand when they are used.
    if (item < 0 || static_cast<std::size_t>(item) >= job.pageRecords.size()) {
        return;
    }
    ShowRecord(item);
    // A file the viewer could not show is named in the status bar with what is wrong with it,
    // in place of the line of what was scanned.
    const CRScrollView* viewer = frame_.imageViewer();
    const QString problem = viewer != nullptr ? viewer->readingError() : QString();
    frame_.SetStatusText(
        !problem.isEmpty()
            ? problem
            : fromUtf8(informationLine(job.pageRecords[static_cast<std::size_t>(item)])));
    // Keeps the keyboard with the list after the right pane has changed, so the arrow keys go on
    // to the next item.
    setFocus();
}

// The index is not checked here; the caller must pass a valid one, as OnItemChanged does. The
// panes are fetched through FrameLink and may be null, in which case nothing is drawn.
void CLListView::ShowRecord(int index) {
    const ScanJobState& job = context_.job;
    const PageRecord& record = job.pageRecords[static_cast<std::size_t>(index)];
    auto viewer = [this]() -> CRScrollView* {
        frame_.ShowRightPane(FrameLink::kImageViewer);
        return frame_.imageViewer();
    };

    // Takes precedence over the format: a record with a compression and no document path is shown
    // from its own image file, even when its format is PDF.
    if (record.compression != 0 && record.documentPath.empty()) {
        if (CRScrollView* shown = viewer()) {
            shown->ShowImageFile(record.fileName, index);
        }
        return;
    }
    switch (record.format) {
    case OutputFormat::MTIFF:
        if (CRScrollView* shown = viewer()) {
            shown->ShowTiffPage(index, record.documentPath, record.pageNumber);
        }
        break;
    case OutputFormat::PDF:
    case OutputFormat::MPDF:
        // With no PDF reader found, the image viewer is brought up and emptied, so the page
        // selected before does not remain on show for this item.
        if (job.pdfReaderFound == 0) {
            if (CRScrollView* shown = viewer()) {
                shown->ReleaseImage();
            }
        } else {
            frame_.ShowRightPane(FrameLink::kPdfView);
            if (CRHtmlView* pdf = frame_.pdfViewer()) {
                // A PDF record has a file of its own, while an MPDF record opens the shared
                // document; no page number is passed, unlike for MTIFF.
                pdf->ShowPdf(record.format == OutputFormat::PDF ? record.fileName
                                                                : record.documentPath);
            }
        }
        break;
    default:
        if (CRScrollView* shown = viewer()) {
            shown->ShowImageFile(record.fileName, index);
        }
        break;
    }
}

// --- The scan job's events --------------------------------------------------------------------

void CLListView::recordsRenamed() {
    // Measures from row 0 because the widest label may have been renamed to a shorter one, and a
    // partial pass can only widen the cells.
    model_->labelsChanged();
    fitToLabels(0);
}

void CLListView::pageTurned(std::size_t record, const ImageFrame& thumbnail) {
    model_->itemTurned(record, thumbnail);
}

void CLListView::thumbnailAdded() {
    AddThumbnailItem();
}

void CLListView::showPreview(const PageJob& page) {
    if (CRScrollView* viewer = frame_.imageViewer()) {
        viewer->ShowPreview(page);
    }
}

void CLListView::refresh() {
    if (CRScrollView* viewer = frame_.imageViewer()) {
        viewer->Refresh();
    }
}

void CLListView::tellUser(const std::string& text, const std::string& caption) {
    // A full disk refuses every page after it: its box comes once a batch, and the pages it
    // cost are told in the status bar and the batch pane as any other loss.
    if (text == context_.texts.text(TextId::IDC_031)) {
        if (m_diskFullTold) {
            return;
        }
        // Set before the box opens: the box runs its own event loop, and a further disk-full
        // message arriving meanwhile must not open a second one.
        m_diskFullTold = true;
    }
    QMessageBox::critical(nullptr, fromUtf8(caption), fromUtf8(text));
}

void CLListView::pageNotSaved(int pageNumber, const std::string& reason) {
    frame_.SetStatusText(fromUtf8(pageNotSavedText(pageNumber, reason)));
    m_batchReport.pageNotSaved(pageNumber, reason);
    showBatchReport();
}

void CLListView::batchEnded(const BatchSummary& summary) {
    m_batchReport.ended(summary);
    showBatchReport();
}

void CLListView::pageLeftOut(int pageNumber, const std::string& text) {
    (void)pageNumber;
    // Goes to the status bar only. Unlike pageNotSaved it adds nothing to m_batchReport, so the
    // next status text replaces it.
    frame_.SetStatusText(fromUtf8(text));
}

void CLListView::betweenPages() {
    // Gives the window one pass of its events between two pages, which lets a Stop reach OnStop
    // while the transfer loop holds this thread.
    letWindowPaint(std::chrono::milliseconds(0));
}

// --- Page edits ----------------------------------------------------------------------------------

void CLListView::runPageCommand(PageCommand command) {
    const ScanJobState& job = context_.job;
    // Both flags are needed: scanRequested covers a scan asked for whose transfer has not begun,
    // transferActive the batch itself.
    if (job.scanRequested != 0 || job.transferActive != 0) {
        return;
    }
    waitForWorker(kWindowPollPeriod);
    const QModelIndex current = currentIndex();
    // Without a current item the row is -1 and the editor gets it as it is. Undo and Redo do not
    // use the row.
    const int row = current.isValid() ? current.row() : -1;
    PageEdit edit;
    switch (command) {
    case PageCommand::Delete:
        edit = editor_->deletePage(row);
        break;
    case PageCommand::TurnLeft:
    case PageCommand::TurnRight:
        edit = editor_->turnPage(row, command == PageCommand::TurnRight);
        break;
    case PageCommand::MoveUp:
    case PageCommand::MoveDown:
        // From row 4, MoveUp asks for row 3 and MoveDown for row 5. The target is not clipped
        // here, so MoveUp on row 0 passes -1 and the outcome is read from the returned edit.
        edit = editor_->movePage(row, row + (command == PageCommand::MoveUp ? -1 : 1));
        break;
    case PageCommand::Interleave:
        edit = editor_->orderDocument(row, DocumentOrder::Interleave);
        break;
    case PageCommand::InterleaveReversed:
        edit = editor_->orderDocument(row, DocumentOrder::InterleaveReversed);
        break;
    case PageCommand::Reverse:
        edit = editor_->orderDocument(row, DocumentOrder::Reverse);
        break;
    case PageCommand::Undo:
        edit = editor_->undo();
        break;
    case PageCommand::Redo:
        edit = editor_->redo();
        break;
    }
    showPageEdit(edit);
}

void CLListView::showPageEdit(const PageEdit& edit) {
    // A failed edit leaves the rows, the selection and the viewer untouched.
    if (!edit.done) {
        frame_.SetStatusText(fromUtf8(edit.error));
        return;
    }
    model_->rowsEdited();
    // Makes the row selected below count as new. After deleting row 2 the next page may also be
    // row 2, and followItemState would otherwise see 2 again and leave the page unshown.
    m_nSelectedFocused = -1;
    // The file of the item may be the one shown: the viewer reads it anew.
    if (CRScrollView* viewer = frame_.imageViewer()) {
        viewer->ClearView();
    }
    if (edit.row >= 0 && edit.row < model_->rowCount()) {
        const QModelIndex item = model_->index(edit.row);
        // Sets current and selected together, unlike AddThumbnailItem, so followItemState goes on
        // to show the edited page.
        selectionModel()->setCurrentIndex(item, QItemSelectionModel::ClearAndSelect);
        scrollTo(item, QAbstractItemView::EnsureVisible);
    }
}

void CLListView::dragEnterEvent(QDragEnterEvent* event) {
    if (event->source() == this) {
        event->acceptProposedAction();
    }
}

void CLListView::dragMoveEvent(QDragMoveEvent* event) {
    // A drop is offered only over an item, since dropEvent needs a target row; the gaps between
    // the cells refuse it.
    if (event->source() == this && indexAt(event->position().toPoint()).isValid()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

// Treats a drop as a page edit. The action is reported as a copy because Qt's drag code removes
// the dragged rows from the model itself after a move, and the editor has already dealt with them.
void CLListView::dropEvent(QDropEvent* event) {
    const QModelIndex target = indexAt(event->position().toPoint());
    const QModelIndex dragged = currentIndex();
    if (event->source() != this || !target.isValid() || !dragged.isValid()) {
        event->ignore();
        return;
    }
    // The list's own move of the items never runs: the edit rewrites the document instead.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (context_.job.scanRequested != 0 || target.row() == dragged.row()) {
        return;
    }
    waitForWorker(kWindowPollPeriod);
    showPageEdit(editor_->movePage(dragged.row(), target.row()));
}

// --- Private -------------------------------------------------------------------------------------

void CLListView::handleSourceEvents() {
    // A batch can run inside processQueuedEvents and let window events through. Holding the
    // notifier keeps those nested loops from entering this method again.
    holdSourceEvents();
    scan_.session().processQueuedEvents();
    resumeSourceEvents();
    tellBatchRunning();
    if (!batchRunning()) {
        emit batchOver();
    }
}

void CLListView::showBatchReport() {
    frame_.SetBatchReport(fromUtf8(m_batchReport.line()), fromUtf8(m_batchReport.details()));
}

void CLListView::holdSourceEvents() {
    // Holds nest by count. handleSourceEvents goes from 0 to 1 and disables the notifier,
    // letWindowPaint inside it goes to 2 and back to 1 without touching it, and only the last
    // resume, from 1 to 0, enables it again.
    if (m_nEventHolds++ == 0 && notifier_) {
        notifier_->setEnabled(false);
    }
}

void CLListView::resumeSourceEvents() {
    if (--m_nEventHolds == 0 && notifier_) {
        notifier_->setEnabled(true);
    }
}

void CLListView::followItemState() {
    const QModelIndex current = currentIndex();
    // Moving from row 2 to row 5 brings two signals. At the first, the current item and the
    // selection do not yet agree, which gives -1; at the second they do, and OnItemChanged(5) runs
    // once.
    const int row = current.isValid() && selectionModel()->isSelected(current) ? current.row() : -1;
    if (row == m_nSelectedFocused) {
        return;
    }
    // Stored before the call, as OnItemChanged runs an event loop while it waits, and a repeated
    // signal for the same row must then return early.
    m_nSelectedFocused = row;
    if (row >= 0) {
        OnItemChanged(row);
    }
}

void CLListView::deleteAllItems() {
    // The editor works over the same records and images, so its state is dropped before they are
    // emptied.
    editor_->forget();
    model_->clear();
    // Lets row 0 of the next scan count as a new item even if row 0 was the last one shown.
    m_nSelectedFocused = -1;
    context_.job.pageRecords.clear();
    fitToLabels(0);
}

void CLListView::fitToLabels(int fromRow) {
    // From row 0 the width is worked out anew and can shrink. From a later row the known maximum
    // is kept, so adding a page measures just its own label.
    if (fromRow == 0) {
        m_nWidestLabel = 0;
    }
    const QFontMetrics metrics(font());
    for (int row = fromRow; row < model_->rowCount(); ++row) {
        m_nWidestLabel = std::max(m_nWidestLabel,
                                  metrics.horizontalAdvance(model_->index(row).data().toString()));
    }
    // A widest label of 150 pixels gives a cell 162 wide; one of 50 gives 92, because the icon
    // sets the minimum.
    const QSize cell(std::max(kIconSize, m_nWidestLabel) + kCellPadding,
                     kIconSize + metrics.height() + kCellPadding);
    // Setting the grid lays all items out again, so it is done only on a change. updateGeometry
    // then makes the parent layout ask minimumSizeHint for the new width.
    if (cell != gridSize()) {
        setGridSize(cell);
        updateGeometry();
    }
}

QSize CLListView::minimumSizeHint() const {
    // One cell, the frame and the vertical scroll bar; a label too long for half the window
    // does not take more than that half.
    const int extent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const int wanted = gridSize().width() + 4 + 2 * frameWidth() + extent;
    // With a grid width of 162, a frame of 1 and a scroll bar of 16, wanted is 184, and a window
    // 1000 wide allows it. A grid width of 600 is cut to 500. In a window 200 wide the limit is
    // 140, not 100, so the result stays at kLeftPaneWidth or above.
    const int most = std::max(kLeftPaneWidth, window()->width() / 2);
    return {std::min(std::max(wanted, kLeftPaneWidth), most),
            QListView::minimumSizeHint().height()};
}

void CLListView::tellBatchRunning() {
    if (batchRunning() != m_bBatchTold) {
        // Updated before the signal, so a slot that leads back here does not tell the same change
        // twice.
        m_bBatchTold = batchRunning();
        emit batchRunningChanged(m_bBatchTold);
    }
}

void CLListView::letWindowPaint(std::chrono::milliseconds period) {
    // Told before events are handled, so that listeners know of the batch by the time user input
    // is let through.
    tellBatchRunning();
    holdSourceEvents();
    // Input left out here is not lost: Qt keeps it queued and delivers it once events are
    // processed without that flag.
    const QEventLoop::ProcessEventsFlags input =
        batchRunning() ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents;
    if (period.count() <= 0) {
        QCoreApplication::processEvents(input);
    } else {
        QEventLoop waiting;
        // The timer ends the local loop after the period; until then the loop handles events as
        // they come, where a sleep would freeze the window.
        QTimer::singleShot(period, &waiting, &QEventLoop::quit);
        waiting.exec(input);
    }
    resumeSourceEvents();
}

void CLListView::waitForWorker(std::chrono::milliseconds period) {
    // Passes letWindowPaint as the pause between two tests of the worker, so callers must expect
    // window events to have run by the time this returns.
    pollUntilWorkerIdle(context_.job, period,
                        [this](std::chrono::milliseconds pause) { letWindowPaint(pause); });
}

} // namespace quillet
