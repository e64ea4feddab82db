// velmora-sane-setup.so: the Setup dialog of velmora-sane.ds, loaded only into hosts that run Qt
// Widgets (see SetupLoader.h).

#include "twain/sources/sane/DeviceLookup.h"
#include "twain/sources/sane/SaneCapabilities.h"
#include "twain/sources/sane/SaneScanner.h"
#include "twain/sources/sane/SaneSettings.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <cmath>
#include <functional>
#include <optional>
#include <string>

using namespace quillet;
using namespace quillet::sanesource;

namespace {

// Any type other than TWPT_BW and TWPT_RGB reads as grey. pixelTypeKey falls back the same way, so
// the label shown and the key stored agree.
QString pixelTypeName(TW_UINT16 type) {
    switch (type) {
    case TWPT_BW:
        return QStringLiteral("Black and white");
    case TWPT_RGB:
        return QStringLiteral("Colour");
    default:
        return QStringLiteral("Grey");
    }
}

// The spelling that SaneSettings::pixelType uses. A further pixel type needs a case here and in
// pixelTypeName, or it is stored as gray.
const char* pixelTypeKey(TW_UINT16 type) {
    return type == TWPT_BW ? "bw" : type == TWPT_RGB ? "rgb" : "gray";
}

// Builds one length field owned by `dialog`. The range must come before the value, because
// setValue clamps to the range in force: a fresh spin box ends at 99.99, so a width of 210 set
// first would become 99.99.
QDoubleSpinBox* millimetres(QWidget* dialog, double low, double high, double value) {
    auto* box = new QDoubleSpinBox(dialog);
    box->setRange(low, high);
    box->setDecimals(1);
    box->setSuffix(QStringLiteral(" mm"));
    box->setValue(value);
    return box;
}

// The dialog, with the list of the devices SANE finds: it shows at once and fills the list when
// the listing is over, or says that SANE did not answer within Timeout. Until then OK and
// Cancel wait for the listing (the window stays live), since the source may call SANE again
// only after it; OK stores the choice, and a choice that cannot be stored keeps the dialog open
// and says so.
class SetupWindow : public QDialog {
public:
    // Keeps only a reference to `listing`, which must outlive the window. Either the listing's
    // callback or the timer can end the wait, and both lead to listingOver().
    SetupWindow(DeviceListing& listing, QString openDevice)
        : QDialog(QApplication::activeWindow()), listing_(listing),
          openDevice_(std::move(openDevice)) {
        devices_ = new QTreeWidget(this);
        devices_->setObjectName(QStringLiteral("devices"));
        devices_->setRootIsDecorated(false);
        devices_->setHeaderLabels({QStringLiteral("Vendor"), QStringLiteral("Model"),
                                   QStringLiteral("Name"), QStringLiteral("Connection")});
        status_ = new QLabel(QStringLiteral("Looking for scanners\u2026"), this);
        status_->setObjectName(QStringLiteral("devicesStatus"));
        status_->setWordWrap(true);
        buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        // QDialog's accept and reject both end in the virtual done(), so overriding that one
        // method catches OK, Cancel and the Escape key.
        connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

        // The callback only posts an event: the queued connection makes listingOver() run from the
        // dialog's own event loop, whichever thread finishes the listing.
        listing.whenDone([this] {
            QMetaObject::invokeMethod(
                this, [this] { listingOver(); }, Qt::QueuedConnection);
        });
        const double seconds = listing.timeoutSeconds();
        // Rounded up, so that a tiny timeout does not become 0: 30 seconds give 30000 ms, 0.0004
        // seconds give 1 ms.
        QTimer::singleShot(static_cast<int>(std::ceil(seconds * 1000)), this, [this] {
            if (listing_.done()) {
                return; // the list is on its way
            }
            status_->setText(QStringLiteral("SANE did not list the scanners within %1 seconds.")
                                 .arg(listing_.timeoutSeconds()));
            // Ends the wait without a list. A listing that finishes after this no longer fills the
            // tree, because listingOver() acts once.
            listingOver();
        });
    }

    QTreeWidget* devices() const { return devices_; }
    QLabel* status() const { return status_; }
    QDialogButtonBox* buttons() const { return buttons_; }
    // Stores the choice; false keeps the dialog open.
    std::function<bool()> store;

    // The SANE name of the device chosen; empty when none is.
    std::string chosenDevice() const {
        // Reads the user data that fill() attached to the item. With an empty result the store
        // function saves the other settings without a device name.
        const QTreeWidgetItem* item = devices_->currentItem();
        return item ? item->data(0, Qt::UserRole).toString().toStdString() : std::string();
    }

