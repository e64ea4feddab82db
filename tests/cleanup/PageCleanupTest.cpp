// The clean-up of pages on pages drawn here with leptonica's own bitmap font: what is blank
// and what is not, straightening measured on a drawn rule, and pages turned upright compared
// pixel for pixel with the page as it was drawn.

#include "cleanup/PageCleanup.h"

#include "cleanup/PagePixels.h"
#include "config/DiagLog.h"
#include "pagestore/TempTiffFile.h"
#include "platform/Environment.h"
#include "records/PageHeader.h"
#include "records/ScanJobState.h"
#include "support/DrawnPages.h"
#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quillet {
namespace {

using namespace test::drawn;
constexpr int kDpi = 300;

// Paper: grey levels around 235 with a spread of 4.
void addPaperNoise(Pix* page) {
    std::mt19937 random(7);
    std::normal_distribution<double> level(235.0, 4.0);
    for (int y = 0; y < pixGetHeight(page); ++y) {
        for (int x = 0; x < pixGetWidth(page); ++x) {
            l_uint32 value = 0;
            pixGetPixel(page, x, y, &value);
            if (value == 255) {
                pixSetPixel(page, x, y,
                            static_cast<l_uint32>(std::clamp(level(random), 0.0, 255.0)));
            }
        }
    }
}

// The grey page's rows compared with `pix`, pixel for pixel.
int differingPixels(const PageJob& page, Pix* pix) {
    if (page.width != pixGetWidth(pix) || page.height != pixGetHeight(pix)) {
        return -1;
    }
    const std::uint8_t* rows = page.imageData.data() + kPageHeaderSize;
    int differing = 0;
    for (int y = 0; y < page.height; ++y) {
        for (int x = 0; x < page.width; ++x) {
            l_uint32 value = 0;
            pixGetPixel(pix, x, y, &value);
            differing += rows[static_cast<std::size_t>(y) * page.width + x] != value;
        }
    }
    return differing;
}

// The slope of the drawn rule in degrees, from the middle row of its ink in two columns far
// apart (rows 320 to 500 hold the rule and nothing else, upright or 3.5 degrees askew).
double ruleSlope(const PageJob& page) {
    const std::uint8_t* rows = page.imageData.data() + kPageHeaderSize;
    const auto centre = [&](int x) {
        double sum = 0;
        int count = 0;
        for (int y = 320; y < 500; ++y) {
            if (rows[static_cast<std::size_t>(y) * page.width + x] < 128) {
                sum += y;
                ++count;
            }
        }
        return count > 0 ? sum / count : 0.0;
    };
    const int a = 500;
    const int b = 1980;
    return std::atan2(centre(b) - centre(a), b - a) * 180.0 / 3.14159265358979;
}

class PageCleanupTest : public ::testing::Test {
protected:
    struct Discard final : PageConversion {
        void convertPage(PageJob&) override {}
    };
    test::TempFolder folder;
    DiagLog log{folder.path()};
    Discard discard;
    PageCleanup cleanup{log, discard};
};

struct BlankCase {
    const char* name;
    void (*draw)(Pix*);
    bool blank;
    bool borderline = false; // kept, unless reading finds no word on it

