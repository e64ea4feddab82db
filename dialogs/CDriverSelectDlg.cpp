/*
 * Lets the user choose a TWAIN driver and closes as accepted for that type only once the driver
 * has opened. The constructor lays out the controls, then initialise opens the source manager,
 * fills the lists and restores the stored choice. The driver list is filled from session_ and read
 * back through driverNames, whose result selection_ uses to preselect, store and accept. A driver
 * that fails to open leaves the dialog up for another try, while reject ends the whole process.
 */
#include "dialogs/CDriverSelectDlg.h"

#include "config/LanguageTable.h"
#include "config/SettingsFile.h"
#include "dialogs/DialogUnits.h"
#include "platform/Environment.h"
#include "records/ScanJobState.h"

#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <algorithm>

#include <cstdlib>

namespace quillet {

namespace {

constexpr const char* kTwainType = "TWAIN";

QString fromText(const std::string& text) {
    return QString::fromStdString(text);
}

// The wait cursor over a blocking call, restored when the scope ends.
class WaitCursor {
public:
    // Qt keeps override cursors on a stack, so each one set needs exactly one restore. That is why
    // copying is deleted: a copy would restore a second time.
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

QListWidget* makeList(QWidget& parent, int id) {
    auto* list = new QListWidget(&parent);
    setControlId(*list, id);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSortingEnabled(false);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // A list box without a horizontal scroll style: a long name is cut at the right edge.
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setFrameShape(QFrame::StyledPanel);
    return list;
}

} // namespace

// The context is kept by reference and must outlive the dialog.
CDriverSelectDlg::CDriverSelectDlg(const WindowContext& context, QWidget* parent)
    : QDialog(parent), context_(context), session_(context.job, context.log),
      selection_(context.settings), typeLabel_(new QLabel(this)),
      typeList_(makeList(*this, kTypeListId)), driverLabel_(new QLabel(this)),
      driverList_(makeList(*this, kDriverListId)), ok_(new QPushButton(this)),
      cancel_(new QPushButton(this)) {
    setObjectName(QStringLiteral("CDriverSelectDlg"));
    setControlId(*this, kDialogId);
    const DialogUnits units(9);
    units.setUp(*this, 162, 159);

    setControlId(*typeLabel_, kTypeLabelId);
    units.place(*typeLabel_, 7, 7, 148, 8);
    // The list width 95, the button position 105 and the dialog width 162 are used again in
    // fitListsToNames, so a change to the layout has to be made in both places.
    units.place(*typeList_, 7, 18, 95, 42);
    setControlId(*driverLabel_, kDriverLabelId);
    units.place(*driverLabel_, 7, 63, 148, 8);
    units.place(*driverList_, 7, 73, 95, 79);
    setControlId(*ok_, kOkId);
    units.place(*ok_, 105, 121, 50, 14);
    ok_->setDefault(true);
    setControlId(*cancel_, kCancelId);
    units.place(*cancel_, 105, 138, 50, 14);

    setTabOrder(ok_, cancel_);
    setTabOrder(cancel_, typeList_);
    setTabOrder(typeList_, driverList_);

    connect(ok_, &QPushButton::clicked, this, &CDriverSelectDlg::accept);
    connect(cancel_, &QPushButton::clicked, this, &CDriverSelectDlg::reject);
    // Runs before the signal below is connected, so the row changes it makes itself do not
    // enumerate the drivers again each time.
    initialise();
    // Selection changes made by the user from here on refill the driver list.
    connect(typeList_, &QListWidget::currentRowChanged, this, [this] { fillDriverList(); });
    ok_->setFocus();
}

CDriverSelectDlg::~CDriverSelectDlg() = default;

void CDriverSelectDlg::initialise() {
    const LanguageTable& texts = context_.texts;
    typeLabel_->setText(fromText(texts.text(TextId::IDC_001)));
    driverLabel_->setText(fromText(texts.text(TextId::IDC_002)));
    ok_->setText(fromText(texts.text(TextId::IDC_016)));
    cancel_->setText(fromText(texts.text(TextId::IDC_017)));

    // The source manager has to be open before fillDriverList asks it for the installed sources.
    session_.openSourceManager(this);

    setWindowTitle(fromText(texts.text(TextId::IDC_027)));
    typeList_->addItem(QString::fromLatin1(kTwainType));
    typeList_->setCurrentRow(0);
    // A stored type index the list does not have keeps the first entry, so the drivers show.
    const int stored = selection_.storedTypeIndex();
    if (stored >= 0 && stored < typeList_->count()) {
        typeList_->setCurrentRow(stored);
    }
    fillDriverList();

    // Has to follow fillDriverList, which puts the selection on the first row. A negative answer
    // leaves it there.
    const int preselected = selection_.preselectedDriver(driverNames());
    if (preselected >= 0) {
        driverList_->setCurrentRow(preselected);
    }
    setStartingJobValues(context_.job, context_.environment.home);
}

// Rebuilds the driver list from a fresh enumeration. With a type other than row 0, or with none
// selected (-1), the list stays as it is.
void CDriverSelectDlg::fillDriverList() {
    if (typeIndex() != 0) {
        return;
    }
    const WaitCursor wait;
    driverList_->clear();
    session_.enumerateSources();
    // Source records count from 1 and list rows from 0, so record 1 becomes row 0.
    for (unsigned i = 1; i <= session_.sourceCount(); ++i) {
        session_.selectSourceRecord(i);
        driverList_->addItem(fromText(session_.selectedSource().productName));
    }
    // With no drivers found there is no row to select, and currentRow stays -1.
    driverList_->setCurrentRow(0);
    fitListsToNames();
}

void CDriverSelectDlg::fitListsToNames() {
    // Both lists are as wide as the longest name needs (never narrower than the template's 95
    // units); the buttons and the dialog move out by as much. A name too long for two thirds
    // of the screen is still cut at the list's right edge.
    const DialogUnits units(9);
    int widest = 0;
    for (const QListWidget* list : {typeList_, driverList_}) {
        for (int i = 0; i < list->count(); ++i) {
            widest = std::max(widest, list->fontMetrics().horizontalAdvance(list->item(i)->text()));
        }
    }
    const int extent =
        driverList_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, driverList_);
    // The item's own margins on both sides of its text, and the list's frame.
    const int margins = 4 * driverList_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8;
    int wanted = widest + margins + extent + 2 * driverList_->frameWidth();
    if (const QScreen* screen = this->screen()) {
        // The 67 units are what the dialog needs beside a list, 162 less 95, so the limit holds
        // for the whole dialog. On a screen 1200 pixels wide, with 67 units taking 117 pixels, a
        // list stops at 800 - 117 = 683.
        wanted = std::min(wanted, screen->availableGeometry().width() * 2 / 3 - units.x(67));
    }
    // Measured from the template width and not from the present one, so repeated refills do not
    // add up and shorter names let the dialog shrink again. If 95 units are 166 pixels, a wanted
    // width of 200 gives 34 extra and one of 150 gives 0.
    const int extra = std::max(0, wanted - units.x(95));
    typeList_->resize(units.x(95) + extra, typeList_->height());
    driverList_->resize(units.x(95) + extra, driverList_->height());
    ok_->move(units.x(105) + extra, ok_->y());
    cancel_->move(units.x(105) + extra, cancel_->y());
    setFixedSize(units.x(162) + extra, height());
}

// The names keep the row order, so an index into the result is also a row of the driver list.
std::vector<std::string> CDriverSelectDlg::driverNames() const {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(driverList_->count()));
    for (int i = 0; i < driverList_->count(); ++i) {
        names.push_back(driverList_->item(i)->text().toStdString());
    }
    return names;
}

