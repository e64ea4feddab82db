#pragma once

#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "config/SettingsFile.h"
#include "platform/Environment.h"
#include "records/ScanJobState.h"
#include "support/TempFolder.h"
#include "views/WindowContext.h"

#include <QString>
#include <QStringList>

#include <string>

namespace quillet::test {

// Everything a window class needs, in a folder of the test's own: a home and XDG folders, the
// program folder's VmQuillet_lng.ini (texts and settings, written before the texts load) and
// the job with the values the driver choice leaves.
class WindowFixture {
public:
    // `iniText`: the content of VmQuillet_lng.ini; empty for no file at all.
    explicit WindowFixture(const std::string& iniText = {});

    TempFolder folder;
    Environment environment;
    ScanJobState job;
    LanguageTable texts;
    DiagLog log;
    SettingsFile settings;
    WindowContext context;

    std::string iniPath() const { return folder.file("program/VmQuillet_lng.ini"); }
    std::string ui(const std::string& key) const;
};

// The windows the X server shows for process `pid`, as their titles ("" for none), by xdotool.
QStringList visibleWindowTitles(qint64 pid);

} // namespace quillet::test