    friend void PrintTo(const BlankCase& c, std::ostream* os) {
        test::printRow(os, c.name, "blank", c.blank, "borderline", c.borderline);
    }
};

class BlankPages : public PageCleanupTest, public ::testing::WithParamInterface<BlankCase> {};

// A page is left out only when nothing but dust, shadows and paper is on it: one line of text,
// one page number or one signature line keeps it, however little ink that is, and however much
// ink lies in the margins it is blank. Only a page of nothing but blots (smudges, or a word in
// heavy strokes) is borderline: a single stroke among them keeps a page out of that. Grey, and
// bilevel as a scanner thresholds it.
TEST_P(BlankPages, AreTheOnesWithoutAnyText) {
    const BlankCase& c = GetParam();
    Page pix = whitePage();
    c.draw(pix.get());
    Page bw(pixThresholdToBinary(pix.get(), 128));
    for (Pix* drawn : {pix.get(), bw.get()}) {
        const PageJob page = pageJobOf(drawn);
        const BlankMeasure measure =
            cleanup.measureBlankPage(page, {page.imageData.data(), page.imageData.size()});
        EXPECT_EQ(measure.blank, c.blank)
            << pixGetDepth(drawn) << " bpp: ink left " << measure.inkLeft << " in "
            << measure.piecesLeft << " pieces";
        EXPECT_EQ(measure.borderline, c.borderline)
            << pixGetDepth(drawn) << " bpp: ink left " << measure.inkLeft << " in "
            << measure.piecesLeft << " pieces";
        if (measure.borderline) {
            // The area to be read lies within the body and holds every piece left: with it
            // painted white, the page is blank.
            const InkArea& area = measure.inkArea;
            EXPECT_GE(area.x, 74);
            EXPECT_GE(area.y, 105);
            EXPECT_LE(area.x + area.width, kA4Width - 74);
            EXPECT_LE(area.y + area.height, kA4Height - 105);
            Page painted(pixCopy(nullptr, drawn));
            pixRasterop(painted.get(), area.x, area.y, area.width, area.height,
                        pixGetDepth(drawn) == 1 ? PIX_CLR : PIX_SET, nullptr, 0, 0);
            const PageJob without = pageJobOf(painted.get());
            EXPECT_TRUE(
                cleanup.isBlank(without, {without.imageData.data(), without.imageData.size()}));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, BlankPages,
    ::testing::Values(BlankCase{"Empty", [](Pix*) {}, true},
                      BlankCase{"DustAndShadows", addDust, true},
                      BlankCase{"PaperWithDust",
                                [](Pix* p) {
                                    addPaperNoise(p);
                                    addDust(p);
                                },
                                true},
                      BlankCase{"AShadowFillingTheMargin",
                                [](Pix* p) {
                                    // 70 columns of the 74 of the left margin band, and
                                    // specks: far more ink than a page of text holds.
                                    pixRasterop(p, 0, 0, 70, kA4Height, PIX_CLR, nullptr, 0, 0);
                                    addDust(p);
                                },
                                true},
                      BlankCase{"OnlyASignatureLine",
                                [](Pix* p) { write(p, "Signature ______ Date ______", 300, 2900); },
                                false},
                      BlankCase{"OnlyAPageNumber",
                                [](Pix* p) {
                                    addDust(p);
                                    write(p, "4", 1230, 3330);
                                },
                                false},
                      BlankCase{"OneLineOnPaper",
                                [](Pix* p) {
                                    addPaperNoise(p);
                                    write(p, kText[0], 300, 600);
                                },
                                false},
                      BlankCase{"ALetter",
                                [](Pix* p) {
                                    Page l = letter();
                                    pixCopy(p, l.get());
                                },
                                false},
                      BlankCase{"Smudges",
                                [](Pix* p) {
                                    addDust(p);
                                    addSmudges(p);
                                },
                                false, true},
                      BlankCase{"AWordStampedAmongSmudges",
                                [](Pix* p) {
                                    addSmudges(p);
                                    stamp(p, "PAID", 1100, 1700);
                                },
                                false, true},
                      BlankCase{"APageNumberAmongSmudges",
                                [](Pix* p) {
                                    addSmudges(p);
                                    write(p, "4", 1230, 3330);
                                },
                                false},
                      BlankCase{"ASignatureLineAmongSmudges",
                                [](Pix* p) {
                                    addSmudges(p);
                                    write(p, "Signature ______ Date ______", 300, 2900);
                                },
                                false}),
    test::RowName());

// A bilevel page is measured as it came: a dusty one is blank, one holding a page number not.
TEST_F(PageCleanupTest, BilevelPagesAreMeasuredToo) {
    for (const bool withNumber : {false, true}) {
        Page grey = whitePage();
        addDust(grey.get());
        if (withNumber) {
            write(grey.get(), "12", 1230, 3330);
        }
        Page bw(pixThresholdToBinary(grey.get(), 128));
        const PageJob page = pageJobOf(bw.get());
        EXPECT_EQ(cleanup.isBlank(page, {page.imageData.data(), page.imageData.size()}),
                  !withNumber)
            << "with number " << withNumber;
    }
}

// A page drawn 3.5 degrees askew comes out with its rule level within 0.3 degrees, its size
// kept and its corners white.
TEST_F(PageCleanupTest, AskewPageIsStraightened) {
    Page upright = letter();
    for (const float degrees : {3.5f, -3.5f}) {
        Page askew(pixRotate(upright.get(), degrees * 3.14159265f / 180.0f, L_ROTATE_AREA_MAP,
                             L_BRING_IN_WHITE, 0, 0));
        PageJob page = pageJobOf(askew.get());
        ASSERT_GT(std::fabs(ruleSlope(page)), 3.0) << "the measure sees the drawn skew";
        cleanup.setOptions(CleanupOptions{false, true, false});
        cleanup.cleanPage(page);
        EXPECT_LT(std::fabs(ruleSlope(page)), 0.3) << "drawn at " << degrees;
        EXPECT_EQ(page.width, kA4Width);
        EXPECT_EQ(page.height, kA4Height);
        const std::uint8_t* rows = page.imageData.data() + kPageHeaderSize;
        EXPECT_EQ(rows[0], 255);
        EXPECT_EQ(rows[static_cast<std::size_t>(page.height) * page.width - 1], 255);
    }
}

// A bilevel page turned back stays bilevel: one bit per pixel behind the same header.
TEST_F(PageCleanupTest, BilevelPageStaysBilevelWhenStraightened) {
    Page upright = letter();
    Page askew(pixRotate(upright.get(), 3.5f * 3.14159265f / 180.0f, L_ROTATE_AREA_MAP,
                         L_BRING_IN_WHITE, 0, 0));
    Page bw(pixThresholdToBinary(askew.get(), 128));
    PageJob page = pageJobOf(bw.get());
    const std::size_t size = page.imageData.size();
    cleanup.setOptions(CleanupOptions{false, true, false});
    cleanup.cleanPage(page);
    EXPECT_EQ(page.bitsPerPixel, 1);
    EXPECT_EQ(page.imageData.size(), size);
    EXPECT_EQ(page.imageByteCount, (kA4Width + 7) / 8 * kA4Height);
}

// A straight page, and a page without text, are passed on byte for byte as they came.
TEST_F(PageCleanupTest, PagesWithNothingToTurnAreLeftAsTheyCame) {
    Page straight = letter();
    Page empty = whitePage();
    addDust(empty.get());
    for (Pix* pix : {straight.get(), empty.get()}) {
        PageJob page = pageJobOf(pix);
        const std::vector<std::uint8_t> before(page.imageData.data(),
                                               page.imageData.data() + page.imageData.size());
        cleanup.setOptions(CleanupOptions{false, true, true});
        cleanup.cleanPage(page);
        EXPECT_EQ(std::vector<std::uint8_t>(page.imageData.data(),
                                            page.imageData.data() + page.imageData.size()),
                  before);
    }
}

struct TurnCase {
    const char* name;
    int quarterTurnsFed; // clockwise quarter turns of the page as fed
    friend void PrintTo(const TurnCase& c, std::ostream* os) {
        test::printRow(os, c.name, "fed", c.quarterTurnsFed);
    }
};

class TurnedPages : public PageCleanupTest, public ::testing::WithParamInterface<TurnCase> {};

// A page fed sideways or upside down comes out as it was drawn, pixel for pixel, with width
// and height (and the resolutions) in their places.
TEST_P(TurnedPages, ComeOutUpright) {
    Page upright = letter();
    Page fed(pixRotateOrth(upright.get(), GetParam().quarterTurnsFed));
    PageJob page = pageJobOf(fed.get());
    page.yResolution = 200; // told apart from xResolution
    cleanup.setOptions(CleanupOptions{false, false, true});
    cleanup.cleanPage(page);
    EXPECT_EQ(differingPixels(page, upright.get()), 0);
    const bool sideways = GetParam().quarterTurnsFed % 2 == 1;
    EXPECT_EQ(page.xResolution, sideways ? 200 : kDpi);
    EXPECT_EQ(page.yResolution, sideways ? kDpi : 200);
}

INSTANTIATE_TEST_SUITE_P(Pages, TurnedPages,
                         ::testing::Values(TurnCase{"Upright", 0}, TurnCase{"Clockwise", 1},
                                           TurnCase{"UpsideDown", 2}, TurnCase{"Anticlockwise", 3}),
                         test::RowName());

// A limit on the size of the files this process writes (RLIMIT_FSIZE), with SIGXFSZ ignored so
// that a write beyond it fails with EFBIG, for as long as this lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

struct MappedBilevelCase {
    const char* name;
    int quarterTurnsFed;
    bool limited; // files may not grow beyond half the length of the page's file
    bool turned;

    friend void PrintTo(const MappedBilevelCase& c, std::ostream* os) {
        test::printRow(os, c.name, "fed", c.quarterTurnsFed, "limited", c.limited, "turned",
                       c.turned);
    }
};

class MappedBilevelPages : public PageCleanupTest,
                           public ::testing::WithParamInterface<MappedBilevelCase> {};

// A bilevel page in the mapped temporary file is turned in memory and written over the file.
// It comes out either turned, whole and told by its byte count as written (a quarter turn
// changes that of bilevel rows), or, when the file cannot take it, as it came, byte for byte,
// and the log says so: a write stopped at a limit below the file's length (after the room was
// reserved) is undone.
TEST_P(MappedBilevelPages, ComeOutTurnedOrAsTheyCame) {
    const MappedBilevelCase& c = GetParam();
    const Page upright(pixThresholdToBinary(letter().get(), 128));
    const Page fed(pixRotateOrth(upright.get(), c.quarterTurnsFed));
    PageJob page = pageJobOf(fed.get());
    const std::string before(reinterpret_cast<const char*>(page.imageData.data()),
                             page.imageData.size());
    const std::string path = folder.write("~tmp.tif", before);
    ASSERT_EQ(path, tempFilePath(folder.path()));
    page.imageData.release(); // the page lies in the file
    const PageJob arrived = [&] {
        PageJob copy;
        copy.width = page.width;
        copy.height = page.height;
        copy.imageByteCount = page.imageByteCount;
        return copy;
    }();
    ScanJobState job;
    job.outputFolder = folder.path();
    job.pageInMappedFile = 1;
    Environment environment = Environment::isolatedIn(folder.path());
    environment.runtimeDir = folder.path();
    log.diagLogEnabled = 1;
    PageCleanup mapped(log, discard, &job, &environment);
    mapped.setOptions(CleanupOptions{false, false, true});
    bool turned = false;
    {
        const FileSizeLimit limit(c.limited ? before.size() / 2 : RLIM_INFINITY);
        turned = mapped.cleanPage(page);
    }
    EXPECT_EQ(turned, c.turned);
    const std::string conversionLog = test::readFile(folder.file(DiagLog::kConversionLog));
    const std::string after = test::readFile(path);
    if (c.turned) {
        const std::size_t rows = (static_cast<std::size_t>(pixGetWidth(upright.get())) + 7) / 8 *
                                 static_cast<std::size_t>(pixGetHeight(upright.get()));
        EXPECT_EQ(page.imageByteCount, rows);
        EXPECT_EQ(after.size(), pageHeaderSize(1) + rows);
        const Page written(pixRead(path.c_str()));
        ASSERT_TRUE(written);
        l_int32 same = 0;
        pixEqual(written.get(), upright.get(), &same);
        EXPECT_TRUE(same);
    } else {
        EXPECT_NE(conversionLog.find("Page 1 could not be turned: written as it came"),
                  std::string::npos)
            << conversionLog;
        EXPECT_TRUE(after == before) << "the file was changed";
        EXPECT_EQ(page.width, arrived.width);
        EXPECT_EQ(page.height, arrived.height);
        EXPECT_EQ(page.imageByteCount, arrived.imageByteCount);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, MappedBilevelPages,
    ::testing::Values(MappedBilevelCase{"UpsideDown", 2, false, true},
                      MappedBilevelCase{"Sideways", 1, false, true},
                      MappedBilevelCase{"UpsideDownWriteStoppedMidway", 2, true, false},
                      MappedBilevelCase{"SidewaysWriteStoppedMidway", 1, true, false}),
    test::RowName());

// A page scanned at 600 dpi (the letter at twice its size) fed upside down is turned upright
// too: its orientation is measured at the scale of a 300 dpi page's.
TEST_F(PageCleanupTest, FinePageIsTurnedUpright) {
    const Page upright(pixScale(letter().get(), 2.0f, 2.0f));
    const Page fed(pixRotateOrth(upright.get(), 2));
    PageJob page = pageJobOf(fed.get());
    page.xResolution = page.yResolution = 600;
    cleanup.setOptions(CleanupOptions{false, false, true});
    EXPECT_TRUE(cleanup.cleanPage(page));
    EXPECT_EQ(differingPixels(page, upright.get()), 0);
}

// `pix` (grey) coded as a JPEG stream of quality 85.
std::vector<std::uint8_t> jpegOf(Pix* pix) {
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(pixGetWidth(pix)) * pixGetHeight(pix));
    for (int y = 0; y < pixGetHeight(pix); ++y) {
        for (int x = 0; x < pixGetWidth(pix); ++x) {
            l_uint32 value = 0;
            pixGetPixel(pix, x, y, &value);
            grey[static_cast<std::size_t>(y) * pixGetWidth(pix) + x] =
                static_cast<std::uint8_t>(value);
        }
    }
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, grey.data(), pixGetWidth(pix), 0, pixGetHeight(pix), TJPF_GRAY, &out, &size,
                TJSAMP_GRAY, 85, 0);
    std::vector<std::uint8_t> bytes(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return bytes;
}

// The grey pixels of a JPEG stream of `width` x `height`; empty when it does not decode so.
std::vector<std::uint8_t> greyOfJpeg(const std::uint8_t* bytes, std::size_t size, int width,
                                     int height) {
    tjhandle handle = tjInitDecompress();
    int w = 0;
    int h = 0;
    int subsampling = 0;
    int colourspace = 0;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * height);
    const bool decoded =
        tjDecompressHeader3(handle, bytes, size, &w, &h, &subsampling, &colourspace) == 0 &&
        w == width && h == height &&
        tjDecompress2(handle, bytes, size, grey.data(), width, 0, height, TJPF_GRAY, 0) == 0;
    tjDestroy(handle);
    return decoded ? grey : std::vector<std::uint8_t>();
}

PageJob jpegPageJob(const std::vector<std::uint8_t>& stream, Pix* pix) {
    PageJob page;
    page.width = pixGetWidth(pix);
    page.height = pixGetHeight(pix);
    page.xResolution = page.yResolution = kDpi;
    page.bitsPerPixel = 8;
    page.compression = 6;
    page.format = OutputFormat::JPEG;
    page.imageByteCount = static_cast<std::uint32_t>(stream.size());
    if (page.imageData.allocate(stream.size())) {
        std::memcpy(page.imageData.data(), stream.data(), stream.size());
    }
    return page;
}

// Pixels of `fed` (width x height) turned by `quarterTurns` clockwise quarter turns.
std::vector<std::uint8_t> turned(const std::vector<std::uint8_t>& fed, int width, int height,
                                 int quarterTurns) {
    std::vector<std::uint8_t> out(fed.size());
    const int outWidth = quarterTurns % 2 == 1 ? height : width;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int tx = quarterTurns == 1   ? height - 1 - y
                           : quarterTurns == 2 ? width - 1 - x
                                               : y;
            const int ty = quarterTurns == 1   ? x
                           : quarterTurns == 2 ? height - 1 - y
                                               : width - 1 - x;
            out[static_cast<std::size_t>(ty) * outWidth + tx] =
                fed[static_cast<std::size_t>(y) * width + x];
        }
    }
    return out;
}

