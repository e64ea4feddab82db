// Every writable format of the codec table over bilevel, grey and colour pages: written, read
// back and compared (exactly where the format is lossless for that page, else by PSNR), and
// checked with ImageMagick's identify, which nobody here wrote.

#include "pipeline/codecs/Image.h"
#include "support/ImageFixtures.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace quillet {
namespace {

using test::commandOutput;
using test::pageOf;
using test::psnr;
using test::samePixels;
using test::TempFolder;

struct RoundTripCase {
    // Points into the codec table and is used long after writableCases returns, so the table's
    // entries must outlive the tests.
    const CodecEntry* entry;
    PixelFormat format;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of RoundTripCase;
// otherwise failures show the case as raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out) {
    *out << c.entry->mimeType << " " << bitsPerPixel(c.format) << " bit";
}

// A new writable codec gets its three cases from the table without a change here, but expected()
// then holds it to an exact round trip unless it is given a branch of its own.
std::vector<RoundTripCase> writableCases() {
    std::vector<RoundTripCase> cases;
    for (const auto& entry : codecTable()) {
        if (entry.canWrite) {
            for (const auto format :
                 {PixelFormat::Bilevel, PixelFormat::Grey8, PixelFormat::Rgb24}) {
                cases.push_back({&entry, format});
            }
        }
    }
    return cases;
}

// What reading back must give, per format and page.
struct Expectation {
    // The depth read back, which can differ from the depth written.
    PixelFormat format;
    double minimumPsnr; // 1000: exact
    bool keepsResolution;
};

Expectation expected(const RoundTripCase& c) {
    const std::string_view mime = c.entry->mimeType;
    if (mime == "image/jpeg") {
        // Quality 50, as the program writes: grey and bilevel pages as one grey component,
        // colour with halved chroma, which blurs thin coloured strokes.
        const double floor = c.format == PixelFormat::Bilevel ? 14
                             : c.format == PixelFormat::Grey8 ? 28
                                                              : 24;
        // JPEG has no 1-bit form, so a bilevel page returns as Grey8 and its PSNR is taken across
        // two pixel formats.
        return {c.format == PixelFormat::Rgb24 ? PixelFormat::Rgb24 : PixelFormat::Grey8, floor,
                true};
    }
    if (mime == "image/gif") {
        // Bilevel and grey pages fit a palette of 256 entries and must return exactly; a colour
        // page may have to be reduced to one, hence 30 dB. GIF has no field for dots per inch, so
        // resolution is not checked.
        return {c.format, c.format == PixelFormat::Rgb24 ? 30.0 : 1000.0, false};
    }
    // Every other format must be lossless at all three depths and keep its resolution.
    return {c.format, 1000, true};
}

class CodecRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(CodecRoundTrip, ReadsBackWhatWasWritten) {
    const RoundTripCase c = GetParam();
    const Expectation want = expected(c);
    TempFolder folder;
    const std::string path = folder.file("page." + std::string(c.entry->suffix));

    // The odd size exercises the edges: 203 bits end inside a byte, 203 x 3 = 609 bytes are no
    // multiple of four, and neither side is a multiple of 8 or 16, so JPEG blocks are cut short at
    // the right and bottom.
    Image written = Image::fromFrame(pageOf(c.format, 203, 151));
    // Left empty for formats other than JPEG, which are then saved without a parameter.
    std::optional<EncoderParameter> parameter;
    if (c.entry->mimeType == "image/jpeg") {
        parameter = encoderQuality(50);
    }
    ASSERT_EQ(written.save(path, *c.entry, parameter), ImageStatus::Ok) << written.lastError();

    Image read;
    ASSERT_EQ(Image::fromFile(path, read), ImageStatus::Ok) << read.lastError();
    EXPECT_EQ(read.frameCount(), 1);
    EXPECT_EQ(read.pixelFormat(), want.format);
    // The sizes are asserted, not just expected, so that the pixel comparisons below run only on
    // frames of equal size.
    ASSERT_EQ(read.width(), 203);
    ASSERT_EQ(read.height(), 151);
    if (want.minimumPsnr >= 1000) {
        EXPECT_TRUE(samePixels(read.frame(), written.frame()));
        if (c.format == PixelFormat::Bilevel) {
            // Polarity is checked apart from the pixels, as a bilevel frame can store white as
            // either bit value.
            EXPECT_EQ(read.frame().zeroIsWhite, written.frame().zeroIsWhite);
        }
    } else {
        EXPECT_GE(psnr(read.frame(), written.frame()), want.minimumPsnr);
    }
    if (want.keepsResolution) {
        // The tolerance leaves room for formats that store whole pixels per metre: 300 dpi is
        // 11811.02, kept as 11811, which reads back as about 299.9994.
        EXPECT_NEAR(read.xDpi(), 300, 0.01);
        EXPECT_NEAR(read.yDpi(), 300, 0.01);
    }

