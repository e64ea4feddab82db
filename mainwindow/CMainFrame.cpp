/*
 * Builds the main window (a splitter of page list and viewer, two tool bars, a status bar and
 * menus) and turns menu clicks, buttons, keys and drops into calls on the list, the viewer, the
 * scan job and the settings. Commands meet in one map from control id to action, so a menu item
 * and its button share their state. The panes must exist before the actions, and the actions
 * before the bars and menus that look them up. An event filter on the application sees input
 * first: it holds input back during a batch, then runs the key chords. Closing waits for a running
 * batch and for the worker before the settings are written.
 */
#include "mainwindow/CMainFrame.h"

#include "acquisition/ScanPreparation.h"
#include "config/LanguageTable.h"
#include "config/SettingsFile.h"
#include "dialogs/CAboutBoxDlg.h"
#include "dialogs/DialogUnits.h"
#include "dialogs/WindowResources.h"
#include "job/BatchReport.h"
#include "job/ScanProfile.h"
#include "mainwindow/CLockSplitterWnd.h"
#include "mainwindow/CTransparentStatic.h"
#include "mainwindow/CommandIds.h"
#include "mainwindow/LockKeyState.h"
#include "mainwindow/PdfTextMenus.h"
#include "ocr/OcrSettings.h"
#include "platform/Environment.h"
#include "records/ScanJobState.h"
#include "views/CLListView.h"
#include "views/CRHtmlView.h"
#include "views/CRScrollView.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

#include <array>
#include <optional>
#include <tuple>
#include <vector>

namespace quillet {

namespace {

constexpr int kIconSize = 32;
constexpr int kSlotWidth = 39; // a tool-bar slot of a 32 x 32 image
constexpr int kSlotHeight = 38;
constexpr int kCommandButtonWidth = 75;
constexpr int kCommandButtonHeight = 38;
constexpr int kProfileListWidth = 120;

// std::string texts are taken as UTF-8, which is what QString::fromStdString expects; going back,
// toStdString writes UTF-8 again, so a path survives the trip through the path field.
QString fromText(const std::string& text) {
    return QString::fromStdString(text);
}

// A tool-bar image: the SVG drawn at 32 x 32.
QIcon toolBarIcon(const QString& resource) {
    QPixmap pixmap(kIconSize, kIconSize);
    // A new pixmap has undefined contents; without this fill the parts the SVG leaves unpainted
    // would show garbage instead of the bar behind them.
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(resource);
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(0, 0, kIconSize, kIconSize));
    // The painter lets go of the pixmap before the icon takes its copy, as a pixmap should not be
    // copied while it is being painted on.
    painter.end();
    return QIcon(pixmap);
}

// The accelerator table's chords. They are consumed; F6 and Shift+F6 move the focus, and the
// undo command (Ctrl+Z, Alt+Backspace) undoes the last page edit.
struct Accelerator {
    QKeySequence chord;
    int command;
};

// Built on the first call and shared from then on. createActions makes the window's shortcuts from
// this table and PathEdit tests keys against it, so a chord added here is at once a shortcut and
// kept out of the path field.
const std::vector<Accelerator>& accelerators() {
    static const std::vector<Accelerator> table = {
        {QKeySequence(Qt::CTRL | Qt::Key_N), ids::kFileNew},
        {QKeySequence(Qt::CTRL | Qt::Key_O), ids::kFileOpen},
        {QKeySequence(Qt::CTRL | Qt::Key_P), ids::kFilePrint},
        {QKeySequence(Qt::CTRL | Qt::Key_Z), ids::kEditUndo},
        {QKeySequence(Qt::CTRL | Qt::Key_X), ids::kEditCut},
        {QKeySequence(Qt::CTRL | Qt::Key_C), ids::kEditCopy},
        {QKeySequence(Qt::CTRL | Qt::Key_V), ids::kEditPaste},
        {QKeySequence(Qt::ALT | Qt::Key_Backspace), ids::kEditUndo},
        {QKeySequence(Qt::SHIFT | Qt::Key_Delete), ids::kEditCut},
        {QKeySequence(Qt::CTRL | Qt::Key_Insert), ids::kEditCopy},
        {QKeySequence(Qt::SHIFT | Qt::Key_Insert), ids::kEditPaste},
        {QKeySequence(Qt::Key_F6), ids::kNextPane},
        {QKeySequence(Qt::SHIFT | Qt::Key_F6), ids::kPreviousPane},
    };
    return table;
}

bool isAccelerator(const QKeyEvent& key) {
    // The key and its modifiers must match exactly: Ctrl+Shift+Z does not equal the Ctrl+Z entry,
    // so redo is not mistaken for undo.
    const QKeySequence pressed(key.keyCombination());
    for (const Accelerator& accelerator : accelerators()) {
        if (accelerator.chord == pressed) {
            return true;
        }
    }
    return false;
}

// The path field. The accelerator chords belong to the window, so the field neither claims
// them before the window's shortcuts nor acts on them: no clipboard chords here.
class PathEdit : public QLineEdit {
public:
    explicit PathEdit(QWidget* parent) : QLineEdit(parent) {}

protected:
    // Before Qt matches shortcuts it offers the key to the focused widget as a ShortcutOverride,
    // and accepting it turns the key into plain input. QLineEdit accepts its editing chords, such
    // as Ctrl+C and Ctrl+Z; ignoring the event here leaves them to the window's actions.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::ShortcutOverride &&
            isAccelerator(*static_cast<QKeyEvent*>(event))) {
            event->ignore();
            return false;
        }
        return QLineEdit::event(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (isAccelerator(*event)) {
            // An ignored key press travels on to the parent widget, so the field's text and the
            // clipboard stay as they are.
            event->ignore();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }
};

// The status bar's batch pane: one line that is cut with "..." where the bar has no room for
// it, so a long report never widens the window; the whole report is its tooltip.
class BatchPane : public QLabel {
public:
    explicit BatchPane(QWidget* parent) : QLabel(parent) {
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
    }

    // As wide as the whole line, but never more than half the bar.
    QSize sizeHint() const override {
        // The 16 extra pixels cover the 4 pixel inset that paintEvent keeps on each side and leave
        // 8 spare. With a bar 800 wide, a line that needs 600 asks for 400 and is cut when it is
        // painted.
        int width = fontMetrics().horizontalAdvance(text()) + 2 * frameWidth() + 16;
        if (parentWidget() != nullptr) {
            width = std::min(width, parentWidget()->width() / 2);
        }
        return {width, QLabel::sizeHint().height()};
    }
    // QLabel's own minimum is the width of its whole text, which would hold the window open that
    // far. This one asks just for "..." and the two 4 pixel insets, so the layout may shrink the
    // pane to almost nothing.
    QSize minimumSizeHint() const override {
        return {fontMetrics().horizontalAdvance(QStringLiteral("...")) + 2 * frameWidth() + 8,
                QLabel::minimumSizeHint().height()};
    }

protected:
    // QLabel does not shorten text by itself, so the line is drawn by hand. The cut is worked out
    // at each paint from the present width, while text() keeps the full line for batchReport.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        drawFrame(&painter);
        const QRect room = contentsRect().adjusted(4, 0, -4, 0);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(room, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, room.width()));
    }
};

// The tool bar's list of the scan profiles: filled anew each time it opens, so that profiles
// added or removed meanwhile come and go; the profile chosen stays chosen while it exists.
class ProfileList : public QComboBox {
public:
    ProfileList(const Environment& environment, QWidget* parent)
        : QComboBox(parent), environment_(environment) {
        fill();
        // No row is chosen at the start, so the placeholder text shows and no profile seems to be
        // in force before the user picks one.
        setCurrentIndex(-1);
    }