// A JPEG page that only needs a quarter turn is turned without decoding when it is whole
// blocks of the coder: the stream stays a JPEG stream of the same coding, and decodes to the
// upright page's pixels within the coder's rounding.
TEST_F(PageCleanupTest, JpegPageIsTurnedLosslessly) {
    Page drawn = letter();
    Box* whole = boxCreate(0, 0, 2480, 3504); // whole blocks of 8 x 8 pixels
    Page upright(pixClipRectangle(drawn.get(), whole, nullptr));
    boxDestroy(&whole);
    Page fed(pixRotateOrth(upright.get(), 2));
    const std::vector<std::uint8_t> stream = jpegOf(fed.get());
    PageJob page = jpegPageJob(stream, fed.get());

    cleanup.setOptions(CleanupOptions{false, false, true});
    cleanup.cleanPage(page);

    const std::vector<std::uint8_t> decoded =
        greyOfJpeg(page.imageData.data(), page.imageByteCount, page.width, page.height);
    ASSERT_FALSE(decoded.empty());
    // Lossless: the turned stream decodes to the fed page's decode turned round, within the
    // inverse transform's rounding; a decode and new coding would differ by far more.
    const std::vector<std::uint8_t> fedDecoded =
        greyOfJpeg(stream.data(), stream.size(), page.width, page.height);
    int worst = 0;
    const std::size_t n = decoded.size();
    for (std::size_t i = 0; i < n; ++i) {
        worst = std::max(worst, std::abs(decoded[i] - fedDecoded[n - 1 - i]));
    }
    EXPECT_LE(worst, 2);
    EXPECT_EQ(page.width, 2480);
    EXPECT_EQ(page.height, 3504);
}

