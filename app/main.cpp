// Quillet, the window program. Start-up runs in this order before any main window exists:
// edition and title, the PDF-reader probe, the texts, the reader reminder, the platform, the
// log switch and the driver choice; then the main frame opens maximised and Qt's event loop
// runs until it is closed. Cancel in the driver dialog ends the process with code 0.

#include "app/StartupSequence.h"
#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "config/SettingsFile.h"
#include "dialogs/CDriverSelectDlg.h"
#include "dialogs/CReaderReminderDlg.h"
#include "mainwindow/CMainFrame.h"
#include "ocr/OcrSettings.h"
#include "platform/Environment.h"
#include "platform/PageMemory.h"
#include "platform/ProgramFolder.h"
#include "records/ScanJobState.h"
#include "views/WindowContext.h"

#include <QApplication>
#include <QScreen>

#include <exception>
#include <memory>

using namespace quillet;

int main(int argc, char* argv[]) {
    StartupInputs inputs{executablePath(), Environment::fromProcess()};
    const std::string programFolder = programFolderOf(inputs.executablePath);
    const SettingsFile settings(SettingsFile::locate(programFolder, inputs.environment));
    // Before the first thread (Qt starts some): the OCR engines each want a heap of their own.
    // OCR turned on later in the session runs on the one heap until the next start.
    keepPageBlocksInHeap(readOcrOptions(settings).ocrLanguages.empty()
                             ? HeapSharing::OneHeap
                             : HeapSharing::HeapPerThread);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VmValidation"));
    ScanJobState job;
    LanguageTable texts;
    DiagLog log(inputs.environment.systemDrive());

    runStartupSteps(inputs, job, texts, log, [&texts, &settings] {
        CReaderReminderDlg reminder(texts, settings);
        reminder.exec();
    });

    // From here on the application's name is the product title: message boxes that are titled
    // with the application's name carry it. It is the name itself and not Qt's display name,
    // which the X11 platform would append to every window title ("... - Velmora Quillet").
    QCoreApplication::setApplicationName(QString::fromStdString(job.appTitle));

    const WindowContext context{job, texts, log, inputs.environment, settings, programFolder};
    {
        // Cancel ends the process from inside the dialog; a Cancel result that still comes
        // back ends it here, before any main window exists.
        CDriverSelectDlg driverChoice(context);
        if (driverChoice.exec() == QDialog::Rejected) {
            return 0;
        }
    }

    std::unique_ptr<CMainFrame> frame;
    try {
        frame = std::make_unique<CMainFrame>(context);
    } catch (const std::exception&) {
        return 1;
    }
    if (!frame->created()) {
        return 1;
    }
    // Without a window manager nobody maximises; the frame then takes the screen's free area.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        frame->setGeometry(screen->availableGeometry());
    }
    frame->showMaximized();
    frame->OnInitialUpdate();
    return QApplication::exec();
}
