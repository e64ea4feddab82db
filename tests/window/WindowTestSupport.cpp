/*
 * Prepares the folders, settings, texts and job for window tests, and reads window titles from the
 * X server through xdotool. The fixture's members are built in declaration order, the folder first
 * because the others take their paths from it.
 */
#include "WindowTestSupport.h"

#include "selection/DriverSelection.h"

#include <QProcess>

namespace quillet::test {

namespace {

// Called while `settings` is being initialised, so the ini is written before the constructor body
// loads the texts from it.
std::string prepared(const TempFolder& folder, const std::string& iniText) {
    folder.makeFolder("program");
    folder.makeFolder("home");
    if (!iniText.empty()) {
        folder.write("program/VmQuillet_lng.ini", iniText);
    }
    return folder.file("program/VmQuillet_lng.ini");
}

} // namespace

WindowFixture::WindowFixture(const std::string& iniText)
    : environment(Environment::isolatedIn(folder.path())), log(environment.home),
      settings(prepared(folder, iniText)), context{job,         texts,    log,
                                                   environment, settings, folder.file("program")} {
    texts.load(settings.path());
    job.appTitle = "Velmora Quillet";
    job.osFamily = 2;
    setStartingJobValues(job, environment.home);
}

std::string WindowFixture::ui(const std::string& key) const {
    return settings.readValue(SettingsFile::kUI, key);
}

QStringList visibleWindowTitles(qint64 pid) {
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                  QStringLiteral("--pid"), QString::number(pid)});
    search.waitForFinished(5000);
    QStringList titles;
    // xdotool prints one window id per line. A window that closes before its name is asked for
    // adds an empty title.
    for (const QString& window :
         QString::fromLocal8Bit(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        QProcess name;
        name.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), window});
        name.waitForFinished(5000);
        titles << QString::fromLocal8Bit(name.readAllStandardOutput()).trimmed();
    }
    return titles;
}

} // namespace quillet::test