    void showPopup() override {
        // The refill has to come before the base class opens the popup, since the popup is sized
        // and filled from the rows present at that moment.
        fill();
        QComboBox::showPopup();
    }

private:
    void fill() {
        QStringList names;
        for (const std::string& name : profileNames(environment_)) {
            names << fromText(name);
        }
        QStringList shown;
        for (int row = 0; row < count(); ++row) {
            shown << itemText(row);
        }
        // An unchanged folder leaves the rows and the choice untouched; the comparison is by order
        // as well as by name.
        if (names == shown) {
            return;
        }
        const QString chosen = currentIndex() >= 0 ? currentText() : QString();
        // Clearing and refilling moves the current index several times; the blocker keeps those
        // moves from reaching listeners as if somebody had chosen a row.
        const QSignalBlocker quiet(this);
        clear();
        addItems(names);
        // A chosen name that is gone gives -1 from findText, so the list falls back to no choice.
        // With A and B shown and B chosen, removing B leaves A listed and nothing chosen.
        setCurrentIndex(chosen.isEmpty() ? -1 : findText(chosen));
    }

    const Environment& environment_;
};

// Pointer moves, hover and paint events are not in the list, so tool tips and redrawing go on
// while input is held. QEvent::Shortcut is missing too; heldDuringBatch tests for it separately.
bool isUserInput(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
        return true;
    default:
        return false;
    }
}

// Follows QObject parents, and an object counts as within itself. A null object or a null ancestor
// gives false. A dialog whose parent is the window is within it as well, so callers that mean the
// window alone also compare window() or look for a modal widget.
bool isWithin(const QObject* object, const QWidget* ancestor) {
    for (; object != nullptr; object = object->parent()) {
        if (object == ancestor) {
            return true;
        }
    }
    return false;
}

} // namespace

// One row of the command table: the ids it serves (menu item first, then button), its caption,
// its tool-bar image and text, and its handler.
struct CMainFrame::Command {
    // The order matters: the first id becomes the action's control id property, and with two ids
    // the last one, the button's, picks the tool tip. Every id leads to the same action in the
    // map.
    std::vector<int> ids;
    // Left empty where createActions sets the text by hand after the table has been worked
    // through.
    std::optional<TextId> caption;
    const char* icon;
    const char* buttonText;
    bool checkable;
    // Null where the action is connected by hand: Exit, because QWidget::close is not a CMainFrame
    // handler, and the status bar switch, because its slot needs the new checked state.
    void (CMainFrame::*handler)();
};

CMainFrame::CMainFrame(const WindowContext& context, QWidget* parent)
    : QMainWindow(parent), context_(context) {
    loadWindowResources();
    setObjectName(QStringLiteral("CMainFrame"));
    setWindowTitle(fromText(context_.job.appTitle));
    if (QFile::exists(QStringLiteral(":/icons/quillet.svg"))) {
        setWindowIcon(QIcon(QStringLiteral(":/icons/quillet.svg")));
    }

    CreateClientArea();
    createActions();
    m_bToolbarsHidden = 1;
    context_.job.unlistedRecords = 0;
    createToolBars();
    createStatusBar();
    createMenus();
    // The bars have been created hidden and the flag says so, so this one flip shows both and
    // checks the menu item through the same routine the user's click takes.
    ToggleToolbars();
    setAcceptDrops(true);
    // Replaces the path text and the format that createToolBars put in, so it must follow it.
    LoadWindowSettings();
    loadCleanup();
    // The Save routine brings every control into the stored Save state.
    m_bNotSaving = context_.job.saveToFile != 0 ? 1 : 0;
    // ToggleSave flips the state, so the flag was set to the opposite of what is wanted: with
    // saveToFile 1 the flag starts at 1, the routine takes its switch-on branch, and the flag ends
    // at 0.
    ToggleSave();

    // Installed on the application, the filter is called for the events of every object. It uses
    // the list, the stop button, the bars and the lock indicators without null checks, so all of
    // them have to exist first.
    qApp->installEventFilter(this);
    created_ = true;
}

CMainFrame::~CMainFrame() {
    // Taken off before the base class destroys the child widgets; their last events would
    // otherwise reach a filter whose own members are already gone.
    qApp->removeEventFilter(this);
}

bool CMainFrame::CreateClientArea() {
    m_wndSplitter = new CLockSplitterWnd(this);
    setControlId(*m_wndSplitter, ids::kSplitter);
    m_nLeftPaneWidth = 140;
    thumbnailList_ = new CLListView(context_, *this);
    connect(thumbnailList_, &CLListView::batchOver, this, [this] {
        if (closeAfterBatch_) {
            // The close is queued, not made at once, so that the list's code which emitted the
            // signal has returned before the window starts to take its panes apart.
            QTimer::singleShot(0, this, &QWidget::close);
        }
    });
    imageViewer_ = new CRScrollView(context_, *this);
    followZoom(*imageViewer_);
    // The order of these two calls fixes the indexes used everywhere else: pane 0 is the list and
    // pane 1 the viewer, in widget(), sizes() and setSizes().
    m_wndSplitter->addWidget(thumbnailList_);
    m_wndSplitter->addWidget(imageViewer_);
    // Stretch 0 against 1 gives extra width to the viewer when the window grows. The list must be
    // collapsible because ToggleSave sets its width to 0; the viewer is not, so it cannot be
    // dragged away.
    m_wndSplitter->setStretchFactor(0, 0);
    m_wndSplitter->setStretchFactor(1, 1);
    m_wndSplitter->setCollapsible(0, true);
    m_wndSplitter->setCollapsible(1, false);
    m_wndSplitter->setSizes({m_nLeftPaneWidth, 1000});
    setCentralWidget(m_wndSplitter);
    return true;
}

