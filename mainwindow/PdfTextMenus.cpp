#include "mainwindow/PdfTextMenus.h"

#include "ocr/OcrSettings.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace quillet {
namespace {

// A submenu of exclusive choices (text shown, value stored); `chosen` is checked, and
// choosing one calls `store` with its value.
template <typename Store>
void addChoices(QMenu& parent, const char* title, const char* objectName,
                const std::vector<std::pair<std::string, std::string>>& choices,
                const std::string& chosen, Store store) {
    QMenu* menu = parent.addMenu(QString::fromUtf8(title));
    menu->setObjectName(QString::fromLatin1(objectName));
    auto* group = new QActionGroup(menu);
    for (const auto& [text, value] : choices) {
        QAction* choice = menu->addAction(QString::fromUtf8(text.c_str()));
        choice->setCheckable(true);
        choice->setChecked(value == chosen);
        choice->setData(QString::fromUtf8(value.c_str()));
        group->addAction(choice);
        QObject::connect(choice, &QAction::triggered, menu,
                         [store, value = value] { store(value); });
    }
}

} // namespace

void addPdfTextMenus(QMenu& viewMenu, const SettingsFile& settings) {
    const OcrOptions stored = readOcrOptions(settings);
    viewMenu.addSeparator();

    std::vector<std::pair<std::string, std::string>> languages{{"Off", ""}};
    for (const std::string& language : installedOcrLanguages(stored.dataPath)) {
        languages.emplace_back(language, language);
    }
    if (!stored.ocrLanguages.empty() &&
        std::none_of(languages.begin(), languages.end(),
                     [&](const auto& choice) { return choice.second == stored.ocrLanguages; })) {
        languages.emplace_back(stored.ocrLanguages, stored.ocrLanguages);
    }
    addChoices(viewMenu, "OCR language", "ocrLanguageMenu", languages, stored.ocrLanguages,
               [&settings](const std::string& value) {
                   OcrOptions options = readOcrOptions(settings);
                   options.ocrLanguages = value;
                   writeOcrOptions(settings, options);
               });
    addChoices(viewMenu, "PDF/A", "pdfaMenu", {{"Off", ""}, {"PDF/A-1b", "1b"}, {"PDF/A-2b", "2b"}},
               archiveText(stored.archive), [&settings](const std::string& value) {
                   OcrOptions options = readOcrOptions(settings);
                   options.archive = archiveOfText(value).value_or(PdfArchive::None);
                   writeOcrOptions(settings, options);
               });
}

} // namespace quillet
