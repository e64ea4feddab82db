#pragma once

#include <QDialog>

#include <string>

namespace quillet {

class LanguageTable;

// The About box (dialog 157): the product picture, the product title, the version line with the
// build date, the maker's lines and the legal notice. Shown modally over the main window; OK,
// Enter, Escape and the close box close it.
class CAboutBoxDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDialogId = 157;
    static constexpr int kProductId = 1002;
    static constexpr int kVersionId = 1007;
    static constexpr int kMakerId = 1003;
    static constexpr int kRightsId = 1006;
    static constexpr int kLegalId = 1005;
    static constexpr int kOkId = 1;
    static constexpr int kPictureWidth = 200;
    static constexpr int kPictureHeight = 130;

    CAboutBoxDlg(const LanguageTable& texts, const std::string& appTitle,
                 QWidget* parent = nullptr);

    // The program's file version as "%i.%i.%i.%i" (1.0.1.6 for this release); a part that
    // cannot be read is 0.
    static std::string versionText();
    // The same, read from a dotted version text such as "1.0.1.6".
    static std::string versionText(const std::string& dotted);
};

} // namespace quillet
