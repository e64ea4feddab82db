#include "dialogs/CAboutBoxDlg.h"

#include "config/LanguageTable.h"
#include "dialogs/DialogUnits.h"
#include "dialogs/WindowResources.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSvgRenderer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <tuple>

namespace quillet {

namespace {

QString fromText(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* makeText(QWidget& parent, const DialogUnits& units, int id, int x, int y, int width,
                 int height, const QString& text) {
    auto* label = new QLabel(text, &parent);
    setControlId(*label, id);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    units.place(*label, x, y, width, height);
    return label;
}

// The product picture, drawn from its SVG at exactly 200 x 130 pixels.
QPixmap aboutPicture() {
    loadWindowResources();
    QPixmap picture(CAboutBoxDlg::kPictureWidth, CAboutBoxDlg::kPictureHeight);
    picture.fill(Qt::white);
    QSvgRenderer renderer(QStringLiteral(":/about.svg"));
    QPainter painter(&picture);
    renderer.render(&painter, QRectF(picture.rect()));
    return picture;
}

} // namespace

std::string CAboutBoxDlg::versionText(const std::string& dotted) {
    std::array<int, 4> parts{};
    std::size_t from = 0;
    for (int& part : parts) {
        if (from > dotted.size()) {
            break;
        }
        const std::size_t end = dotted.find('.', from);
        const std::string piece = dotted.substr(from, end == std::string::npos ? end : end - from);
        int value = 0;
        bool digits = !piece.empty();
        for (const char c : piece) {
            if (c < '0' || c > '9' || value > 6553) {
                digits = false;
                break;
            }
            value = value * 10 + (c - '0');
        }
        part = digits ? value & 0xFFFF : 0;
        from = end == std::string::npos ? dotted.size() + 1 : end + 1;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%i.%i.%i.%i", parts[0], parts[1], parts[2], parts[3]);
    return text;
}

std::string CAboutBoxDlg::versionText() {
    return versionText(QUILLET_VERSION);
}

CAboutBoxDlg::CAboutBoxDlg(const LanguageTable& texts, const std::string& appTitle, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("CAboutBoxDlg"));
    setControlId(*this, kDialogId);
    const DialogUnits units(9);
    units.setUp(*this, 281, 208);

    auto* ok = new QPushButton(fromText(texts.text(TextId::IDC_016)), this);
    setControlId(*ok, kOkId);
    units.place(*ok, 224, 187, 50, 14);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    setWindowTitle(fromText(texts.text(TextId::IDC_026)) + QStringLiteral(" Velmora Quillet"));

    // The picture control takes the picture's own size.
    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("picture"));
    picture->setPixmap(aboutPicture());
    picture->setGeometry(units.x(7), units.y(7), kPictureWidth, kPictureHeight);

    // The four lines beside the picture wrap: each is as high as its wrapped text and starts
    // where the template puts it or, when the line above took more rows, below that.
    int below = 0;
    for (const auto& [id, y, text] :
         {std::tuple{kProductId, 22, fromText(appTitle)},
          {kVersionId, 35,
           fromText(texts.text(TextId::IDC_025) + " " + versionText() + " (2008.12.12)")},
          {kMakerId, 49, fromText(texts.text(TextId::IDC_023))},
          {kRightsId, 63, fromText(texts.text(TextId::IDC_024))}}) {
        QLabel* line = makeText(*this, units, id, 152, y, 122, 8, text);
        const int top = std::max(units.y(y), below);
        const int height = std::max(units.y(8), line->heightForWidth(line->width()));
        line->setGeometry(line->x(), top, line->width(), height);
        below = top + height + units.y(2);
    }
    // Two paragraphs and one empty line between them; what does not fit the area is cut off.
    QLabel* legal =
        makeText(*this, units, kLegalId, 7, 98, 267, 84,
                 fromText(texts.text(TextId::IDC_021) + "\r\n\r\n" + texts.text(TextId::IDC_022)));
    // Lines beside the picture that reach down past the notice's top push it, the OK button
    // and the dialog's bottom down by as much.
    if (const int lower = below - units.y(2) - legal->y(); lower > 0) {
        for (QWidget* moved : {static_cast<QWidget*>(legal), static_cast<QWidget*>(ok)}) {
            moved->move(moved->x(), moved->y() + lower);
        }
        setFixedSize(width(), height() + lower);
    }
    ok->setFocus();
}

} // namespace quillet