    // Takes two passes when the user is quicker than SANE: the first parks the result in pending_
    // and disables the buttons, then listingOver() calls again with that result. Only an accepted
    // result runs `store`; Cancel closes without it.
    void done(int result) override {
        if (listing_.done() || listingOver_) {
            // Both happen before store() runs, so a dialog that stays open after a failed store
            // can be answered again.
            pending_.reset();
            buttons_->setEnabled(true);
            if (result != Accepted || !store || store()) {
                QDialog::done(result);
            }
            return;
        }
        pending_ = result;
        buttons_->setEnabled(false);
    }

private:
    void listingOver() {
        if (listingOver_) {
            return;
        }
        // Must be set before done() is called below: after a timeout listing_.done() is still
        // false, and only this flag keeps done() from parking the result again.
        listingOver_ = true;
        // Filling comes before the parked OK is replayed, so that chosenDevice() finds the
        // preselected scanner.
        if (listing_.done()) {
            fill();
        }
        if (pending_) {
            done(*pending_);
        }
    }

    void fill() {
        const auto found = listing_.devices();
        for (const ListedDevice& d : found) {
            const QString name = QString::fromStdString(d.name);
            auto* item = new QTreeWidgetItem(
                devices_, {QString::fromStdString(d.vendor), QString::fromStdString(d.model), name,
                           d.local ? QStringLiteral("Local") : QStringLiteral("Network")});
            item->setData(0, Qt::UserRole, name);
            // The scanner already open is preselected, so OK without a click in the list stores
            // its name.
            if (name == openDevice_) {
                devices_->setCurrentItem(item);
            }
        }
        for (int column = 0; column < devices_->columnCount(); ++column) {
            devices_->resizeColumnToContents(column);
        }
        status_->setText(found.empty() ? QStringLiteral("SANE found no scanner.") : QString());
        status_->setVisible(found.empty());
    }

    DeviceListing& listing_;
    const QString openDevice_;
    QTreeWidget* devices_;
    QLabel* status_;
    QDialogButtonBox* buttons_;
    bool listingOver_ = false;
    std::optional<int> pending_; // OK or Cancel, waiting for the listing
};

} // namespace

