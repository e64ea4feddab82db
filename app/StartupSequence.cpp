/*
 * Turns the executable's path and the environment into the start-up state: paths go into the
 * returned outcome, while edition, title and reader result go into the shared job record. The
 * probe's result must be stored before the reminder check, which reads it back from the job.
 */
#include "app/StartupSequence.h"

#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "config/PdfReaderProbe.h"
#include "config/SettingsFile.h"
#include "platform/AsciiText.h"
#include "platform/DecimalText.h"
#include "platform/ProgramFolder.h"
#include "records/ScanJobState.h"

namespace quillet {

Edition editionOf(const std::string& executablePath) {
    // The folder is lowercased first, so /opt/RUVO/bin matches as well; a match in a parent folder
    // counts too.
    if (lowerAscii(programFolderOf(executablePath)).find("ruvo") != std::string::npos) {
        return Edition{1, "Quillet"};
    }
    return Edition{0, "Velmora Quillet"};
}

bool reminderDue(int pdfReaderFound, const std::string& settingsFilePath) {
    if (pdfReaderFound != 0) {
        return false;
    }
    // Reached only without a reader; a stored "1" then gives 1 == 0, so no reminder.
    const SettingsFile settings(settingsFilePath);
    return decimalValue(settings.readValue(SettingsFile::kUI, SettingsFile::kShowAgain)) == 0;
}

StartupOutcome runStartupSteps(const StartupInputs& inputs, ScanJobState& job, LanguageTable& texts,
                               DiagLog& log, const std::function<void()>& showReminder) {
    StartupOutcome outcome;
    outcome.programFolder = programFolderOf(inputs.executablePath);
    outcome.languageFile = languageFilePath(outcome.programFolder);
    outcome.settingsFile = SettingsFile::locate(outcome.programFolder, inputs.environment);

    Edition edition = editionOf(inputs.executablePath);
    job.oemEdition = edition.oemEdition;
    job.appTitle = std::move(edition.appTitle);

    job.pdfReaderFound = PdfReaderProbe::run(inputs.environment).found();

    // Must precede the reminder, whose callback may build its dialog from these texts.
    texts.load(outcome.languageFile);

    if (reminderDue(job.pdfReaderFound, outcome.settingsFile)) {
        outcome.reminderShown = true;
        if (showReminder) {
            showReminder();
        }
    }

    // Only the NT-family code paths are built here.
    job.osFamily = 2;

    log.readSwitch();
    return outcome;
}

} // namespace quillet
