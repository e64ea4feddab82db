// The TIFF codec: the compression and photometric interpretation written (as tiffinfo reports
// them), multi-page documents, and pages read from memory as the transfer loop hands them over.

#include "pipeline/codecs/Image.h"
#include "support/ImageFixtures.h"
#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <tiffio.h>
#include <vector>

namespace quillet {
namespace {

using test::commandOutput;
using test::samePixels;
using test::TempFolder;

// The polarity matters for bilevel pages alone; for other formats the argument is ignored. A
// bilevel row of 301 pixels fills 37 bytes and 5 bits of the next, so the codec has to deal with a
// partly used byte.
ImageFrame pageFor(PixelFormat format, bool zeroIsWhite = false) {
    return format == PixelFormat::Bilevel ? test::textPage(301, 97, zeroIsWhite)
                                          : test::pageOf(format, 301, 97);
}

struct CompressionCase {
    const char* name;
    PixelFormat format;
    bool zeroIsWhite;
    // Without a value the page is saved with no parameter at all, and the case then states which
    // compression the encoder chooses by itself.
    std::optional<EncoderParameter> parameter;
    const char* scheme;      // tiffinfo "Compression Scheme:"
    const char* photometric; // tiffinfo "Photometric Interpretation:"

    friend void PrintTo(const CompressionCase& c, std::ostream* os) {
        test::printRow(os, c.name, "format", c.format, "zeroIsWhite", c.zeroIsWhite, "parameter",
                       c.parameter, "scheme", c.scheme, "photometric", c.photometric);
    }
};

class TiffCompression : public testing::TestWithParam<CompressionCase> {};

// The file is checked twice: tiffinfo judges the tags independently of this codec, and reading it
// back judges the pixels.
TEST_P(TiffCompression, IsWhatTiffinfoReports) {
    const auto& c = GetParam();
    TempFolder folder;
    const std::string path = folder.file("page.tif");
    Image image = Image::fromFrame(pageFor(c.format, c.zeroIsWhite));
    ASSERT_EQ(image.save(path, *findImageEncoder("image/tiff"), c.parameter), ImageStatus::Ok)
        << image.lastError();

    // The quotes keep the path one word for the shell. Error output is joined to the report, so a
    // failure message also shows what tiffinfo complained about.
    const std::string info = commandOutput("tiffinfo '" + path + "' 2>&1");
    // The line break after the scheme makes the name match to the end of its line. The photometric
    // text below has none, so there a match of the beginning is enough.
    EXPECT_NE(info.find(std::string("Compression Scheme: ") + c.scheme + "\n"), std::string::npos)
        << info;
    EXPECT_NE(info.find(std::string("Photometric Interpretation: ") + c.photometric),
              std::string::npos)
        << info;
    // The test sets no resolution itself; the 300 comes with the fixture's page and has to reach
    // the file's tags.
    EXPECT_NE(info.find("Resolution: 300, 300 pixels/inch"), std::string::npos) << info;

    Image read;
    ASSERT_EQ(Image::fromFile(path, read), ImageStatus::Ok) << read.lastError();
    // The saved image is still usable as the reference, because saving does not take its frame
    // away.
    EXPECT_TRUE(samePixels(read.frame(), image.frame()));
}

// The two cases without a parameter fix the defaults by depth: Group 4 for bilevel and LZW for
// colour. The white-is-zero cases expect min-is-white, so the page's polarity must be recorded in
// the file and not normalised.
INSTANTIATE_TEST_SUITE_P(
    Pages, TiffCompression,
    testing::Values(
        CompressionCase{"BilevelG4BlackIsZero", PixelFormat::Bilevel, false,
                        encoderCompression(kEncoderCompressionCcitt4), "CCITT Group 4",
                        "min-is-black"},
        CompressionCase{"BilevelG4WhiteIsZero", PixelFormat::Bilevel, true,
                        encoderCompression(kEncoderCompressionCcitt4), "CCITT Group 4",
                        "min-is-white"},
        CompressionCase{"BilevelWithoutParameterIsG4", PixelFormat::Bilevel, true, std::nullopt,
                        "CCITT Group 4", "min-is-white"},
        CompressionCase{"BilevelUncompressed", PixelFormat::Bilevel, false,
                        encoderCompression(kEncoderCompressionNone), "None", "min-is-black"},
        CompressionCase{"GreyLzw", PixelFormat::Grey8, false,
                        encoderCompression(kEncoderCompressionLzw), "LZW", "min-is-black"},
        CompressionCase{"ColourLzw", PixelFormat::Rgb24, false,
                        encoderCompression(kEncoderCompressionLzw), "LZW", "RGB color"},
        CompressionCase{"ColourWithoutParameterIsLzw", PixelFormat::Rgb24, false, std::nullopt,
                        "LZW", "RGB color"},
        CompressionCase{"GreyUncompressed", PixelFormat::Grey8, false,
                        encoderCompression(kEncoderCompressionNone), "None", "min-is-black"}),
    [](const testing::TestParamInfo<CompressionCase>& row) { return row.param.name; });

// A document goes through a fixed order: save with the multi-frame flag writes the first page and
// leaves the document open, saveAdd appends pages, and release finishes it. The refused calls in
// between must not disturb that order.
TEST(TiffDocument, ThreePagesMakeThreeDirectoriesOnceTheDocumentIsReleased) {
    TempFolder folder;
    const std::string path = folder.file("document.tif");
    const CodecEntry& tiff = *findImageEncoder("image/tiff");
    Image document = Image::fromFrame(pageFor(PixelFormat::Bilevel, true));
    ASSERT_EQ(document.save(path, tiff, encoderSaveFlag(kEncoderValueMultiFrame)), ImageStatus::Ok)
        << document.lastError();
    EXPECT_TRUE(document.hasOpenDocument());
    // While a document is open, a second save on the same image is refused. The document survives
    // the refusal, as the pages added next show.
    EXPECT_EQ(document.save(path, tiff, encoderSaveFlag(kEncoderValueMultiFrame)),
              ImageStatus::WrongState);

    Image grey = Image::fromFrame(pageFor(PixelFormat::Grey8));
    Image colour = Image::fromFrame(pageFor(PixelFormat::Rgb24));
    // The multi-frame flag starts a document and does not add to one, so saveAdd refuses it. Had
    // this call written a page, the count of directories below would be 4.
    EXPECT_EQ(document.saveAdd(grey, encoderSaveFlag(kEncoderValueMultiFrame)),
              ImageStatus::InvalidParameter);
    // Pages are numbered in the order they are added: grey becomes frame 1 and colour frame 2,
    // after the bilevel page at 0.
    ASSERT_EQ(document.saveAdd(grey, encoderSaveFlag(kEncoderValueFrameDimensionPage)),
              ImageStatus::Ok)
        << document.lastError();
    ASSERT_EQ(document.saveAdd(colour, encoderSaveFlag(kEncoderValueFrameDimensionPage)),
              ImageStatus::Ok);
    // The document has to be released before tiffinfo and fromFile look at the file.
    EXPECT_EQ(document.release(), ImageStatus::Ok) << document.lastError();
    // The flag is right this time, but grey was never saved as a document and so has none open to
    // add to.
    EXPECT_EQ(grey.saveAdd(colour, encoderSaveFlag(kEncoderValueFrameDimensionPage)),
              ImageStatus::WrongState);

    const std::string info = commandOutput("tiffinfo '" + path + "' 2>&1");
    std::size_t directories = 0;
    // The search resumes one character after the last match; starting at the match itself would
    // find it again without end.
    for (auto at = info.find("TIFF Directory at offset"); at != std::string::npos;
         at = info.find("TIFF Directory at offset", at + 1)) {
        ++directories;
    }
    EXPECT_EQ(directories, 3u) << info;
    // No compression was asked for on any page, so these are the encoder's own choices: Group 4
    // for the bilevel page and LZW for the others.
    EXPECT_NE(info.find("CCITT Group 4"), std::string::npos);
    EXPECT_NE(info.find("LZW"), std::string::npos);

    Image read;
    ASSERT_EQ(Image::fromFile(path, read), ImageStatus::Ok) << read.lastError();
    EXPECT_EQ(read.frameCount(), 3);
    // Directly after loading, frame 0 is the active one, so the format is that of the first page.
    EXPECT_EQ(read.pixelFormat(), PixelFormat::Bilevel);
    // Selecting a frame replaces both pixels and format. Going to 2 first and then back to 1 shows
    // that frames can be reached in any order.
    ASSERT_EQ(read.selectActiveFrame(2), ImageStatus::Ok) << read.lastError();
    EXPECT_EQ(read.pixelFormat(), PixelFormat::Rgb24);
    EXPECT_TRUE(samePixels(read.frame(), colour.frame()));
    ASSERT_EQ(read.selectActiveFrame(1), ImageStatus::Ok);
    EXPECT_TRUE(samePixels(read.frame(), grey.frame()));
    // Frames count from 0, so 3 is one past the last. The refused call leaves the earlier
    // selection, frame 1, in place.
    EXPECT_EQ(read.selectActiveFrame(3), ImageStatus::InvalidParameter);
    EXPECT_EQ(read.activeFrame(), 1);
    // identify prints one line per page. The doubled backslash leaves \n in the command for
    // identify to turn into a line break, and the single quotes keep the shell from touching it.
    EXPECT_EQ(commandOutput("/usr/bin/identify -format '%w %h %x\\n' '" + path + "'"),
              "301 97 300\n301 97 300\n301 97 300\n");
}

// The values decide how the bytes are made; both tests of TiffFromMemory run on each set of them.
struct MemoryCase {
    const char* name;
    PixelFormat format;
    bool zeroIsWhite;
    std::uint16_t compression;
    std::uint32_t rowsPerStrip;