// Goes by the selection and not by the current row, and gives -1 when nothing is selected.
int CDriverSelectDlg::typeIndex() const {
    const QList<QListWidgetItem*> selected = typeList_->selectedItems();
    return selected.isEmpty() ? -1 : typeList_->row(selected.first());
}

void CDriverSelectDlg::accept() {
    const std::vector<std::string> drivers = driverNames();
    // Without drivers there is nothing to open, so OK does nothing and the dialog stays.
    if (drivers.empty()) {
        return;
    }
    const int type = typeIndex();
    const int driver = driverList_->currentRow();
    if (type != 0) {
        selection_.storeSelections(typeList_->count(), type, drivers, driver);
        QDialog::accept();
        return;
    }
    // selection_ reaches the session through these two callbacks: one reports whether the named
    // driver opened, the other closes the session. The wait cursor lasts only for the opening
    // call, so it is gone before the dialog closes or waits for another choice.
    const bool opened = selection_.accept(
        type, drivers, driver, context_.job,
        [this](const std::string& name) {
            const WaitCursor wait;
            return session_.ensureSourceOpen(name) != 0;
        },
        [this] { session_.closeAll(); });
    if (opened) {
        QDialog::accept();
    }
}

void CDriverSelectDlg::reject() {
    selection_.storeSelections(typeList_->count(), typeIndex(), driverNames(),
                               driverList_->currentRow());
    if (typeIndex() == 0) {
        const WaitCursor wait;
        session_.closeAll();
    }
    // std::exit does not unwind the stack, so destructors of local objects in the callers do not
    // run. Storing the selections and closing the session therefore have to come first.
    std::exit(0);
}

} // namespace quillet
