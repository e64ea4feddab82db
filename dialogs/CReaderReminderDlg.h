#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;

namespace quillet {

class LanguageTable;
class SettingsFile;

// The reminder shown at start-up when no PDF reader was found (dialog 162): a line asking for a
// reader, the box "Do not show again." and OK. OK with the box ticked stores "UI"/"showagain" =
// "1", so the reminder stays away from then on; Escape and the close box store nothing.
class CReaderReminderDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDialogId = 162;
    static constexpr int kMessageId = 1016;
    static constexpr int kDoNotShowId = 1015;
    static constexpr int kOkId = 1;

    CReaderReminderDlg(const LanguageTable& texts, const SettingsFile& settings,
                       QWidget* parent = nullptr);

    void accept() override;

private:
    const SettingsFile& settings_;
    QLabel* message_;
    QCheckBox* doNotShow_;
    QPushButton* ok_;
};

} // namespace quillet