void CMainFrame::createActions() {
    static const std::vector<Command> commands = {
        {{ids::kMenuSave, ids::kSaveToggle},
         TextId::IDC_015,
         ":/icons/save.svg",
         nullptr,
         true,
         &CMainFrame::ToggleSave},
        {{ids::kMenuSetup, ids::kSetupButton},
         TextId::IDC_006,
         ":/icons/setup.svg",
         "Setup",
         false,
         &CMainFrame::onSetup},
        {{ids::kMenuScan, ids::kScanButton},
         TextId::IDC_007,
         ":/icons/scan.svg",
         "Scan",
         false,
         &CMainFrame::onScan},
        {{ids::kStopButton}, std::nullopt, ":/icons/stop.svg", "Stop", false, &CMainFrame::onStop},
        {{ids::kAppExit}, TextId::IDC_008, nullptr, nullptr, false, nullptr},
        {{ids::kViewToolbar}, TextId::IDC_009, nullptr, nullptr, true, &CMainFrame::ToggleToolbars},
        {{ids::kViewStatusBar}, TextId::IDC_010, nullptr, nullptr, true, nullptr},
        {{ids::kMenuFitPage, ids::kFitPageToggle},
         TextId::IDC_019,
         ":/icons/fitpage.svg",
         nullptr,
         true,
         &CMainFrame::SetFitPage},
        {{ids::kMenuActualSize, ids::kActualSizeToggle},
         TextId::IDC_020,
         ":/icons/actualsize.svg",
         nullptr,
         true,
         &CMainFrame::SetActualSize},
        {{ids::kMenuThumbnail},
         TextId::IDC_029,
         nullptr,
         nullptr,
         true,
         &CMainFrame::ToggleThumbnail},
        {{ids::kMenuSkipBlank}, std::nullopt, nullptr, nullptr, true, &CMainFrame::ToggleSkipBlank},
        {{ids::kMenuMarkBlank}, std::nullopt, nullptr, nullptr, true, &CMainFrame::ToggleMarkBlank},
        {{ids::kMenuDeskew}, std::nullopt, nullptr, nullptr, true, &CMainFrame::ToggleDeskew},
        {{ids::kMenuAutoRotate},
         std::nullopt,
         nullptr,
         nullptr,
         true,
         &CMainFrame::ToggleAutoRotate},
        {{ids::kHomePage}, TextId::IDC_018, nullptr, nullptr, false, &CMainFrame::onHomePage},
        {{ids::kAppAbout}, std::nullopt, nullptr, nullptr, false, &CMainFrame::onAbout},
    };
    for (const Command& command : commands) {
        auto* act = new QAction(this);
        act->setProperty(kControlIdProperty, command.ids.front());
        if (command.caption) {
            act->setText(fromText(context_.texts.text(*command.caption)));
        }
        if (command.icon != nullptr) {
            act->setIcon(toolBarIcon(QString::fromLatin1(command.icon)));
        }
        act->setIconText(command.buttonText != nullptr ? QString::fromLatin1(command.buttonText)
                                                       : QString());
        act->setCheckable(command.checkable);
        // tooltipText knows the ids of the buttons, not those of the menu items, so it is asked
        // with the last id of the row.
        if (command.ids.size() > 1) {
            act->setToolTip(tooltipText(command.ids.back()));
        }
        // The connection is to triggered, not toggled: setChecked from code emits only toggled, so
        // the handlers can correct their own check mark without being called again. Before a click
        // on a checkable item reaches its handler Qt has already flipped the mark, and the handler
        // then sets it from the state it keeps.
        if (command.handler != nullptr) {
            connect(act, &QAction::triggered, this, command.handler);
        }
        for (const int id : command.ids) {
            actions_[id] = act;
        }
    }
    actions_[ids::kAppAbout]->setText(fromText(context_.texts.text(TextId::IDC_011)) +
                                      QStringLiteral(" Velmora Quillet"));
    actions_[ids::kStopButton]->setText(QStringLiteral("Stop"));
    actions_[ids::kStopButton]->setToolTip(
        QStringLiteral("Stop the batch after the page in transfer (Esc)"));
    // Stop acts only on a batch that runs.
    actions_[ids::kStopButton]->setEnabled(false);
    connect(thumbnailList_, &CLListView::batchRunningChanged, actions_[ids::kStopButton],
            &QAction::setEnabled);
    actions_[ids::kMenuSkipBlank]->setText(QStringLiteral("Leave Out &Blank Pages"));
    actions_[ids::kMenuMarkBlank]->setText(QStringLiteral("Keep and &Mark Blank Pages"));
    actions_[ids::kMenuDeskew]->setText(QStringLiteral("&Straighten Pages"));
    actions_[ids::kMenuAutoRotate]->setText(QStringLiteral("Turn Pages &Upright"));
    connect(action(ids::kAppExit), &QAction::triggered, this, &QWidget::close);
    // Takes the checked state that triggered carries, so the bar follows the menu mark and needs
    // no flag of its own.
    connect(action(ids::kViewStatusBar), &QAction::triggered, this,
            [this](bool shown) { statusBar()->setVisible(shown); });

    // Rotation has no menu item or button; its chords, Ctrl+L and Ctrl+R, are free in both key
    // tables, and like the accelerators they are shortcuts of the window and consumed.
    for (const auto& [id, left, chord] :
         {std::tuple{ids::kRotateLeft, true, QKeySequence(Qt::CTRL | Qt::Key_L)},
          {ids::kRotateRight, false, QKeySequence(Qt::CTRL | Qt::Key_R)}}) {
        auto* act = new QAction(this);
        act->setProperty(kControlIdProperty, id);
        act->setShortcut(chord);
        act->setShortcutContext(Qt::WindowShortcut);
        // The init capture copies the structured binding's value into the lambda, which outlives
        // this loop.
        connect(act, &QAction::triggered, this, [this, left = left] { rotate(left); });
        // A shortcut works only once its action belongs to a widget; these actions are in no menu
        // or bar, so the window itself takes them.
        addAction(act);
        actions_[id] = act;
    }

    // The page edits: the thumbnail list's context menu, and keys that act while the list has
    // the focus. Undo is the accelerator table's command (Ctrl+Z, Alt+Backspace), redo
    // Ctrl+Shift+Z; both act anywhere in the window.
    struct PageCommandRow {
        int id;
        const char* caption;
        QKeySequence chord;
        PageCommand command;
    };
    // The row order is the order of the context menu, and the loop puts a separator before
    // Interleave and before Undo. Undo shows "Ctrl+Z" as mere text after the tab and has no chord
    // of its own: a second action with that chord would make it ambiguous, and Qt would then
    // trigger neither.
    const PageCommandRow pageCommands[] = {
        {ids::kPageDelete, "&Delete Page", QKeySequence(Qt::Key_Delete), PageCommand::Delete},
        {ids::kPageTurnLeft, "Turn Page &Left", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L),
         PageCommand::TurnLeft},
        {ids::kPageTurnRight, "Turn Page &Right", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R),
         PageCommand::TurnRight},
        {ids::kPageMoveUp, "Move Page &Up", QKeySequence(Qt::ALT | Qt::Key_Up),
         PageCommand::MoveUp},
        {ids::kPageMoveDown, "Move Page Do&wn", QKeySequence(Qt::ALT | Qt::Key_Down),
         PageCommand::MoveDown},
        {ids::kPageInterleave, "&Interleave Pages", QKeySequence(), PageCommand::Interleave},
        {ids::kPageInterleaveReversed, "Interleave Pages, &Backs Reversed", QKeySequence(),
         PageCommand::InterleaveReversed},
        {ids::kPageReverse, "Re&verse Pages", QKeySequence(), PageCommand::Reverse},
        {ids::kPageUndo, "U&ndo\tCtrl+Z", QKeySequence(), PageCommand::Undo},
        {ids::kEditRedo, "R&edo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z),
         PageCommand::Redo},
    };
    // With this policy Qt builds the context menu from the actions added to the list, so one
    // addAction both makes the menu entry and ties the shortcut to the list.
    thumbnailList_->setContextMenuPolicy(Qt::ActionsContextMenu);
    for (const PageCommandRow& row : pageCommands) {
        if (row.id == ids::kPageInterleave || row.id == ids::kPageUndo) {
            auto* separator = new QAction(this);
            separator->setSeparator(true);
            thumbnailList_->addAction(separator);
        }
        auto* act = new QAction(QString::fromLatin1(row.caption), this);
        act->setProperty(kControlIdProperty, row.id);
        act->setShortcut(row.chord);
        // Limiting the keys to the focused list leaves Delete and Alt+Up to other widgets, so
        // Delete in the path field still removes a character. Redo is the exception and answers in
        // the whole window, like undo.
        act->setShortcutContext(row.id == ids::kEditRedo ? Qt::WindowShortcut
                                                         : Qt::WidgetWithChildrenShortcut);
        connect(act, &QAction::triggered, this,
                [this, command = row.command] { thumbnailList_->runPageCommand(command); });
        thumbnailList_->addAction(act);
        actions_[row.id] = act;
    }

    // Zoom steps: Ctrl+Plus (also Ctrl+= and the keypad's plus, as Plus needs Shift on most
    // keyboards) and Ctrl+Minus; no key table of the window uses them.
    for (const auto& [in, chords] :
         {std::pair{true, QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_Plus),
                                              QKeySequence(Qt::CTRL | Qt::Key_Equal)}},
          {false, QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_Minus)}}}) {
        auto* act = new QAction(this);
        act->setShortcuts(chords);
        act->setShortcutContext(Qt::WindowShortcut);
        connect(act, &QAction::triggered, this, [this, in = in] {
            // The right pane may hold the PDF view instead, and then there is no image viewer to
            // zoom.
            if (imageViewer_ != nullptr) {
                in ? imageViewer_->ZoomIn() : imageViewer_->ZoomOut();
            }
        });
        addAction(act);
    }

    zoomGroup_ = new QActionGroup(this);
    // In an exclusive group checking one action unchecks the other, so SetFitPage and
    // SetActualSize each set only their own mark.
    zoomGroup_->setExclusive(true);
    zoomGroup_->addAction(action(ids::kMenuFitPage));
    zoomGroup_->addAction(action(ids::kMenuActualSize));

    // The accelerator table: shortcuts of the window, consumed when they match.
    for (const Accelerator& accelerator : accelerators()) {
        auto* act = new QAction(this);
        // These actions are not put into actions_: one command can have two chords, as undo has,
        // and the map holds one action per id.
        act->setProperty(kControlIdProperty, accelerator.command);
        act->setShortcut(accelerator.chord);
        act->setShortcutContext(Qt::WindowShortcut);
        // Next pane, previous pane and undo get a handler. The other chords, such as Ctrl+N and
        // Ctrl+C, still have an action, so the window takes the key and nothing further happens.
        if (accelerator.command == ids::kNextPane) {
            connect(act, &QAction::triggered, this, [this] { moveToPane(1); });
        } else if (accelerator.command == ids::kPreviousPane) {
            connect(act, &QAction::triggered, this, [this] { moveToPane(-1); });
        } else if (accelerator.command == ids::kEditUndo) {
            connect(act, &QAction::triggered, this,
                    [this] { thumbnailList_->runPageCommand(PageCommand::Undo); });
        }
        addAction(act);
    }
}

