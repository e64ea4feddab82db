// Quillet, for now a console program: it runs the start-up sequence and shows what it settled,
// the texts it loaded and where its files are. The window program grows from here.

#include "app/DiagLog.h"
#include "app/LanguageTable.h"
#include "app/StartupSequence.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/ProgramFolder.h"
#include "records/ScanJobState.h"

#include <cstdio>

using namespace quillet;

int main() {
    StartupInputs inputs{executablePath(), Environment::fromProcess()};
    ScanJobState job;
    LanguageTable texts;
    DiagLog log(inputs.environment.systemDrive());

    const StartupOutcome outcome = runStartupSteps(inputs, job, texts, log, [&texts] {
        std::printf("[reminder] %s  [ ] %s\n", texts.text(TextId::IDC_035).c_str(),
                    texts.text(TextId::IDC_036).c_str());
    });

    std::printf("%s %s\n", job.appTitle.c_str(), QUILLET_VERSION);
    std::printf("program folder   %s\n", outcome.programFolder.c_str());
    std::printf("language file    %s%s\n", outcome.languageFile.c_str(),
                isRegularFile(outcome.languageFile) ? "" : " (missing: English defaults)");
    std::printf("settings file    %s%s\n", outcome.settingsFile.c_str(),
                isRegularFile(outcome.settingsFile) ? "" : " (missing: built-in defaults)");
    std::printf("oemEdition       %d\n", job.oemEdition);
    std::printf("pdfReaderFound   %d\n", job.pdfReaderFound);
    std::printf("reminder shown   %s\n", outcome.reminderShown ? "yes" : "no");
    std::printf("osFamily         %d\n", job.osFamily);
    std::printf("diagLogEnabled   %d (switch %s/%.*s)\n", log.diagLogEnabled,
                log.systemDrive().c_str(), static_cast<int>(DiagLog::kSwitchFile.size()),
                DiagLog::kSwitchFile.data());
    std::printf("\n");
    for (int n = 1; n <= LanguageTable::kEntryCount; ++n) {
        const auto id = static_cast<TextId>(n);
        std::printf("%s = %s\n", LanguageTable::key(id).c_str(), texts.text(id).c_str());
    }
    return 0;
}
