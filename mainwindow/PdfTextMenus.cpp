/*
 * Builds two submenus of exclusive choices and keeps their check marks in step with the settings
 * file. Each choice carries the text to be stored as its action data; triggering it runs a store
 * function that reads the options, changes one and writes them back. The menus hold no state of
 * their own beyond the check marks, so a later refresh finds them again by object name and
 * compares the data with the file.
 */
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

constexpr const char* kLanguageMenu = "ocrLanguageMenu";
constexpr const char* kArchiveMenu = "pdfaMenu";

// A choice of `menu`'s exclusive group: `text` shown, `value` stored by `store` when chosen.
template <typename Store>
QAction* addChoice(QMenu& menu, const std::string& text, const std::string& value, Store store) {
    // The group is a child of the menu, so a choice added later joins the same group and stays
    // exclusive with the earlier ones.
    auto* group = menu.findChild<QActionGroup*>();
    if (group == nullptr) {
        group = new QActionGroup(&menu);
    }
    QAction* choice = menu.addAction(QString::fromUtf8(text.c_str()));
    choice->setCheckable(true);
    choice->setData(QString::fromUtf8(value.c_str()));
    group->addAction(choice);
    // Only triggered() stores: setChecked() does not emit it, so showing the settings never writes
    // them.
    QObject::connect(choice, &QAction::triggered, &menu, [store, value] { store(value); });
    return choice;
}

// A submenu of exclusive choices (text shown, value stored); `chosen` is checked, and
// choosing one calls `store` with its value.
template <typename Store>
void addChoices(QMenu& parent, const char* title, const char* objectName,
                const std::vector<std::pair<std::string, std::string>>& choices,
                const std::string& chosen, Store store) {
    QMenu* menu = parent.addMenu(QString::fromUtf8(title));
    menu->setObjectName(QString::fromLatin1(objectName));
    for (const auto& [text, value] : choices) {
        addChoice(*menu, text, value, store)->setChecked(value == chosen);
    }
}

// The lambda keeps a reference to the settings. It reads the file anew on each choice because
// writeOcrOptions writes both keys: a copy taken when the menu was built would undo a later PDF/A
// choice.
auto languageStore(const SettingsFile& settings) {
    return [&settings](const std::string& value) {
        OcrOptions options = readOcrOptions(settings);
        options.ocrLanguages = value;
        writeOcrOptions(settings, options);
    };
}

auto archiveStore(const SettingsFile& settings) {
    return [&settings](const std::string& value) {
        OcrOptions options = readOcrOptions(settings);
        options.archive = archiveOfText(value).value_or(PdfArchive::None);
        writeOcrOptions(settings, options);
    };
}

// Checks the choice of `menu` whose value is `chosen`; answers whether there is one.
bool checkChoice(QMenu& menu, const std::string& chosen) {
    bool found = false;
    for (QAction* choice : menu.actions()) {
        const bool match = choice->data().toString().toStdString() == chosen;
        choice->setChecked(match);
        found = found || match;
    }
    return found;
}

} // namespace

void addPdfTextMenus(QMenu& viewMenu, const SettingsFile& settings) {
    const OcrOptions stored = readOcrOptions(settings);
    viewMenu.addSeparator();

    std::vector<std::pair<std::string, std::string>> languages{{"Off", ""}};
    for (const std::string& language : installedOcrLanguages(stored.dataPath)) {
        languages.emplace_back(language, language);
    }
    // Installed languages are listed singly, so a stored combination gets its own entry: with deu
    // and eng installed and "deu+eng" stored, the choices are Off, deu, eng, deu+eng. A stored
    // language that is no longer installed stays visible the same way.
    if (!stored.ocrLanguages.empty() &&
        std::none_of(languages.begin(), languages.end(),
                     [&](const auto& choice) { return choice.second == stored.ocrLanguages; })) {
        languages.emplace_back(stored.ocrLanguages, stored.ocrLanguages);
    }
    addChoices(viewMenu, "OCR language", kLanguageMenu, languages, stored.ocrLanguages,
               languageStore(settings));
    addChoices(viewMenu, "PDF/A", kArchiveMenu,
               {{"Off", ""}, {"PDF/A-1b", "1b"}, {"PDF/A-2b", "2b"}}, archiveText(stored.archive),
               archiveStore(settings));
}

void showPdfTextChoices(QMenu& viewMenu, const SettingsFile& settings) {
    const OcrOptions stored = readOcrOptions(settings);
    // An empty stored language matches "Off", so only a language not yet offered gets past
    // checkChoice, which has by then unchecked all the others.
    if (auto* languages = viewMenu.findChild<QMenu*>(QString::fromLatin1(kLanguageMenu));
        languages != nullptr && !checkChoice(*languages, stored.ocrLanguages)) {
        addChoice(*languages, stored.ocrLanguages, stored.ocrLanguages, languageStore(settings))
            ->setChecked(true);
    }
    if (auto* archives = viewMenu.findChild<QMenu*>(QString::fromLatin1(kArchiveMenu))) {
        checkChoice(*archives, archiveText(stored.archive));
    }
}

} // namespace quillet