    // Standard error is merged in, so a complaint from the tool breaks the prefix check or shows
    // in the failure text.
    const std::string identified =
        commandOutput("/usr/bin/identify -units PixelsPerInch -format '%w %h %x %[colorspace]' '" +
                      path + "' 2>&1");
    // The prefix is exactly eight characters, and its final space stops a height such as 1510 from
    // matching.
    EXPECT_EQ(identified.substr(0, 8), "203 151 ") << identified;
    if (want.keepsResolution) {
        EXPECT_NE(identified.find(" 300"), std::string::npos) << identified;
    }
    if (c.entry->mimeType == "image/jpeg") {
        // Bilevel pages count as grey here too; this confirms that they were not written as three
        // components.
        EXPECT_NE(identified.find(c.format == PixelFormat::Rgb24 ? "sRGB" : "Gray"),
                  std::string::npos)
            << identified;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWritableFormat, CodecRoundTrip, testing::ValuesIn(writableCases()),
                         [](const testing::TestParamInfo<RoundTripCase>& row) {
                             // Gives names such as tif_8bit. They stay unique only while no two
                             // writable codecs share a suffix.
                             return std::string(row.param.entry->suffix) + "_" +
                                    std::to_string(bitsPerPixel(row.param.format)) + "bit";
                         });

// Matching is whole and case-sensitive: neither another case, a near miss nor an empty string
// finds an encoder.
TEST(CodecTable, FindsEncodersByTheirExactMimeType) {
    const struct {
        const char* mime;
        const char* suffix; // empty: no encoder
    } rows[] = {
        {"image/bmp", "bmp"}, {"image/tiff", "tif"}, {"image/jpeg", "jpg"}, {"image/gif", "gif"},
        {"image/png", ""},    {"IMAGE/TIFF", ""},    {"image/tif", ""},     {"", ""},
    };
    for (const auto& row : rows) {
        const CodecEntry* entry = findImageEncoder(row.mime);
        if (row.suffix[0] == '\0') {
            EXPECT_EQ(entry, nullptr) << row.mime;
        } else {
            // Stops the test before the null pointer would be dereferenced below.
            ASSERT_NE(entry, nullptr) << row.mime;
            EXPECT_EQ(entry->suffix, row.suffix);
            EXPECT_EQ(entry->mimeType, row.mime);
        }
    }
}

TEST(CodecSave, UnwritablePathFailsWithAStatusAndLeavesNoFile) {
    TempFolder folder;
    const std::string plainFile = folder.write("plain", "x");
    const std::string paths[] = {
        folder.file("missing-folder/page"), // the folder does not exist
        folder.path(),                      // a folder, not a file
        plainFile + "/page",                // below a regular file
    };
    // Takes in entries that cannot write as well, since those must refuse the save too.
    for (const auto& entry : codecTable()) {
        Image image = Image::fromFrame(pageOf(PixelFormat::Grey8, 16, 16));
        for (const auto& path : paths) {
            EXPECT_NE(image.save(path, entry), ImageStatus::Ok) << entry.mimeType << " " << path;
            EXPECT_FALSE(image.lastError().empty());
        }
        // Passes when exactly one side is true. For TIFF the save succeeds and the right side is
        // false; for every other type the save must fail. So only TIFF accepts the multi-frame
        // flag.
        EXPECT_NE(image.save(folder.file("doc.tif"), entry,
                             encoderSaveFlag(kEncoderValueMultiFrame)) == ImageStatus::Ok,
                  entry.mimeType != "image/tiff");
        image.release();
    }
    // A failed save must neither create the missing folder nor touch the regular file that stood
    // in the way.
    EXPECT_FALSE(std::filesystem::exists(folder.file("missing-folder")));
    EXPECT_EQ(test::readFile(plainFile), "x");
}

// A device that takes no bytes (a full disk): every encoder reports the failed write, at every
// depth, however it gathers its bytes before writing them.
TEST(CodecSave, AFullDiskFailsTheSave) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    for (const auto& entry : codecTable()) {
        if (!entry.canWrite) {
            continue;
        }
        for (const PixelFormat format :
             {PixelFormat::Bilevel, PixelFormat::Grey8, PixelFormat::Rgb24}) {
            Image image = Image::fromFrame(pageOf(format, 301, 203));
            // This device opens normally and fails only when bytes reach it, so an encoder that
            // buffers has to check its last flush as well as its earlier writes.
            EXPECT_NE(image.save("/dev/full", entry), ImageStatus::Ok)
                << entry.mimeType << " " << bitsPerPixel(format);
            EXPECT_FALSE(image.lastError().empty()) << entry.mimeType;
        }
    }
}

TEST(CodecSave, ParametersAFormatDoesNotTakeAreRefused) {
    TempFolder folder;
    // One image serves all five attempts, so each refusal starts from an image that has already
    // been refused before, except the first.
    Image grey = Image::fromFrame(pageOf(PixelFormat::Grey8, 16, 16));
    const auto* tiff = findImageEncoder("image/tiff");
    const auto* jpeg = findImageEncoder("image/jpeg");
    const auto* gif = findImageEncoder("image/gif");
    EXPECT_EQ(grey.save(folder.file("a.tif"), *tiff, encoderCompression(kEncoderCompressionCcitt4)),
              ImageStatus::InvalidParameter); // Group 4 is for 1-bit pages
    EXPECT_EQ(grey.save(folder.file("b.tif"), *tiff, encoderCompression(3)),
              ImageStatus::InvalidParameter);
    // One above the top of the quality range, which ends at 100.
    EXPECT_EQ(grey.save(folder.file("c.jpg"), *jpeg, encoderQuality(101)),
              ImageStatus::InvalidParameter);
    EXPECT_EQ(grey.save(folder.file("d.gif"), *gif, encoderQuality(50)),
              ImageStatus::InvalidParameter);
    // No save with the multi-frame flag came before, so there is no open document for this page to
    // join.
    EXPECT_EQ(
        grey.save(folder.file("e.tif"), *tiff, encoderSaveFlag(kEncoderValueFrameDimensionPage)),
        ImageStatus::InvalidParameter);
    // Parameters must be checked before the output is opened, or a refused save would leave an
    // empty file behind.
    for (const char* name : {"a.tif", "b.tif", "c.jpg", "d.gif", "e.tif"}) {
        EXPECT_FALSE(std::filesystem::exists(folder.file(name))) << name;
    }
}

} // namespace
} // namespace quillet
