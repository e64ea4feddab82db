// velmora-sane-setup.so: the Setup dialog of velmora-sane.ds, loaded only into hosts that run Qt
// Widgets (see SetupLoader.h).

#include "twain/sources/sane/SaneCapabilities.h"
#include "twain/sources/sane/SaneSettings.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QThread>

#include <cmath>

using namespace quillet;
using namespace quillet::sanesource;

namespace {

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

// These are the spellings SaneSettings::load accepts. A type that is neither bitonal nor RGB
// becomes "gray", matching the label pixelTypeName shows for it.
const char* pixelTypeKey(TW_UINT16 type) {
    return type == TWPT_BW ? "bw" : type == TWPT_RGB ? "rgb" : "gray";
}

QDoubleSpinBox* millimetres(QWidget* dialog, double low, double high, double value) {
    auto* box = new QDoubleSpinBox(dialog);
    // Range and decimals are set before the value because the box clamps and rounds what it is
    // given: under its default maximum of 99.99 a height of 297 would be cut short. With one
    // decimal, 215.94 becomes 215.9.
    box->setRange(low, high);
    box->setDecimals(1);
    box->setSuffix(QStringLiteral(" mm"));
    box->setValue(value);
    return box;
}

} // namespace

// Fills the controls from caps, runs the dialog modally, then offers each choice to the setters of
// caps and stores those they accept. caps is changed in place, so the open device's settings and
// the INI file move together.
extern "C" __attribute__((visibility("default"))) int quillet_sane_setup(SaneCapabilities& caps,
                                                                         const char* iniPath) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Widgets may only be used on the thread of the QApplication. A plain QCoreApplication fails
    // the cast and ends here too.
    if (!app || QThread::currentThread() != app->thread()) {
        return -1;
    }
    QDialog dialog(QApplication::activeWindow());
    dialog.setObjectName(QStringLiteral("saneSetupDialog"));
    dialog.setWindowTitle(QStringLiteral("Scanner settings"));
    auto* form = new QFormLayout(&dialog);

    // Every control belongs to the dialog, also those the device gives no row.
    auto* mode = new QComboBox(&dialog);
    mode->setObjectName(QStringLiteral("mode"));
    for (const TW_UINT16 type : caps.pixelTypes()) {
        mode->addItem(pixelTypeName(type), type);
    }
    // findData gives -1 when the current type is not in the list; the first entry is selected
    // then.
    mode->setCurrentIndex(std::max(0, mode->findData(caps.pixelType())));
    form->addRow(QStringLiteral("Mode"), mode);

    auto* resolution = new QComboBox(&dialog);
    resolution->setObjectName(QStringLiteral("resolution"));
    // A device with a range takes values between the usual ones, so the user may type them; one
    // with a list is held to its entries.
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
    // In an editable box this shows a current value such as 240 even though no entry has it.
    resolution->setCurrentText(QString::number(caps.resolution()));
    form->addRow(QStringLiteral("Resolution (dpi)"), resolution);

    const Area whole = caps.wholeArea();
    const Area area = caps.area();
    // Positions are shown relative to the corner of the whole area: with whole.left 5 and
    // area.left 15 the box shows 10, and adding whole.left on acceptance gives 15 again.
    auto* left = millimetres(&dialog, 0, whole.right - whole.left, area.left - whole.left);
    auto* top = millimetres(&dialog, 0, whole.bottom - whole.top, area.top - whole.top);
    // The minimum of 0.1 keeps the area from being empty. Each box is limited on its own: over a
    // width of 216, left 100 and width 200 can both be entered, so setArea has to judge the
    // combination.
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

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Cancelling returns before any setter runs, so caps and the file stay as they were.
    if (dialog.exec() != QDialog::Accepted) {
        return 0;
    }

    // Starts with every scan optional empty. A choice the setters refuse stays unset and its key
    // is not written.
    SaneSettings chosen;
    const auto type = static_cast<TW_UINT16>(mode->currentData().toUInt());
    if (caps.setPixelType(type)) {
        chosen.pixelType = pixelTypeKey(type);
    }
    bool ok = false;
    // The text is read rather than the item data, because a typed value has no item of its own.
    // Text that is not a number leaves the resolution as it was.
    const double dpi = resolution->currentText().toDouble(&ok);
    if (ok && caps.setResolution(dpi)) {
        chosen.resolution = dpi;
    }
    if (caps.hasArea()) {
        const Area wanted{whole.left + left->value(), whole.top + top->value(),
                          whole.left + left->value() + width->value(),
                          whole.top + top->value() + height->value()};
        // setArea gets absolute edges, but the values kept for the file are the offsets and sizes
        // as entered.
        if (caps.setArea(wanted)) {
            chosen.left = left->value();
            chosen.top = top->value();
            chosen.width = width->value();
            chosen.height = height->value();
        }
    }
    if (!caps.sources().empty() && caps.setSource(source->currentText().toStdString())) {
        chosen.source = caps.currentSource();
    }
    // Duplex comes after the source, and the source is read back once more, so the file gets the
    // one in force after both calls even if switching duplex changed it.
    if (caps.hasDuplex() && caps.setDuplex(duplex->isChecked())) {
        chosen.duplex = caps.duplexEnabled();
        chosen.source = caps.currentSource();
    }
    chosen.saveScan(iniPath);
    return 1;
}