void CMainFrame::createToolBars() {
    const QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);

    m_wndCommandBar = new QToolBar(this);
    m_wndCommandBar->setObjectName(QStringLiteral("commandBar"));
    setControlId(*m_wndCommandBar, ids::kToolBar);
    m_wndOptionsBar = new QToolBar(this);
    m_wndOptionsBar->setObjectName(QStringLiteral("optionsBar"));
    setControlId(*m_wndOptionsBar, ids::kToolBar);

    // The options bar's slotRow at their places: Save, the caption, the format list over the
    // blank slotRow 2 to 5, the path field over the inert slotRow, a separator, Fit page and
    // Actual size.
    auto* slotRow = new QWidget(m_wndOptionsBar);
    slotRow->setObjectName(QStringLiteral("optionsSlots"));
    // Twelve slots of 39 pixels plus 8 put Fit page at x 476 and Actual size at 515, for a total
    // width of 554. The separator stands in the 8 pixel gap, from 470 to 474. A change of the slot
    // width moves all of these, but not the format list and the path field, whose places are fixed
    // numbers.
    const int fitX = kSlotWidth * 12 + 8;
    slotRow->setFixedSize(fitX + 2 * kSlotWidth, kSlotHeight);
    const auto slotButton = [&](int id, int x) {
        auto* button = new QToolButton(slotRow);
        // The default action gives the button its icon, tool tip, checked and enabled state and
        // keeps them in step, so later code changes the action and never the button.
        button->setDefaultAction(action(id));
        setControlId(*button, id);
        button->setAutoRaise(true);
        button->setIconSize(QSize(kIconSize, kIconSize));
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->setGeometry(x, 0, kSlotWidth, kSlotHeight);
        return button;
    };
    slotButton(ids::kSaveToggle, 0);

    QString caption = fromText(context_.texts.text(TextId::IDC_014));
    {
        std::string text = context_.texts.text(TextId::IDC_014);
        // Up to 19 chars stay whole; a longer caption keeps its first 16 and gets "...", 19 again.
        // A caption of 25 loses its last 9.
        if (text.size() > 19) {
            text = text.substr(0, 16) + "...";
        }
        caption = fromText(text);
    }
    m_wndFormatLabel = new CTransparentStatic(caption, slotRow);
    setControlId(*m_wndFormatLabel, ids::kFormatLabel);
    // From (45, 6) to just before the format list at x 140: the whole caption fits.
    m_wndFormatLabel->setGeometry(QRect(QPoint(45, 6), QPoint(136 - 1, 31 - 1)));
    m_wndFormatLabel->setToolTip(tooltipText(ids::kFormatLabel));

    m_wndFormatList = new QComboBox(slotRow);
    setControlId(*m_wndFormatList, ids::kFormatList);
    m_wndFormatList->setEditable(false);
    // The position in this list has a meaning: Ctrl+1 to Ctrl+7 select by it, and the window
    // settings store it as the format. Another order would give saved settings another format.
    for (const char* item : {"BMP", "JPEG", "GIF", "PDF", "MPDF", "TIFF", "MTIFF"}) {
        m_wndFormatList->addItem(QString::fromLatin1(item));
    }
    m_wndFormatList->setMaxVisibleItems(7);
    m_wndFormatList->setFont(font);
    m_wndFormatList->setGeometry(140, 0 + 8, 210 - 140, m_wndFormatList->sizeHint().height());
    // JPEG stands until LoadWindowSettings sets the stored format.
    m_wndFormatList->setCurrentIndex(1);

    m_wndPathEdit = new PathEdit(slotRow);
    setControlId(*m_wndPathEdit, ids::kPathEdit);
    m_wndPathEdit->setFont(font);
    m_wndPathEdit->setGeometry(218, 0 + 9, 458 - 218, 22);
    // Shows folder and prefix as one text, the FOLDER/PREFIX form in which the field is read back
    // later.
    m_wndPathEdit->setText(fromText(context_.job.outputFolder + "/" + context_.job.filePrefix));

    auto* separator = new QFrame(slotRow);
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Sunken);
    separator->setGeometry(kSlotWidth * 12 + 2, 4, 4, kSlotHeight - 8);
    slotButton(ids::kFitPageToggle, fitX);
    slotButton(ids::kActualSizeToggle, fitX + kSlotWidth);
    action(ids::kMenuFitPage)->setChecked(true);
    m_wndOptionsBar->addWidget(slotRow);

    for (const int id : {ids::kSetupButton, ids::kScanButton, ids::kStopButton}) {
        auto* button = new QToolButton(m_wndCommandBar);
        button->setDefaultAction(action(id));
        setControlId(*button, id);
        button->setAutoRaise(true);
        button->setIconSize(QSize(kIconSize, kIconSize));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setFixedSize(kCommandButtonWidth, kCommandButtonHeight);
        m_wndCommandBar->addWidget(button);
        if (id == ids::kStopButton) {
            // Kept because both input locks let events through to this one button.
            stopButton_ = button;
        }
    }

    // The list keeps a reference to the environment and reads the folder through it at each
    // opening, so the environment has to outlive the window's bars.
    m_wndProfileList = new ProfileList(context_.environment, m_wndCommandBar);
    m_wndProfileList->setObjectName(QStringLiteral("profileList"));
    m_wndProfileList->setFont(font);
    m_wndProfileList->setFixedWidth(kProfileListWidth);
    m_wndProfileList->setToolTip(QStringLiteral("Scan profile"));
    m_wndProfileList->setPlaceholderText(QStringLiteral("Profile"));
    // textActivated comes only from the user's choice, and also when the same row is picked again.
    // A profile can thus be applied a second time, and no refill of the list applies one.
    connect(m_wndProfileList, &QComboBox::textActivated, this, &CMainFrame::chooseProfile);
    m_wndCommandBar->addWidget(m_wndProfileList);

    for (QToolBar* bar : {m_wndCommandBar, m_wndOptionsBar}) {
        bar->setMovable(true);
        bar->setFloatable(false);
        bar->setIconSize(QSize(kIconSize, kIconSize));
        bar->setAllowedAreas(Qt::TopToolBarArea);
        addToolBar(Qt::TopToolBarArea, bar);
        bar->hide();
    }
    // Three buttons of 75, the profile list of 120 and 10 spare make 355 pixels.
    m_wndCommandBar->setMinimumSize(3 * kCommandButtonWidth + kProfileListWidth + 10, 40);
    m_wndOptionsBar->setMinimumSize(560, 40);
}