struct JpegTurnCase {
    const char* name;
    int quarterTurnsFed;
    bool lossless;
    OutputFormat format = OutputFormat::JPEG;
    friend void PrintTo(const JpegTurnCase& c, std::ostream* os) {
        test::printRow(os, c.name, "fed", c.quarterTurnsFed, "lossless", c.lossless, "format",
                       static_cast<int>(c.format));
    }
};

class TurnedJpegPages : public PageCleanupTest,
                        public ::testing::WithParamInterface<JpegTurnCase> {};

// An A4 page at 300 dpi is 3508 rows: its last blocks hold 4 rows. A lossless turn keeps every
// pixel only where those part blocks stay along the right or the bottom edge, as the coder
// has them; where the turn would bring them to the top or the left, the transform would drop
// them (trim) or misplace the page by 4 pixels, so the page is decoded, turned and coded
// again. Either way every pixel comes out in its place and the page keeps its size. A page
// bound for a single-page PDF file is turned so too: that file is the page's stream.
TEST_P(TurnedJpegPages, KeepEveryPixelInItsPlace) {
    const JpegTurnCase& c = GetParam();
    Page upright = letter();
    Page fed(pixRotateOrth(upright.get(), c.quarterTurnsFed));
    const std::vector<std::uint8_t> stream = jpegOf(fed.get());
    PageJob page = jpegPageJob(stream, fed.get());
    page.format = c.format;
    const int fedWidth = page.width;
    const int fedHeight = page.height;

    cleanup.setOptions(CleanupOptions{false, false, true});
    cleanup.cleanPage(page);

    ASSERT_EQ(page.width, kA4Width);
    ASSERT_EQ(page.height, kA4Height);
    EXPECT_EQ(page.pdfQuarterTurns, 0);
    const std::vector<std::uint8_t> decoded =
        greyOfJpeg(page.imageData.data(), page.imageByteCount, page.width, page.height);
    ASSERT_FALSE(decoded.empty());
    const std::vector<std::uint8_t> want =
        turned(greyOfJpeg(stream.data(), stream.size(), fedWidth, fedHeight), fedWidth, fedHeight,
               (4 - c.quarterTurnsFed) % 4);
    int worst = 0;
    double sum = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const int off = std::abs(decoded[i] - want[i]);
        worst = std::max(worst, off);
        sum += off;
    }
    EXPECT_LT(sum / static_cast<double>(want.size()), 1.0) << "worst " << worst;
    if (c.lossless) {
        EXPECT_LE(worst, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    A4, TurnedJpegPages,
    ::testing::Values(JpegTurnCase{"Clockwise", 1, false}, JpegTurnCase{"UpsideDown", 2, false},
                      JpegTurnCase{"Anticlockwise", 3, true},
                      JpegTurnCase{"UpsideDownToPdf", 2, false, OutputFormat::PDF}),
    test::RowName());

// Turning by shears is the same turn as leptonica's area mapping, as sharp: a letter turned
// 3.5 degrees and back by each comes out as close to the letter as drawn, and the two turns of
// one page differ by no more than the rounding of their interpolations. Grey and colour.
TEST(RotateByShears, TurnsAsAreaMappingDoes) {
    const Page drawn = letter();
    const Page colour(pixConvert8To32(drawn.get()));
    for (Pix* upright : {drawn.get(), colour.get()}) {
        for (const float degrees : {3.5f, -2.0f, 10.0f}) {
            const float radians = degrees * 3.14159265f / 180.0f;
            const Page byArea(
                pixRotate(upright, radians, L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, 0, 0));
            const PixPtr byShears = rotateByShears(*upright, radians);
            ASSERT_TRUE(byShears);
            ASSERT_EQ(pixGetDepth(byShears.get()), pixGetDepth(upright));
            ASSERT_EQ(pixGetWidth(byShears.get()), kA4Width);
            ASSERT_EQ(pixGetHeight(byShears.get()), kA4Height);
            const Page backByArea(
                pixRotate(byArea.get(), -radians, L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, 0, 0));
            const PixPtr backByShears = rotateByShears(*byShears, -radians);
            const auto meanDifference = [](Pix* one, Pix* other) {
                const auto grey = [](Pix* pix) {
                    return Page(pixGetDepth(pix) == 32 ? pixConvertRGBToLuminance(pix)
                                                       : pixClone(pix));
                };
                const Page difference(pixAbsDifference(grey(one).get(), grey(other).get()));
                l_float32 mean = -1;
                pixGetAverageMasked(difference.get(), nullptr, 0, 0, 1, L_MEAN_ABSVAL, &mean);
                return mean;
            };
            const float areaLoss = meanDifference(backByArea.get(), upright);
            const float shearLoss = meanDifference(backByShears.get(), upright);
            const float apart = meanDifference(byArea.get(), byShears.get());
            EXPECT_LE(shearLoss, areaLoss) << degrees << " degrees";
            EXPECT_LT(apart, 1.0f) << degrees << " degrees";
        }
    }
}

} // namespace
} // namespace quillet