// SetupLoader.cpp looks this entry up by its exact name with dlsym, hence the C linkage and
// default visibility. Answers 1 when the dialog was accepted, 0 when it was cancelled and -1 when
// it cannot be shown: widgets need a QApplication, not just a QCoreApplication, and only its own
// thread may use them.
extern "C" __attribute__((visibility("default"))) int
quillet_sane_setup(SaneScanner::SetupRequest& request) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || QThread::currentThread() != app->thread()) {
        return -1;
    }
    const SaneCapabilities& caps = request.capabilities;
    SetupWindow dialog(request.listDevices(), QString::fromStdString(request.deviceName));
    dialog.setObjectName(QStringLiteral("saneSetupDialog"));
    dialog.setWindowTitle(QStringLiteral("Scanner settings"));
    auto* form = new QFormLayout(&dialog);
    form->addRow(QStringLiteral("Scanner"), dialog.devices());
    form->addRow(dialog.status());

    // Every control belongs to the dialog, also those the device gives no row.
    auto* mode = new QComboBox(&dialog);
    mode->setObjectName(QStringLiteral("mode"));
    for (const TW_UINT16 type : caps.pixelTypes()) {
        mode->addItem(pixelTypeName(type), type);
    }
    // findData answers -1 when the current type is not in the list; the first entry is then
    // selected.
    mode->setCurrentIndex(std::max(0, mode->findData(caps.pixelType())));
    form->addRow(QStringLiteral("Mode"), mode);

    auto* resolution = new QComboBox(&dialog);
    resolution->setObjectName(QStringLiteral("resolution"));
    // A device with a resolution range also takes typed values; one with a fixed list offers just
    // its entries.
    resolution->setEditable(caps.resolutions().isRange);
    const OptionChoices& dpis = caps.resolutions();
    if (dpis.isRange) {
        for (const double dpi : {75.0, 100.0, 150.0, 200.0, 300.0, 400.0, 600.0, 1200.0}) {
            if (caps.acceptsResolution(dpi)) {
                resolution->addItem(QString::number(dpi), dpi);
            }
        }
    } else {
        for (const double dpi : dpis.numbers) {
            resolution->addItem(QString::number(dpi), dpi);
        }
    }
    // A box that is not editable selects the entry with exactly this text, so entries and current
    // value must be formatted alike.
    resolution->setCurrentText(QString::number(caps.resolution()));
    form->addRow(QStringLiteral("Resolution (dpi)"), resolution);

    const Area whole = caps.wholeArea();
    const Area area = caps.area();
    // The fields count from the corner of the scan area, not from the device's origin: with
    // whole.left = 2 and area.left = 12 the field shows 10. Width and height start at 0.1, so the
    // area is never empty.
    auto* left = millimetres(&dialog, 0, whole.right - whole.left, area.left - whole.left);
    auto* top = millimetres(&dialog, 0, whole.bottom - whole.top, area.top - whole.top);
    auto* width = millimetres(&dialog, 0.1, whole.right - whole.left, area.right - area.left);
    auto* height = millimetres(&dialog, 0.1, whole.bottom - whole.top, area.bottom - area.top);
    left->setObjectName(QStringLiteral("left"));
    top->setObjectName(QStringLiteral("top"));
    width->setObjectName(QStringLiteral("width"));
    height->setObjectName(QStringLiteral("height"));
    if (caps.hasArea()) {
        form->addRow(QStringLiteral("Left"), left);
        form->addRow(QStringLiteral("Top"), top);
        form->addRow(QStringLiteral("Width"), width);
        form->addRow(QStringLiteral("Height"), height);
    }

    auto* source = new QComboBox(&dialog);
    source->setObjectName(QStringLiteral("source"));
    for (const std::string& name : caps.sources()) {
        source->addItem(QString::fromStdString(name));
    }
    source->setCurrentText(QString::fromStdString(caps.currentSource()));
    if (!caps.sources().empty()) {
        form->addRow(QStringLiteral("Source"), source);
    }
    auto* duplex = new QCheckBox(QStringLiteral("Both sides"), &dialog);
    duplex->setObjectName(QStringLiteral("duplex"));
    duplex->setChecked(caps.duplexEnabled());
    if (caps.hasDuplex()) {
        form->addRow(QStringLiteral("Duplex"), duplex);
    }

    form->addRow(dialog.buttons());

    // Tries every control on a copy of the capabilities and collects what the copy accepts. A
    // refused value leaves its field in `chosen` unset, and saveChoice stores only the [Scan] keys
    // that are set.
    dialog.store = [&] {
        // Taken into the source only once stored.
        SaneCapabilities trial = request.capabilities;
        SaneSettings chosen;
        const auto type = static_cast<TW_UINT16>(mode->currentData().toUInt());
        if (trial.setPixelType(type)) {
            chosen.pixelType = pixelTypeKey(type);
        }
        bool ok = false;
        // Parses the text rather than the item data, since a typed value has no item. Text that is
        // not a number leaves the resolution unset.
        const double dpi = resolution->currentText().toDouble(&ok);
        if (ok && trial.setResolution(dpi)) {
            chosen.resolution = dpi;
        }
        if (trial.hasArea()) {
            // Back to device coordinates: with whole.left = 2, a Left of 10 and a Width of 50 give
            // 12 to 62. Left plus Width may pass the far edge, and setArea decides on that. The
            // stored values stay relative to the corner.
            const Area wanted{whole.left + left->value(), whole.top + top->value(),
                              whole.left + left->value() + width->value(),
                              whole.top + top->value() + height->value()};
            if (trial.setArea(wanted)) {
                chosen.left = left->value();
                chosen.top = top->value();
                chosen.width = width->value();
                chosen.height = height->value();
            }
        }
        if (!trial.sources().empty() && trial.setSource(source->currentText().toStdString())) {
            chosen.source = trial.currentSource();
        }
        // Comes after the source, and reads the source again, so that the name stored is the one
        // in force once duplex has been set.
        if (trial.hasDuplex() && trial.setDuplex(duplex->isChecked())) {
            chosen.duplex = trial.duplexEnabled();
            chosen.source = trial.currentSource();
        }
        chosen.deviceName = dialog.chosenDevice();
        if (!chosen.saveChoice(request.iniPath, !chosen.deviceName.empty())) {
            QMessageBox::warning(
                &dialog, dialog.windowTitle(),
                QStringLiteral("The settings could not be stored in %1: the folder or the file "
                               "cannot be written.")
                    .arg(QString::fromStdString(request.iniPath)));
            return false;
        }
        // Reached only after a successful save, so a failed save or a cancelled dialog leaves the
        // caller's capabilities as they were.
        request.capabilities = trial;
        return true;
    };
    return dialog.exec() == QDialog::Accepted ? 1 : 0;
}