    friend void PrintTo(const MemoryCase& c, std::ostream* os) {
        test::printRow(os, c.name, "format", c.format, "zeroIsWhite", c.zeroIsWhite, "compression",
                       c.compression, "rowsPerStrip", c.rowsPerStrip);
    }
};

class TiffFromMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(TiffFromMemory, GivesThePixelsAndResolutionPutIn) {
    const auto& c = GetParam();
    ImageFrame page = pageFor(c.format, c.zeroIsWhite);
    // The two values differ from each other and from the fixture's 300, so swapped axes or a
    // default used instead of the tags would be noticed.
    page.xDpi = 200;
    page.yDpi = 400;
    const std::vector<std::uint8_t> bytes = test::tiffInMemory(page, c.compression, c.rowsPerStrip);

    Image image;
    ASSERT_EQ(Image::fromMemory(bytes, image), ImageStatus::Ok) << image.lastError();
    EXPECT_EQ(image.pixelFormat(), c.format);
    // The flag is expected for bilevel pages alone; for the deeper formats it must come back
    // false.
    EXPECT_EQ(image.frame().zeroIsWhite, c.format == PixelFormat::Bilevel && c.zeroIsWhite);
    EXPECT_TRUE(samePixels(image.frame(), page));
    EXPECT_DOUBLE_EQ(image.xDpi(), 200);
    EXPECT_DOUBLE_EQ(image.yDpi(), 400);
    EXPECT_EQ(image.frameCount(), 1);
}

// A file of one page is read by the codec straight from the file (an uncompressed page with
// one read into the frame): the image is the one the same bytes give from memory.
TEST_P(TiffFromMemory, TheSameBytesAsAFileGiveTheSameImage) {
    const auto& c = GetParam();
    ImageFrame page = pageFor(c.format, c.zeroIsWhite);
    page.xDpi = 200;
    page.yDpi = 400;
    const std::vector<std::uint8_t> bytes = test::tiffInMemory(page, c.compression, c.rowsPerStrip);
    TempFolder folder;
    // The string is built from a range and not from a pointer, so zero bytes among the pixels do
    // not end it early.
    std::string path = folder.write("page.tif", std::string(bytes.begin(), bytes.end()));

    Image fromMemory;
    Image fromFile;
    ASSERT_EQ(Image::fromMemory(bytes, fromMemory), ImageStatus::Ok) << fromMemory.lastError();
    ASSERT_EQ(Image::fromFile(path, fromFile), ImageStatus::Ok) << fromFile.lastError();
    // Everything the two readers produce is compared between them, while the resolutions are
    // checked against the values put in, so that a mistake shared by both readers cannot hide.
    EXPECT_EQ(fromFile.pixelFormat(), fromMemory.pixelFormat());
    EXPECT_EQ(fromFile.frame().zeroIsWhite, fromMemory.frame().zeroIsWhite);
    EXPECT_TRUE(samePixels(fromFile.frame(), fromMemory.frame()));
    EXPECT_DOUBLE_EQ(fromFile.xDpi(), 200);
    EXPECT_DOUBLE_EQ(fromFile.yDpi(), 400);
    EXPECT_EQ(fromFile.frameCount(), 1);

    // Cut inside its pixels, the file fails as the same bytes fail from memory.
    const std::vector<std::uint8_t> cut(
        bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    // The cut file gets a name of its own and leaves the complete one as it was.
    path = folder.write("cut.tif", std::string(cut.begin(), cut.end()));
    Image cutFromMemory;
    Image cutFromFile;
    // No particular error is demanded: what counts is that both ways give the same status and the
    // same message, and that the failed read leaves no half-filled image.
    EXPECT_EQ(Image::fromFile(path, cutFromFile), Image::fromMemory(cut, cutFromMemory));
    EXPECT_EQ(cutFromFile.lastError(), cutFromMemory.lastError());
    EXPECT_TRUE(cutFromFile.empty());
}

// The strip heights do not divide the 97 rows, so the last strip is short: strips of 7 leave 6
// rows, of 9 leave 7, of 16 leave 1 and of 5 leave 2.
INSTANTIATE_TEST_SUITE_P(
    Pages, TiffFromMemory,
    testing::Values(
        MemoryCase{"Group4WhiteIsZero", PixelFormat::Bilevel, true, COMPRESSION_CCITTFAX4, 0},
        MemoryCase{"BilevelUncompressed", PixelFormat::Bilevel, false, COMPRESSION_NONE, 0},
        MemoryCase{"BilevelLzwStrips", PixelFormat::Bilevel, false, COMPRESSION_LZW, 7},
        MemoryCase{"GreyUncompressed", PixelFormat::Grey8, false, COMPRESSION_NONE, 0},
        MemoryCase{"GreyUncompressedStrips", PixelFormat::Grey8, false, COMPRESSION_NONE, 9},
        MemoryCase{"GreyLzw", PixelFormat::Grey8, false, COMPRESSION_LZW, 0},
        MemoryCase{"ColourUncompressed", PixelFormat::Rgb24, false, COMPRESSION_NONE, 0},
        MemoryCase{"ColourLzwStrips", PixelFormat::Rgb24, false, COMPRESSION_LZW, 16},
        MemoryCase{"ColourPackBits", PixelFormat::Rgb24, false, COMPRESSION_PACKBITS, 5}),
    [](const testing::TestParamInfo<MemoryCase>& row) { return row.param.name; });

// Width, offset and fill order each can stop the rows from being used where they lie; viewed
// states the expected answer.
struct ViewCase {
    const char* name;
    PixelFormat format;
    std::int32_t width;
    std::size_t offset; // where the file starts in its buffer
    std::uint16_t fillOrder;
    bool viewed;

    friend void PrintTo(const ViewCase& c, std::ostream* os) {
        test::printRow(os, c.name, "format", c.format, "width", c.width, "offset", c.offset,
                       "fillOrder", c.fillOrder, "viewed", c.viewed);
    }
};

class TiffRowsInPlace : public testing::TestWithParam<ViewCase> {};

// An uncompressed page taken in place is the image that decoding the same bytes gives; a page
// whose rows do not lie as a frame holds them is refused, to be decoded.
TEST_P(TiffRowsInPlace, GiveTheDecodedImageOrAreRefused) {
    const auto& c = GetParam();
    // The height of 23 is repeated in the tags and the row loop below, and all of them have to
    // change together.
    ImageFrame page = test::pageOf(c.format, c.width, 23);
    TempFolder folder;
    const std::string path = folder.file("page.tif");
    {
        TIFF* tiff = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tiff, nullptr);
        const bool colour = c.format == PixelFormat::Rgb24;
        // TIFFSetField takes a variable argument list, so the compiler converts nothing to the
        // type a tag expects. The cast and the u suffixes supply the 32-bit unsigned values
        // libtiff reads for these tags.
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(c.width));
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 23u);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, c.format == PixelFormat::Bilevel ? 1 : 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, colour ? 3 : 1);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        // With the reversed order libtiff turns round the bits of each byte as it writes, at 8
        // bits per sample too, so the stored bytes no longer match those of a frame.
        TIFFSetField(tiff, TIFFTAG_FILLORDER, c.fillOrder);
        // All 23 rows go into one strip, so they lie one after another in the file.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 23u);
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 150.0f);
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 300.0f);
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        for (std::uint32_t y = 0; y < 23; ++y) {
            // libtiff takes as many bytes as the tags give a row and leaves out the frame's
            // padding: a colour row of 63 pixels is 189 bytes in the file.
            ASSERT_EQ(TIFFWriteScanline(tiff, page.row(static_cast<std::int32_t>(y)), y), 1);
        }
        // Closing writes the directory, so the file is complete, and may be read, only after this
        // call.
        TIFFClose(tiff);
    }
    const std::string file = test::readFile(path);
    // Held in 32-bit words, so that the offset alone decides how the rows are aligned.
    std::vector<std::uint32_t> words((c.offset + file.size()) / 4 + 1);
    // The span owns nothing, and an image taken in place points into the same storage. The words
    // are declared before that image and so outlive it.
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(words.data()) + c.offset,
                                        file.size());
    std::copy(file.begin(), file.end(), bytes.begin());

    Image decoded;
    ASSERT_EQ(Image::fromMemory(bytes, decoded), ImageStatus::Ok) << decoded.lastError();
    Image viewed;
    ASSERT_EQ(Image::overUncompressedTiff(bytes, viewed), c.viewed);
    if (!c.viewed) {
        // A refusal leaves the image empty, so the caller can go on to decode the same bytes.
        EXPECT_TRUE(viewed.empty());
        return;
    }
    // A pixel address inside the buffer proves that the rows were not copied; equal pixels alone
    // would not.
    EXPECT_GE(viewed.frame().pixels(), bytes.data());
    EXPECT_LT(viewed.frame().pixels(), bytes.data() + bytes.size());
    EXPECT_EQ(viewed.pixelFormat(), decoded.pixelFormat());
    // The bytes can be compared in one piece only if both images space their rows alike.
    EXPECT_EQ(viewed.frame().stride(), decoded.frame().stride());
    EXPECT_EQ(
        std::memcmp(viewed.frame().pixels(), decoded.frame().pixels(), decoded.frame().byteCount()),
        0);
    EXPECT_EQ(viewed.frame().zeroIsWhite, decoded.frame().zeroIsWhite);
    EXPECT_DOUBLE_EQ(viewed.xDpi(), 150);
    EXPECT_DOUBLE_EQ(viewed.yDpi(), 300);
    EXPECT_EQ(viewed.frameCount(), 1);
}

