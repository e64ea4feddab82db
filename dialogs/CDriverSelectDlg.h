#pragma once

#include "acquisition/TwainSession.h"
#include "selection/DriverSelection.h"
#include "views/WindowContext.h"

#include <QDialog>

#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace quillet {

// The driver choice at start-up (dialog 132): the driver-type list ("TWAIN") and the maker's
// installed TWAIN drivers, with last time's choice preselected. OK proves the chosen driver by
// opening it once; only a driver that opens is accepted, and its name becomes the job's
// scannerName. Cancel stores the list selections and ends the process with exit code 0.
//
// The dialog owns a TWAIN session of its own: the manager is open from the dialog's start until
// a driver is accepted or the dialog goes away.
class CDriverSelectDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDialogId = 132;
    static constexpr int kTypeListId = 1000;
    static constexpr int kDriverListId = 1001;
    static constexpr int kTypeLabelId = 1002;
    static constexpr int kDriverLabelId = 1003;
    static constexpr int kOkId = 1;
    static constexpr int kCancelId = 2;

    explicit CDriverSelectDlg(const WindowContext& context, QWidget* parent = nullptr);
    ~CDriverSelectDlg() override;

    void accept() override; // OK or Enter
    void reject() override; // Cancel, Escape or the close box: ends the process

private:
    void initialise();
    void fillDriverList();
    // Widens both lists, and the dialog with them, to the longest name they hold.
    void fitListsToNames();
    std::vector<std::string> driverNames() const;
    int typeIndex() const;

    const WindowContext& context_;
    CTwainSession session_;
    DriverSelection selection_;
    QLabel* typeLabel_;
    QListWidget* typeList_;
    QLabel* driverLabel_;
    QListWidget* driverList_;
    QPushButton* ok_;
    QPushButton* cancel_;
};

} // namespace quillet