void CMainFrame::createStatusBar() {
    QStatusBar* bar = statusBar();
    setControlId(*bar, ids::kStatusBar);
    messagePane_ = new QLabel(QStringLiteral("Ready"), bar);
    messagePane_->setObjectName(QStringLiteral("messagePane"));
    // The message pane takes the room the other panes leave and cuts a longer text off.
    messagePane_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bar->addWidget(messagePane_, 1);
    batchPane_ = new BatchPane(bar);
    batchPane_->setObjectName(QStringLiteral("batchPane"));
    batchPane_->hide();
    // Permanent widgets sit at the right end and are not covered by temporary messages of the
    // status bar.
    bar->addPermanentWidget(batchPane_);
    const auto indicator = [bar](int id, const char* name) {
        auto* label = new QLabel(bar);
        label->setObjectName(QString::fromLatin1(name));
        setControlId(*label, id);
        label->setAlignment(Qt::AlignCenter);
        // The width comes from the longest text, "SCRL", in all three panes. An indicator is
        // switched off by emptying its text, and without this minimum the bar would shift at each
        // press of a lock key.
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 8);
        bar->addPermanentWidget(label);
        return label;
    };
    capsIndicator_ = indicator(ids::kIndicatorCaps, "CAP");
    numIndicator_ = indicator(ids::kIndicatorNum, "NUM");
    scrollIndicator_ = indicator(ids::kIndicatorScroll, "SCRL");
    updateLockIndicators();
}

void CMainFrame::createMenus() {
    const LanguageTable& texts = context_.texts;
    fileMenu_ = menuBar()->addMenu(fromText(texts.text(TextId::IDC_003)));
    fileMenu_->addAction(action(ids::kMenuSave));
    fileMenu_->addSeparator();
    fileMenu_->addAction(action(ids::kMenuSetup));
    fileMenu_->addAction(action(ids::kMenuScan));
    fileMenu_->addSeparator();
    fileMenu_->addAction(action(ids::kAppExit));

    viewMenu_ = menuBar()->addMenu(fromText(texts.text(TextId::IDC_004)));
    viewMenu_->addAction(action(ids::kViewToolbar));
    viewMenu_->addAction(action(ids::kViewStatusBar));
    viewMenu_->addSeparator();
    viewMenu_->addAction(action(ids::kMenuFitPage));
    viewMenu_->addAction(action(ids::kMenuActualSize));
    viewMenu_->addSeparator();
    viewMenu_->addAction(action(ids::kMenuThumbnail));
    viewMenu_->addSeparator();
    viewMenu_->addAction(action(ids::kMenuSkipBlank));
    viewMenu_->addAction(action(ids::kMenuMarkBlank));
    viewMenu_->addAction(action(ids::kMenuDeskew));
    viewMenu_->addAction(action(ids::kMenuAutoRotate));
    // Adds its submenus to this same View menu; chooseProfile hands the menu over again when the
    // stored choices have changed, so that the marks can follow.
    addPdfTextMenus(*viewMenu_, context_.settings);
    action(ids::kViewStatusBar)->setChecked(true);
    action(ids::kMenuFitPage)->setChecked(true);
    action(ids::kMenuThumbnail)->setChecked(true);
    context_.job.thumbnailView = 1;

    // Any value but 0 leaves the Help menu out. Its two actions exist all the same, but nothing in
    // the menus leads to them.
    if (context_.job.oemEdition == 0) {
        helpMenu_ = menuBar()->addMenu(fromText(texts.text(TextId::IDC_005)));
        helpMenu_->addAction(action(ids::kHomePage));
        helpMenu_->addAction(action(ids::kAppAbout));
    }
}

QAction* CMainFrame::action(int id) const {
    // An id that createActions did not enter gives null. Most callers use the result unchecked, so
    // a new id has to be entered there before a bar or menu asks for it.
    const auto found = actions_.find(id);
    return found == actions_.end() ? nullptr : found->second;
}

QString CMainFrame::tooltipText(int id) const {
    std::optional<TextId> source;
    switch (id) {
    case ids::kSaveToggle:
        source = TextId::IDC_015;
        break;
    case ids::kFormatLabel:
        source = TextId::IDC_014;
        break;
    case ids::kSetupButton:
        source = TextId::IDC_006;
        break;
    case ids::kScanButton:
        source = TextId::IDC_007;
        break;
    case ids::kFitPageToggle:
        source = TextId::IDC_019;
        break;
    case ids::kActualSizeToggle:
        source = TextId::IDC_020;
        break;
    // Any other id has no text in the language table and gives an empty tool tip.
    default:
        break;
    }
    if (!source) {
        return {};
    }
    return fromText(context_.texts.text(*source)).left(kTooltipLength);
}

QString CMainFrame::formatInformation() {
    return QStringLiteral("BMP:\tGDI+\t\t\r\n"
                          "JPEG:\tGDI+\t\t\r\n"
                          "GIF:\tGDI+\t\t\r\n"
                          "PDF:\tVelmora DLL\t\t\r\n"
                          "MPDF :\tVelmora DLL\t\t\r\n"
                          "TIFF:\tGDI+\t\t\r\n"
                          "MTIFF:\tGDI+\t\t\r\n");
}

QString CMainFrame::statusText() const {
    return messagePane_->text();
}

QString CMainFrame::batchReport() const {
    // isVisibleTo asks whether the pane is shown within the bar. Plain isVisible would also be
    // false while the status bar or the whole window is hidden, and the report would seem to be
    // gone.
    return batchPane_->isVisibleTo(statusBar()) ? batchPane_->text() : QString();
}

QString CMainFrame::batchReportDetails() const {
    return batchPane_->toolTip();
}

void CMainFrame::OnInitialUpdate() {
    thumbnailList_->OnInitialUpdate();
}

// At most one of imageViewer_ and pdfViewer_ is set, and it is the widget in pane 1. Asking for
// the kind already shown only gives that pane the focus. Other methods tell which kind is up by
// testing these pointers for null.
void CMainFrame::ShowRightPane(int kind) {
    QWidget* current = m_wndSplitter->widget(1);
    if (current != nullptr) {
        current->setFocus();
    }
    if (kind == kImageViewer && imageViewer_ == nullptr) {
        auto* viewer = new CRScrollView(context_, *this);
        followZoom(*viewer);
        if (current != nullptr) {
            viewer->resize(current->size());
        }
        // Cleared before the swap, because replaceRightPane deletes the old widget and code run by
        // that deletion must not find the pointer still set.
        pdfViewer_ = nullptr;
        replaceRightPane(viewer);
        imageViewer_ = viewer;
        viewer->setFocus();
    } else if (kind == kPdfView && pdfViewer_ == nullptr) {
        auto* viewer = new CRHtmlView();
        if (current != nullptr) {
            viewer->resize(current->size());
        }
        // The same order as above: the pointer to the old viewer goes before the viewer does.
        imageViewer_ = nullptr;
        replaceRightPane(viewer);
        pdfViewer_ = viewer;
        viewer->setFocus();
    }
}

void CMainFrame::replaceRightPane(QWidget* pane) {
    // The splitter shares its width out anew when a pane is replaced; the left pane keeps the
    // width it had.
    const QList<int> sizes = m_wndSplitter->sizes();
    // The splitter takes ownership of the new pane and hands the old one back without a parent, so
    // nobody else would delete it.
    delete m_wndSplitter->replaceWidget(1, pane);
    m_wndSplitter->setSizes(sizes);
}

bool CMainFrame::ApplyWindowSettings() {
    WindowSettings window{m_bNotSaving != 0, m_wndFormatList->currentText().toStdString(),
                          m_wndPathEdit->text().toStdString()};
    // The text is copied first because the call works on `window` itself. Comparing afterwards
    // tells whether the path was changed, and the field is rewritten only then, which spares the
    // user's caret.
    const std::string shown = window.pathText;
    applyWindowSettings(window, context_.job, context_.environment.home);
    if (window.pathText != shown) {
        setPathText(window.pathText);
    }
    if (imageViewer_ != nullptr) {
        imageViewer_->ClearView();
    }
    return true;
}