// A frame's rows are padded to 4 bytes. 64 colour pixels take 192 bytes and need none, while 63
// take 189 and would need 3 more, and 70 bilevel pixels take 9 bytes and would need 12. An offset
// of 2 moves the rows off the word boundary.
INSTANTIATE_TEST_SUITE_P(
    Pages, TiffRowsInPlace,
    testing::Values(
        ViewCase{"Colour", PixelFormat::Rgb24, 64, 0, FILLORDER_MSB2LSB, true},
        ViewCase{"Grey", PixelFormat::Grey8, 64, 0, FILLORDER_MSB2LSB, true},
        ViewCase{"Bilevel", PixelFormat::Bilevel, 64, 0, FILLORDER_MSB2LSB, true},
        ViewCase{"ColourPaddedRows", PixelFormat::Rgb24, 63, 0, FILLORDER_MSB2LSB, false},
        ViewCase{"BilevelPaddedRows", PixelFormat::Bilevel, 70, 0, FILLORDER_MSB2LSB, false},
        ViewCase{"GreyOffTheWordBoundary", PixelFormat::Grey8, 64, 2, FILLORDER_MSB2LSB, false},
        ViewCase{"BilevelOtherFillOrder", PixelFormat::Bilevel, 64, 0, FILLORDER_LSB2MSB, false},
        ViewCase{"ColourOtherFillOrder", PixelFormat::Rgb24, 64, 0, FILLORDER_LSB2MSB, false}),
    [](const testing::TestParamInfo<ViewCase>& row) { return row.param.name; });

} // namespace
} // namespace quillet
