// Qt's image reader, as other programs on the desktop read the pages, on the TIFF and JPEG files
// the codecs write: Group 4, LZW with and without the predictor in strips coded side by side,
// JPEG with Huffman tables made for the page in bands. Qt's pixels are those of the page (TIFF)
// or those this program decodes (JPEG, through libjpeg-turbo as Qt's reader).

#include "pipeline/codecs/EncoderParameter.h"
#include "pipeline/codecs/Image.h"
#include "pipeline/codecs/ImageCodec.h"
#include "support/ImageFixtures.h"
#include "support/TempFolder.h"

#include <QImage>
#include <QImageReader>
#include <QTest>

#include <optional>
#include <string>

namespace quillet::test {

namespace {

// The frame's pixels and Qt's image are the same, pixel for pixel.
bool sameAsQt(const ImageFrame& frame, const QImage& image) {
    if (image.width() != frame.width() || image.height() != frame.height()) {
        return false;
    }
    for (std::int32_t y = 0; y < frame.height(); ++y) {
        for (std::int32_t x = 0; x < frame.width(); ++x) {
            if ((image.pixel(x, y) & 0xFFFFFFu) != rgbAt(frame, x, y)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

class QtReadsWrittenFilesTest : public QObject {
    Q_OBJECT

private slots:
    void readsThePixels_data() {
        QTest::addColumn<QString>("mime");
        QTest::addColumn<int>("pixels");
        QTest::addColumn<int>("compression"); // 0: the encoder's own choice
        QTest::newRow("TIFF Group 4")
            << "image/tiff" << static_cast<int>(PixelFormat::Bilevel) << kEncoderCompressionCcitt4;
        QTest::newRow("TIFF LZW grey")
            << "image/tiff" << static_cast<int>(PixelFormat::Grey8) << kEncoderCompressionLzw;
        QTest::newRow("TIFF LZW colour")
            << "image/tiff" << static_cast<int>(PixelFormat::Rgb24) << kEncoderCompressionLzw;
        QTest::newRow("JPEG grey") << "image/jpeg" << static_cast<int>(PixelFormat::Grey8) << 0;
        QTest::newRow("JPEG colour") << "image/jpeg" << static_cast<int>(PixelFormat::Rgb24) << 0;
    }

    void readsThePixels() {
        QFETCH(QString, mime);
        QFETCH(int, pixels);
        QFETCH(int, compression);
        const bool jpeg = mime == "image/jpeg";
        // Over a million pixels: JPEG in bands, LZW in many strips.
        const ImageFrame page = pageOf(static_cast<PixelFormat>(pixels), 1240, 1754);
        TempFolder folder;
        const std::string path = folder.file(jpeg ? "page.jpg" : "page.tif");
        ImageFrame copy;
        QCOMPARE(page.copyTo(copy), ImageStatus::Ok);
        Image image = Image::fromFrame(std::move(copy));
        const CodecEntry* encoder = findImageEncoder(mime.toStdString());
        QVERIFY(encoder != nullptr);
        const std::optional<EncoderParameter> parameter =
            jpeg ? encoderQuality(50) : encoderCompression(compression);
        QCOMPARE(image.save(path, *encoder, parameter), ImageStatus::Ok);

        QImageReader reader(QString::fromStdString(path));
        const QImage read = reader.read();
        QVERIFY2(!read.isNull(), qPrintable(reader.errorString()));
        if (jpeg) {
            Image decoded;
            QCOMPARE(Image::fromFile(path, decoded), ImageStatus::Ok);
            QVERIFY(sameAsQt(decoded.frame(), read));
        } else {
            QVERIFY(sameAsQt(page, read));
        }
    }
};

} // namespace quillet::test

QTEST_MAIN(quillet::test::QtReadsWrittenFilesTest)
#include "QtReadsWrittenFilesTest.moc"