QString CMainFrame::ProbeOutputFolder() {
    WindowSettings window{m_bNotSaving != 0, m_wndFormatList->currentText().toStdString(),
                          m_wndPathEdit->text().toStdString()};
    const std::string shown = window.pathText;
    // The job's folder may be another one after the probe, and the note below needs both: the
    // folder that was chosen and the one now in use.
    const std::string chosen = context_.job.outputFolder;
    std::string whyNot;
    const bool writable =
        probeOutputFolder(window, context_.job, context_.environment.home, &whyNot);
    if (window.pathText != shown) {
        setPathText(window.pathText);
    }
    // An empty result means that the folder can be written to. Otherwise the same note is shown in
    // the status bar and returned to the caller.
    if (writable) {
        return {};
    }
    const QString note = fromText(folderFallbackText(chosen, whyNot, context_.job.outputFolder));
    SetStatusText(note);
    return note;
}

void CMainFrame::setPathText(const std::string& text) {
    m_wndPathEdit->setText(fromText(text));
    // repaint draws at once instead of waiting for the event loop, so the new text is seen even
    // when long work follows directly.
    m_wndPathEdit->repaint();
}

void CMainFrame::SetStatusText(const QString& text) {
    messagePane_->setText(text);
    messagePane_->repaint();
}

void CMainFrame::SetBatchReport(const QString& line, const QString& details) {
    batchPane_->setText(line);
    batchPane_->setToolTip(details);
    // An empty line hides the pane, and batchReport then answers with an empty text.
    batchPane_->setVisible(!line.isEmpty());
    batchPane_->repaint();
}

void CMainFrame::SetFitPage() {
    action(ids::kMenuFitPage)->setChecked(true);
    context_.job.viewActualSize = 0;
    if (imageViewer_ != nullptr) {
        imageViewer_->UpdateLayout();
    }
}

void CMainFrame::SetActualSize() {
    action(ids::kMenuActualSize)->setChecked(true);
    context_.job.viewActualSize = 1;
    // Actual size also sets the zoom back to 100 %; SetFitPage leaves the stored percentage as it
    // is.
    context_.job.viewZoomPercent = 100;
    if (imageViewer_ != nullptr) {
        imageViewer_->UpdateLayout();
    }
}

void CMainFrame::followZoom(CRScrollView& viewer) {
    // A zoom step other than 100 % is neither fit page nor actual size: no toggle is pressed.
    connect(&viewer, &CRScrollView::zoomChanged, this, [this](int percent) {
        // The group normally stands for exactly one checked action, so the rule is loosened while
        // both marks are set and then put back. At 150 % both end up off; at 100 % Actual size is
        // on. Each viewer needs this connection anew, so ShowRightPane makes it for every one it
        // creates.
        zoomGroup_->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
        action(ids::kMenuFitPage)->setChecked(false);
        action(ids::kMenuActualSize)->setChecked(percent == 100);
        zoomGroup_->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    });
}

// m_bNotSaving holds the state before the flip, so the first branch switches saving on. On means
// path field and format list enabled, left pane open and divider free; off is the reverse. The
// constructor depends on all of it being set here, whatever was there before.
void CMainFrame::ToggleSave() {
    QList<int> sizes = m_wndSplitter->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    if (m_bNotSaving != 0) {
        m_wndPathEdit->setEnabled(true);
        m_wndFormatList->setEnabled(true);
        // With 1000 pixels in all and 140 remembered, the panes become 140 and 860. The lower
        // limits keep the left width from being negative and give the viewer a share even when the
        // splitter has no width yet.
        const int left = std::max(m_nLeftPaneWidth, 0);
        m_wndSplitter->setSizes({left, std::max(total - left, 1)});
        m_wndSplitter->SetTrackingAllowed(true);
        action(ids::kMenuSave)->setChecked(true);
        m_bNotSaving = 0;
    } else {
        m_wndPathEdit->setEnabled(false);
        m_wndFormatList->setEnabled(false);
        // Before the window is first laid out the splitter knows no width yet.
        if (m_wndSplitter->isVisible()) {
            // Remembers the width the user dragged to, for the next switch-on. When saving is off
            // from the start, the 140 from CreateClientArea stays in place.
            m_nLeftPaneWidth = sizes.value(0);
        }
        m_wndSplitter->setSizes({0, std::max(total, 1)});
        m_wndSplitter->SetTrackingAllowed(false);
        action(ids::kMenuSave)->setChecked(false);
        m_bNotSaving = 1;
    }
}

void CMainFrame::ToggleThumbnail() {
    if (context_.job.thumbnailView == 0) {
        action(ids::kMenuThumbnail)->setChecked(true);
        context_.job.thumbnailView = 1;
    } else {
        action(ids::kMenuThumbnail)->setChecked(false);
        context_.job.thumbnailView = 0;
    }
}

void CMainFrame::ToggleSkipBlank() {
    flipBlankPages(cleanup_.skipBlank, SettingsFile::kSkipBlank, cleanup_.markBlank,
                   SettingsFile::kMarkBlank);
}

void CMainFrame::ToggleMarkBlank() {
    flipBlankPages(cleanup_.markBlank, SettingsFile::kMarkBlank, cleanup_.skipBlank,
                   SettingsFile::kSkipBlank);
}

// Skip and mark exclude each other, and the two callers pass the same pair in opposite order. With
// mark on, switching skip on stores skip as 1 and then mark as 0. Switching one off leaves the
// other alone, so both may be off.
void CMainFrame::flipBlankPages(bool& flipped, std::string_view key, bool& other,
                                std::string_view otherKey) {
    flipped = !flipped;
    context_.settings.writeInt(SettingsFile::kUI, key, flipped);
    if (flipped && other) {
        other = false;
        context_.settings.writeInt(SettingsFile::kUI, otherKey, 0);
    }
    applyCleanup();
}

void CMainFrame::ToggleDeskew() {
    cleanup_.deskew = !cleanup_.deskew;
    context_.settings.writeInt(SettingsFile::kUI, SettingsFile::kDeskew, cleanup_.deskew);
    applyCleanup();
}

void CMainFrame::ToggleAutoRotate() {
    cleanup_.autoRotate = !cleanup_.autoRotate;
    context_.settings.writeInt(SettingsFile::kUI, SettingsFile::kAutoRotate, cleanup_.autoRotate);
    applyCleanup();
}

void CMainFrame::loadCleanup() {
    const SettingsFile& settings = context_.settings;
    // Only the value 1 means on; any other number in the settings counts as off.
    cleanup_.skipBlank = settings.readInt(SettingsFile::kUI, SettingsFile::kSkipBlank) == 1;
    cleanup_.deskew = settings.readInt(SettingsFile::kUI, SettingsFile::kDeskew) == 1;
    cleanup_.autoRotate = settings.readInt(SettingsFile::kUI, SettingsFile::kAutoRotate) == 1;
    cleanup_.markBlank = settings.readInt(SettingsFile::kUI, SettingsFile::kMarkBlank) == 1;
    applyCleanup();
}

