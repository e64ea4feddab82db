// TIFF strips coded side by side on the encoder pool: the file of many threads is the file of
// one, byte for byte, pixel for pixel and as tiffinfo and ImageMagick read it, for every depth
// and compression, single pages and documents alike; and the pool runs every part once.

#include "pipeline/codecs/EncoderPool.h"
#include "pipeline/codecs/Image.h"
#include "support/ImageFixtures.h"
#include "support/PoolHeldTo.h"
#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillet {
namespace {

using test::commandOutput;
using test::PoolHeldTo;
using test::readFile;
using test::runCommand;
using test::samePixels;
using test::TempFolder;

struct StripCase {
    const char* name;
    PixelFormat format;
    bool zeroIsWhite;
    // The same parameter is used for both saves, so the number of threads is all that differs
    // between the two files.
    std::optional<EncoderParameter> parameter;

    friend void PrintTo(const StripCase& c, std::ostream* os) {
        test::printRow(os, c.name, "format", c.format, "zeroIsWhite", c.zeroIsWhite, "parameter",
                       c.parameter);
    }
};

ImageFrame pageFor(const StripCase& c, std::int32_t width, std::int32_t height) {
    return c.format == PixelFormat::Bilevel ? test::textPage(width, height, c.zeroIsWhite)
                                            : test::pageOf(c.format, width, height);
}

// tiffinfo's report without the line that names the file.
std::string tiffinfoOf(const std::string& path) {
    // The report's first line holds the path, which differs between the two files and would make
    // equal reports unequal. A report without a line break is returned whole.
    const std::string info = commandOutput("tiffinfo '" + path + "' 2>&1");
    const auto firstLine = info.find('\n');
    return firstLine == std::string::npos ? info : info.substr(firstLine + 1);
}

// ImageMagick's count of the pixels that differ between page `page` of two files.
std::string pageCompare(const std::string& one, const std::string& many, std::int32_t page) {
    // This builds the command and leaves running it to the caller. The page number goes inside the
    // quotes with the path, null: discards the difference picture, and the count, which compare
    // writes to its error output, is redirected so it can be read.
    std::string command = "compare -metric AE ";
    for (const std::string* path : {&one, &many}) {
        command.append("'").append(*path).append("[").append(std::to_string(page)).append("]' ");
    }
    return command.append("null: 2>&1");
}

// Equal bytes alone would not show that the file is valid, so tiffinfo, ImageMagick and this codec
// each read it too. A failed ASSERT leaves this helper, not the test that called it.
void expectSameFile(const std::string& one, const std::string& many) {
    EXPECT_EQ(readFile(one), readFile(many)) << one << " and " << many << " differ";
    EXPECT_EQ(tiffinfoOf(one), tiffinfoOf(many));
    Image a;
    Image b;
    ASSERT_EQ(Image::fromFile(one, a), ImageStatus::Ok) << a.lastError();
    ASSERT_EQ(Image::fromFile(many, b), ImageStatus::Ok) << b.lastError();
    // The loop counts by the first file's pages and selects the same number in the second, so the
    // counts must agree first.
    ASSERT_EQ(a.frameCount(), b.frameCount());
    for (std::int32_t page = 0; page < a.frameCount(); ++page) {
        const auto compared = runCommand(pageCompare(one, many, page));
        EXPECT_EQ(compared.output, "0") << "page " << page << ": " << compared.output;
        ASSERT_EQ(a.selectActiveFrame(page), ImageStatus::Ok);
        ASSERT_EQ(b.selectActiveFrame(page), ImageStatus::Ok);
        EXPECT_TRUE(samePixels(a.frame(), b.frame())) << "page " << page;
    }
}

class TiffStrips : public testing::TestWithParam<StripCase> {};

TEST_P(TiffStrips, ManyThreadsWriteTheFileOfOne) {
    const auto& c = GetParam();
    TempFolder folder;
    const CodecEntry& encoder = *findImageEncoder("image/tiff");
    // Rows of the frame padded to 4 bytes and rows without padding; a last strip cut short.
    for (const auto& [width, height] : {std::pair{301, 517}, std::pair{400, 203}}) {
        // A colour row of 301 pixels is 903 bytes and is padded to 904 in the frame, while one of
        // 400 pixels is 1200 and needs no padding. One image serves both saves.
        Image image = Image::fromFrame(pageFor(c, width, height));
        const std::string one = folder.file("one.tif");
        const std::string many = folder.file("many.tif");
        {
            // The block ends this hold on the pool before the next one begins, so the two limits
            // never overlap.
            PoolHeldTo held(1);
            ASSERT_EQ(image.save(one, encoder, c.parameter), ImageStatus::Ok) << image.lastError();
        }
        {
            PoolHeldTo held(5);
            ASSERT_EQ(image.save(many, encoder, c.parameter), ImageStatus::Ok) << image.lastError();
        }
        expectSameFile(one, many);
        Image read;
        ASSERT_EQ(Image::fromFile(many, read), ImageStatus::Ok) << read.lastError();
        // Two files can be equal and equally wrong, so the one written by many threads is also
        // compared with the page it came from.
        EXPECT_TRUE(samePixels(read.frame(), image.frame()));
    }
}

// Each case names its compression. What the encoder picks without being told is left to the test
// of documents below.
INSTANTIATE_TEST_SUITE_P(
    Pages, TiffStrips,
    testing::Values(StripCase{"BilevelLzw", PixelFormat::Bilevel, false,
                              encoderCompression(kEncoderCompressionLzw)},
                    StripCase{"BilevelG4WhiteIsZero", PixelFormat::Bilevel, true,
                              encoderCompression(kEncoderCompressionCcitt4)},
                    StripCase{"BilevelUncompressed", PixelFormat::Bilevel, false,
                              encoderCompression(kEncoderCompressionNone)},
                    StripCase{"GreyLzw", PixelFormat::Grey8, false,
                              encoderCompression(kEncoderCompressionLzw)},
                    StripCase{"GreyUncompressed", PixelFormat::Grey8, false,
                              encoderCompression(kEncoderCompressionNone)},
                    StripCase{"ColourLzw", PixelFormat::Rgb24, false,
                              encoderCompression(kEncoderCompressionLzw)},
                    StripCase{"ColourUncompressed", PixelFormat::Rgb24, false,
                              encoderCompression(kEncoderCompressionNone)},
                    StripCase{"ColourWithAlphaLzw", PixelFormat::Argb32, false,
                              encoderCompression(kEncoderCompressionLzw)}),
    [](const testing::TestParamInfo<StripCase>& row) { return row.param.name; });

// A document's pages take the default coding of their depth: Group 4, LZW with the predictor.
TEST(TiffStripsOfDocuments, PagesOfManyThreadsAreThoseOfOne) {
    TempFolder folder;
    const CodecEntry& encoder = *findImageEncoder("image/tiff");
    // The lambda returns nothing, as ASSERT requires, and a failed ASSERT ends the lambda alone.
    const auto writeDocument = [&](const std::string& path, std::size_t threads) {
        // Declared before the document and so destroyed after it, the hold covers the first page,
        // the added pages and the release.
        PoolHeldTo held(threads);
        Image document = Image::fromFrame(test::pageOf(PixelFormat::Rgb24, 333, 250));
        ASSERT_EQ(document.save(path, encoder, encoderSaveFlag(kEncoderValueMultiFrame)),
                  ImageStatus::Ok)
            << document.lastError();
        for (const PixelFormat format :
             {PixelFormat::Bilevel, PixelFormat::Grey8, PixelFormat::Argb32}) {
            // A page lives for one turn of the loop, so the open document cannot depend on its
            // frame once saveAdd has returned.
            Image page =
                Image::fromFrame(format == PixelFormat::Bilevel ? test::textPage(291, 401, true)
                                                                : test::pageOf(format, 291, 180));
            ASSERT_EQ(document.saveAdd(page, encoderSaveFlag(kEncoderValueFrameDimensionPage)),
                      ImageStatus::Ok)
                << document.lastError();
        }
        EXPECT_EQ(document.release(), ImageStatus::Ok) << document.lastError();
    };
    writeDocument(folder.file("one.tif"), 1);
    writeDocument(folder.file("many.tif"), 4);
    expectSameFile(folder.file("one.tif"), folder.file("many.tif"));
}

TEST(EncoderPool, RunsEveryPartOnceForCallersAtOnce) {
    // This pool is separate from the shared one, so limits set by other tests do not affect it.
    EncoderPool pool(4);
    constexpr std::size_t kParts = 1000;
    // There is one counter for each pair of caller and part: part 5 of caller 2 counts at 2005.
    // Calls from different callers therefore cannot make up for one another. Atomics cannot be
    // copied or moved, so the vector gets its full size at once.
    std::vector<std::atomic<int>> calls(3 * kParts);
    std::vector<std::thread> callers;
    for (std::size_t caller = 0; caller < 3; ++caller) {
        // The caller's number is captured by value because the loop changes it while the threads
        // run. The rest is captured by reference and outlives the threads through the joins below.
        callers.emplace_back([&, caller] {
            for (int round = 0; round < 20; ++round) {
                pool.run(kParts, [&](std::size_t i) { calls[caller * kParts + i].fetch_add(1); });
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // Each caller makes 20 runs, so a lower count means a lost part and a higher one a part
        // run twice.
        ASSERT_EQ(calls[i].load(), 20) << "part " << i;
    }
    // The callback fails the test if it is called at all, so a run of zero parts has to return
    // without touching it.
    pool.run(0, [](std::size_t) { FAIL() << "a run of no parts calls nothing"; });
}

} // namespace
} // namespace quillet
