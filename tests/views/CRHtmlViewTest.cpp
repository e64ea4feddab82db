// The PDF view on the pixels it shows: empty at first, each ShowPdf reading the file afresh
// (a document that grew shows its new page), a path with blanks, and a file that cannot be
// loaded reported by nobody.

#include "ViewTestSupport.h"

#include "views/CRHtmlView.h"

#include <QPageSize>
#include <QPainter>
#include <QPdfView>
#include <QPdfWriter>
#include <QTest>

#include <filesystem>
#include <memory>
#include <vector>

namespace quillet::test {

namespace {

// A PDF of square pages, each filled with one colour, written by Qt's own PDF writer.
void writePdf(const std::string& path, const std::vector<QColor>& pages) {
    QPdfWriter writer(QString::fromStdString(path));
    writer.setPageSize(QPageSize(QSizeF(200, 200), QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) {
            writer.newPage();
        }
        painter.fillRect(QRect(0, 0, writer.width(), writer.height()), pages[i]);
    }
}

// Pixels close to `colour`.
int pixelsLike(const QImage& image, QColor colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) < 40 &&
                std::abs(pixel.green() - colour.green()) < 40 &&
                std::abs(pixel.blue() - colour.blue()) < 40) {
                ++count;
            }
        }
    }
    return count;
}

const QColor kRed(220, 20, 20);
const QColor kBlue(20, 20, 220);

} // namespace

class CRHtmlViewTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempFolder> folder_;
    std::unique_ptr<CRHtmlView> view_;

    QImage grab(const QString& name) const {
        return grabViewport(view_->pdfView()->viewport(), name);
    }

private slots:
    void init() {
        folder_ = std::make_unique<TempFolder>();
        view_ = std::make_unique<CRHtmlView>();
        // Tall enough for two pages one below the other.
        view_->resize(300, 700);
        view_->show();
        QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    }

    void cleanup() {
        view_.reset();
        folder_.reset();
    }

    void startsEmpty() {
        QTest::qWait(100);
        const QImage shown = grab("pdf-empty");
        QCOMPARE(pixelsLike(shown, kRed), 0);
        QCOMPARE(pixelsLike(shown, kBlue), 0);
    }

    void showsTheNewPagesOfADocumentThatGrew() {
        std::filesystem::create_directories(folder_->file("My Scan"));
        const std::string path = folder_->file("My Scan/Image_00001.pdf");
        writePdf(path, {kRed});
        view_->ShowPdf(path);
        QTRY_VERIFY_WITH_TIMEOUT(pixelsLike(grab("pdf-one-page"), kRed) > 10000, 5000);
        QCOMPARE(pixelsLike(grab("pdf-one-page"), kBlue), 0);

        writePdf(path, {kRed, kBlue});
        view_->ShowPdf(path);
        QTRY_VERIFY_WITH_TIMEOUT(pixelsLike(grab("pdf-two-pages"), kBlue) > 10000, 5000);
        QVERIFY(pixelsLike(grab("pdf-two-pages"), kRed) > 10000);
    }

    void failureShowsNothingAndSaysNothing_data() {
        QTest::addColumn<QString>("content"); // empty: no file at all
        QTest::newRow("missing file") << QString();
        QTest::newRow("not a PDF") << QString("no document here");
    }

    void failureShowsNothingAndSaysNothing() {
        QFETCH(QString, content);
        const std::string good = folder_->file("good.pdf");
        writePdf(good, {kRed});
        view_->ShowPdf(good);
        QTRY_VERIFY_WITH_TIMEOUT(pixelsLike(grab("pdf-before-failure"), kRed) > 10000, 5000);

        const std::string bad = content.isEmpty()
                                    ? folder_->file("missing.pdf")
                                    : folder_->write("bad.pdf", content.toStdString());
        MessageBoxWatcher boxes;
        view_->ShowPdf(bad);
        QTest::qWait(300);
        QVERIFY(boxes.seen().empty());
        QCOMPARE(pixelsLike(grab("pdf-after-failure"), kRed), 0);
    }
};

} // namespace quillet::test

QTEST_MAIN(quillet::test::CRHtmlViewTest)
#include "CRHtmlViewTest.moc"