void CMainFrame::chooseProfile(const QString& name) {
    const ProfileReading reading = readProfile(context_.environment, name.toStdString());
    // A profile that cannot be read changes nothing; the reason goes to the status bar.
    if (!reading.profile) {
        SetStatusText(fromText(reading.error));
        return;
    }
    const ScanProfile& profile = *reading.profile;
    if (profile.format) {
        const int index =
            m_wndFormatList->findText(fromText(*profile.format), Qt::MatchFixedString);
        // MatchFixedString ignores letter case, so "pdf" finds "PDF". A format that is not in the
        // list leaves the present one chosen.
        if (index >= 0) {
            m_wndFormatList->setCurrentIndex(index);
        }
    }
    if (profile.output) {
        setPathText(*profile.output);
    }
    // The switches are stored as the View menu stores them.
    cleanup_ = profile.cleanupOver(cleanup_);
    // Mark is not written here because a profile has no key for it. If the profile turns skip on
    // while mark is on, applyCleanup clears mark and stores that.
    context_.settings.writeInt(SettingsFile::kUI, SettingsFile::kSkipBlank, cleanup_.skipBlank);
    context_.settings.writeInt(SettingsFile::kUI, SettingsFile::kDeskew, cleanup_.deskew);
    context_.settings.writeInt(SettingsFile::kUI, SettingsFile::kAutoRotate, cleanup_.autoRotate);
    applyCleanup();
    // The text layer and PDF/A are stored as the View menu's submenus store them.
    if (profile.ocrLanguages || profile.archive) {
        // The stored options are read first and the profile laid over them, so a profile that
        // names only the languages keeps the archival level, and the other way round.
        writeOcrOptions(context_.settings, profile.ocrOver(readOcrOptions(context_.settings)));
        showPdfTextChoices(*viewMenu_, context_.settings);
    }
    // The driver last: the batch tool refuses a profile whose driver is not installed, the
    // window says so and keeps its own source.
    QString told = QStringLiteral("Profile ") + name;
    if (profile.driver) {
        const std::vector<std::string> installed = thumbnailList_->installedDrivers();
        const std::string driver = installedDriverNamed(*profile.driver, installed);
        // Three outcomes: not installed, installed but refused when opened, or in use. In the
        // first two the format, path, switches and text layer of the profile have already been
        // taken over and stay so; only the message tells of the driver.
        if (driver.empty()) {
            told = fromText(missingDriver(profile, installed));
        } else if (!thumbnailList_->useDriver(driver)) {
            told = fromText("the profile \"" + profile.name + "\" names the driver " + driver +
                            ", which cannot be opened");
        }
    }
    SetStatusText(told);
}

// The menu's check marks and the scan job follow `cleanup_`. With both blank-page switches on
// (settings written by hand, a profile that leaves blank pages out) leaving out wins, and the
// settings say so as the menu does.
void CMainFrame::applyCleanup() {
    if (cleanup_.markBlank && cleanup_.skipBlank) {
        cleanup_.markBlank = false;
        context_.settings.writeInt(SettingsFile::kUI, SettingsFile::kMarkBlank, 0);
    }
    action(ids::kMenuSkipBlank)->setChecked(cleanup_.skipBlank);
    action(ids::kMenuMarkBlank)->setChecked(cleanup_.markBlank);
    action(ids::kMenuDeskew)->setChecked(cleanup_.deskew);
    action(ids::kMenuAutoRotate)->setChecked(cleanup_.autoRotate);
    // The list receives the settled switches, after the conflict of skip and mark has been
    // decided.
    thumbnailList_->setCleanup(cleanup_);
}

void CMainFrame::ToggleToolbars() {
    // Both bars follow one flag, so they are shown and hidden together even if their real
    // visibility had come to differ.
    const bool show = m_bToolbarsHidden != 0;
    m_wndCommandBar->setVisible(show);
    m_wndOptionsBar->setVisible(show);
    m_bToolbarsHidden = show ? 0 : 1;
    action(ids::kViewToolbar)->setChecked(show);
}

void CMainFrame::LoadWindowSettings() {
    const FrameSettings frame = readFrameSettings(context_.settings, context_.job);
    // Until a scan starts the folder holds the whole path-field text.
    context_.job.outputFolder = frame.pathText;
    m_wndFormatList->setCurrentIndex(frame.formatIndex);
    m_wndPathEdit->setText(fromText(frame.pathText));
}

void CMainFrame::SaveWindowSettings() {
    FrameSettings frame;
    // The flag is 0 or 1 and says "not saving", while the settings store "saving": 0 becomes 1 and
    // 1 becomes 0.
    frame.saveToFile = 1 - m_bNotSaving;
    frame.formatIndex = m_wndFormatList->currentIndex();
    frame.pathText = m_wndPathEdit->text().toStdString();
    writeFrameSettings(context_.settings, frame);
}

void CMainFrame::onSetup() {
    thumbnailList_->OnSetup();
}

void CMainFrame::onScan() {
    thumbnailList_->OnScan();
}

void CMainFrame::onStop() {
    thumbnailList_->OnStop();
}

void CMainFrame::onHomePage() {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(kHomePageUrl)));
}

void CMainFrame::onAbout() {
    CAboutBoxDlg about(context_.texts, context_.job.appTitle, this);
    about.exec();
}

void CMainFrame::rotate(bool left) {
    // While the PDF view is in the right pane there is no image to turn, and the chord does
    // nothing.
    if (imageViewer_ == nullptr) {
        return;
    }
    if (left) {
        imageViewer_->RotateLeft();
    } else {
        imageViewer_->RotateRight();
    }
}

void CMainFrame::showFormatInformation() {
    QMessageBox box(QMessageBox::Information, fromText(context_.job.appTitle), formatInformation(),
                    QMessageBox::Ok, this);
    box.exec();
}

void CMainFrame::moveToPane(int step) {
    // Asked for at each call, since ShowRightPane replaces the right pane and closing removes it.
    QWidget* panes[2] = {m_wndSplitter->widget(0), m_wndSplitter->widget(1)};
    int current = isWithin(QApplication::focusWidget(), panes[0]) ? 0 : 1;
    if (!isWithin(QApplication::focusWidget(), panes[0]) &&
        !isWithin(QApplication::focusWidget(), panes[1])) {
        current = step > 0 ? 1 : 0; // from outside the panes, next is the first
    }
    // The added 2 keeps the sum from going negative, where C++'s % would give -1. From pane 0 one
    // step back is (0 - 1 + 2) % 2 = 1. With the focus elsewhere F6 starts at 1 and reaches pane
    // 0, and Shift+F6 starts at 0 and reaches pane 1.
    const int next = (current + step + 2) % 2;
    if (panes[next] != nullptr) {
        panes[next]->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    }
}

void CMainFrame::updateLockIndicators() {
    // If the state of the lock keys cannot be read, all three indicators stay blank.
    const std::optional<LockKeyState> state = readLockKeyState();
    capsIndicator_->setText(state && state->capsLock ? QStringLiteral("CAP") : QString());
    numIndicator_->setText(state && state->numLock ? QStringLiteral("NUM") : QString());
    scrollIndicator_->setText(state && state->scrollLock ? QStringLiteral("SCRL") : QString());
}

