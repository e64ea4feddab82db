/*
 * Shows a short reminder with a tick box and records the wish not to see it again. The constructor
 * builds the controls, and accept is the one place that writes to the settings; the dialog does
 * not read the stored value itself.
 */
#include "dialogs/CReaderReminderDlg.h"

#include "config/LanguageTable.h"
#include "config/SettingsFile.h"
#include "dialogs/DialogUnits.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

namespace quillet {

// Only a reference to the settings is kept, so they must outlive the dialog.
CReaderReminderDlg::CReaderReminderDlg(const LanguageTable& texts, const SettingsFile& settings,
                                       QWidget* parent)
    : QDialog(parent), settings_(settings), message_(new QLabel(this)),
      doNotShow_(new QCheckBox(this)), ok_(new QPushButton(QStringLiteral("OK"), this)) {
    setObjectName(QStringLiteral("CReaderReminderDlg"));
    setControlId(*this, kDialogId);
    setWindowTitle(QString());
    const DialogUnits units(10);
    units.setUp(*this, 155, 59);

    // The OK button comes first in the tab order and has the focus.
    setControlId(*ok_, kOkId);
    units.place(*ok_, 98, 38, 50, 14);
    ok_->setDefault(true);
    // accept is virtual, so the click reaches the override below, which looks at the tick box
    // before closing.
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);

    setControlId(*message_, kMessageId);
    units.place(*message_, 7, 13, 141, 8);
    message_->setText(QString::fromStdString(texts.text(TextId::IDC_035)));

    setControlId(*doNotShow_, kDoNotShowId);
    units.place(*doNotShow_, 7, 39, 84, 10);
    doNotShow_->setText(QString::fromStdString(texts.text(TextId::IDC_036)));
    doNotShow_->setChecked(false);

    setTabOrder(ok_, doNotShow_);
    ok_->setFocus();
}

void CReaderReminderDlg::accept() {
    // An unticked box writes nothing, so a value stored earlier stays.
    if (doNotShow_->isChecked()) {
        settings_.writeValue(SettingsFile::kUI, SettingsFile::kShowAgain, "1");
    }
    QDialog::accept();
}

} // namespace quillet