// Runs once per key-down from the event filter, before the widget gets the key. It does not
// consume anything: the widget or a shortcut still receives it, which is why Ctrl+P reaches Fit
// page here although the accelerator table also takes that chord.
void CMainFrame::handleKeyChord(QObject* receiver, const QKeyEvent& key) {
    const bool ctrl = (key.modifiers() & Qt::ControlModifier) != 0;
    const int code = key.key();
    // Chords that open a dialog or run a command act after the key has taken its course.
    const auto later = [this](auto&& routine) {
        QTimer::singleShot(0, this, std::forward<decltype(routine)>(routine));
    };
    if (code == Qt::Key_Space && !ctrl) {
        const auto toPathField = [this] {
            m_wndPathEdit->setFocus(Qt::ShortcutFocusReason);
            m_wndPathEdit->setCursorPosition(static_cast<int>(m_wndPathEdit->text().size()));
        };
        // In the path field the caret goes to the end before the blank is typed there.
        if (receiver == m_wndPathEdit) {
            toPathField();
        } else {
            // Elsewhere the focus moves only after the key has been delivered, so the blank goes
            // to the widget that had the focus and is not typed into the path.
            later(toPathField);
        }
        return;
    }
    if (code == Qt::Key_T) {
        // Works with or without modifiers, but only while saving is on and the driver type is 0;
        // otherwise the key has no effect here.
        if (m_bNotSaving == 0 && context_.job.driverType == 0) {
            context_.job.twainHiddenMode = context_.job.twainHiddenMode == 0 ? 1 : 0;
            SetStatusText(context_.job.twainHiddenMode != 0
                              ? QStringLiteral("TWAIN Hidden Mode - Enable")
                              : QStringLiteral("TWAIN Hidden Mode - Disable"));
        }
        return;
    }
    if (!ctrl) {
        return;
    }
    if (code >= Qt::Key_1 && code <= Qt::Key_7) {
        // The digits map to the rows of the format list: Ctrl+1 is row 0, BMP, and Ctrl+4 is row
        // 3, PDF.
        m_wndFormatList->setCurrentIndex(code - Qt::Key_1);
        return;
    }
    switch (code) {
    case Qt::Key_A:
        // Going through trigger() takes the same way as a click on the menu item, check mark
        // included, and does nothing while the action is disabled.
        later([this] { action(ids::kMenuActualSize)->trigger(); });
        break;
    case Qt::Key_E:
        later([this] { action(ids::kMenuSetup)->trigger(); });
        break;
    case Qt::Key_F:
        later([this] { action(ids::kMenuSave)->trigger(); });
        break;
    case Qt::Key_I:
        later([this] { showFormatInformation(); });
        break;
    case Qt::Key_P:
        later([this] { action(ids::kMenuFitPage)->trigger(); });
        break;
    case Qt::Key_S:
        later([this] { action(ids::kMenuScan)->trigger(); });
        break;
    default:
        break;
    }
}

// The narrower of the two locks: during a transfer it keeps the user from the menu bar and the two
// tool bars, while the panes still take input. The Stop button is let through although it sits in
// the command bar.
bool CMainFrame::lockedAgainstInput(QObject* watched, QEvent* event) const {
    if (context_.job.transferActive == 0 || !isUserInput(event->type()) ||
        isWithin(watched, stopButton_)) {
        return false;
    }
    return isWithin(watched, menuBar()) || isWithin(watched, m_wndCommandBar) ||
           isWithin(watched, m_wndOptionsBar);
}

bool CMainFrame::heldDuringBatch(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // Shortcut is tested by itself because it is not among the events isUserInput knows, and it is
    // how Qt delivers a matched chord.
    if (!thumbnailList_->batchRunning() || (type != QEvent::Shortcut && !isUserInput(type))) {
        return false;
    }
    // The window's shortcuts wait for the batch; what reaches the native window goes on to its
    // widget, and is judged there.
    const auto* widget = qobject_cast<const QWidget*>(watched);
    // A shortcut event goes to the QAction, which is no widget, so it is recognised by its parent
    // chain leading to this window.
    if (widget == nullptr) {
        return type == QEvent::Shortcut && isWithin(watched, this);
    }
    // A dialog (the question on closing, a message of the batch) takes its own input.
    if (widget->window() != this || isWithin(watched, stopButton_)) {
        return false;
    }
    // Esc acts as Stop here because the held event never gets to any widget or shortcut. All other
    // keys, clicks and wheel turns in the window, panes included, end at the return below.
    if (type == QEvent::KeyPress && static_cast<const QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        thumbnailList_->OnStop();
    }
    return true;
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (heldDuringBatch(watched, event)) {
        // A key let go during the batch counts as released for the chords after it.
        if (type == QEvent::KeyRelease) {
            lastChordReleased_ = true;
        }
        return true;
    }
    // Both kinds are needed: a key that a shortcut consumes shows up only as its override, sent
    // before shortcuts are matched.
    if (type == QEvent::KeyPress || type == QEvent::ShortcutOverride) {
        const auto& key = *static_cast<QKeyEvent*>(event);
        // A key-down reaches the filter as its shortcut override, as its key press and again
        // for every parent it is passed on to: it counts once, until its key is released.
        const bool seen = key.key() == lastChordKey_ && !lastChordReleased_ && !key.isAutoRepeat();
        // A modal dialog of the window (About, the format information, a message) takes its
        // own keys: none of them acts on the window behind it.
        const bool inModalDialog = QApplication::activeModalWidget() != nullptr;
        // Ctrl+S in the list arrives as an override for the list and runs the chord; the press
        // that follows, and the same press passed on to the parents, find S stored and not
        // released and are skipped. isWithin leaves out the native window, which gets each key
        // before the widgets.
        if (!seen && !inModalDialog && isWithin(watched, this)) {
            lastChordKey_ = key.key();
            lastChordReleased_ = false;
            handleKeyChord(watched, key);
            updateLockIndicators();
        }
    } else if (type == QEvent::KeyRelease) {
        const auto& key = *static_cast<QKeyEvent*>(event);
        if (key.key() == lastChordKey_) {
            lastChordReleased_ = true;
        }
        // Read again on release, since a lock key may change its state only when it comes up.
        updateLockIndicators();
    } else if (type == QEvent::WindowActivate && watched == this) {
        // A key held while another window became active is let go there, and its release never
        // arrives here. Without this reset its next press would be taken for the old one.
        lastChordReleased_ = true;
        updateLockIndicators();
    }
    if (lockedAgainstInput(watched, event)) {
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    if (thumbnailList_->batchRunning()) {
        // The batch waits while the question is open; the window closes once it has ended.
        event->ignore();
        // Two flags guard the question: one against a second question while the first is open, the
        // other against asking again after Yes. In both cases the request to close is simply
        // ignored.
        if (!askingToStop_ && !closeAfterBatch_) {
            askingToStop_ = true;
            const auto answer = QMessageBox::question(
                this, fromText(context_.job.appTitle),
                QStringLiteral("A batch is being scanned. Stop it after the page in transfer "
                               "and close the window?"),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            askingToStop_ = false;
            if (answer == QMessageBox::Yes) {
                // Set before OnStop, so that the flag is there when the batch ends: batchOver then
                // closes the window again, and that second close event passes this block.
                closeAfterBatch_ = true;
                thumbnailList_->OnStop();
            }
        }
        return;
    }
    closeAfterBatch_ = false;
    // Wait for the conversion worker, looking once a second, and keep painting meanwhile.
    while (context_.job.workerBusy.load() != 0) {
        QEventLoop wait;
        QTimer::singleShot(1000, &wait, &QEventLoop::quit);
        // Keyboard and mouse events are held back until the loop ends, so no click can start a
        // scan or a second close while paints and timers go on. The worker's end is noticed at the
        // next look, up to a second later.
        wait.exec(QEventLoop::ExcludeUserInputEvents);
    }
    QWidget* right = m_wndSplitter->widget(1);
    // Both pointers are cleared before the pane is deleted, so events sent while it is destroyed
    // find no viewer to call.
    imageViewer_ = nullptr;
    pdfViewer_ = nullptr;
    delete right;
    // Reads the format list and the path field, which still exist; only the right pane is gone by
    // now.
    SaveWindowSettings();
    event->accept();
}

void CMainFrame::dragEnterEvent(QDragEnterEvent* event) {
    // Any dragged links are welcomed at this stage; dropEvent decides whether the first of them is
    // a local file.
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    }
}

void CMainFrame::dropEvent(QDropEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    // Only the first of several dropped files counts; the rest are left out.
    if (urls.isEmpty() || !urls.first().isLocalFile()) {
        return;
    }
    const QString path = urls.first().toLocalFile();
    const QFileInfo info(path);
    // A folder, or a name whose kind cannot be told, is ignored.
    if (!info.exists() || info.isDir()) {
        return;
    }
    event->acceptProposedAction();
    // With the PDF view up there is no image viewer, so the pane is switched first, which sets the
    // pointer used below.
    if (imageViewer_ == nullptr) {
        ShowRightPane(kImageViewer);
    }
    imageViewer_->ShowDroppedFile(path.toStdString());
    emit fileDropped(path);
}

} // namespace quillet
