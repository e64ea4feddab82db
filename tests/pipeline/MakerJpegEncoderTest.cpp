#include "pipeline/MakerJpegEncoder.h"
#include "pipeline/MakerLibrary.h"
#include "pipeline/MakerPdfLibrary.h"
#include "pipeline/maker/MakerJpegRecords.h"
#include "records/ScanJobState.h"
#include "support/TempFolder.h"

#include "support/Command.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sched.h>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace quillet {
namespace {

using test::commandOutput;

// Writes the lowest `bytes` bytes of the value, least significant first, as the 'II' byte order of
// the header demands. 186 in four bytes becomes BA 00 00 00. The caller must have that much room
// at `at`.
void putLe(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A queued 8-bit page as the transfer loop leaves it: the 186-byte TIFF header of the page
// file format, then the rows of grey pixels.
PageJob greyPage(std::int32_t width, std::int32_t height, std::int32_t xDpi, std::int32_t yDpi,
                 const std::vector<std::uint8_t>& pixels) {
    // The header and the job fields are computed from width and height, while the buffer is sized
    // from `pixels`. The two agree only if the caller passes width * height samples.
    PageJob page;
    page.width = width;
    page.height = height;
    page.xResolution = xDpi;
    page.yResolution = yDpi;
    page.bitsPerPixel = 8;
    page.imageByteCount = static_cast<std::uint32_t>(width * height);
    page.format = OutputFormat::JPEG;
    EXPECT_TRUE(page.imageData.allocate(186 + pixels.size()));
    std::uint8_t* h = page.imageData.data();
    h[0] = h[1] = 'I';
    putLe(h + 2, 42, 2);
    putLe(h + 4, 8, 4);
    putLe(h + 8, 13, 2);
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    // TIFF wants directory entries in ascending tag order. Types 3, 4 and 5 are 16-bit, 32-bit and
    // rational; a rational does not fit in an entry, so 282 and 283 hold the offsets 170 and 178
    // instead of the resolutions.
    const Entry entries[13] = {{254, 4, 0},
                               {256, 4, static_cast<std::uint32_t>(width)},
                               {257, 4, static_cast<std::uint32_t>(height)},
                               {258, 3, 8},
                               {259, 3, 1},
                               {262, 3, 1},
                               {273, 4, 186},
                               {277, 3, 1},
                               {278, 4, static_cast<std::uint32_t>(height)},
                               {279, 4, page.imageByteCount},
                               {282, 5, 170},
                               {283, 5, 178},
                               {296, 3, 2}};
    for (int i = 0; i < 13; ++i) {
        // The directory starts at 8 with a two-byte count, so entry i is at 10 + 12 * i. The
        // thirteenth starts at 154 and ends at 166; four bytes for the next directory's offset
        // bring the layout to 170, where the rationals begin.
        std::uint8_t* e = h + 10 + 12 * i;
        putLe(e, entries[i].tag, 2);
        putLe(e + 2, entries[i].type, 2);
        putLe(e + 4, 1, 4);
        // A 16-bit value sits left-justified in the four-byte field, so just its first two bytes
        // are written.
        putLe(e + 8, entries[i].value, entries[i].type == 3 ? 2 : 4);
    }
    // Each resolution is a numerator followed by the denominator 1: 300 dpi is stored as 300/1.
    // The two pairs take 16 bytes and end at 186, where the pixels start.
    putLe(h + 170, static_cast<std::uint32_t>(xDpi), 4);
    putLe(h + 174, 1, 4);
    putLe(h + 178, static_cast<std::uint32_t>(yDpi), 4);
    putLe(h + 182, 1, 4);
    std::memcpy(h + 186, pixels.data(), pixels.size());
    return page;
}

// Soft shapes, the kind of content a grey scan holds.
std::vector<std::uint8_t> greyPixels(int width, int height) {
    // Values stay between 128 - 60 = 68 and 128 + 60 + 31 = 219, so the cast to a byte never wraps
    // and creates no edges beyond those of the small repeating ramp.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[static_cast<std::size_t>(y * width + x)] = static_cast<std::uint8_t>(
                128 + 60 * std::sin(x / 17.0) * std::cos(y / 23.0) + (x + y) % 32);
    return pixels;
}

// Samples are stored row after row with no padding, components interleaved, so a grey image can be
// compared directly with the vector it was made from.
struct DecodedJpeg {
    int width = 0, height = 0, components = 0;
    std::vector<std::uint8_t> pixels;
};

// `base` has to stay the first member: libjpeg hands back a pointer to it, and the error handler
// casts that pointer to the whole struct to reach `escape`.
struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf escape;
};
// libjpeg's standard handler ends the process, which would take the whole test run with it. This
// one must not return to libjpeg either, so it jumps back into decodeJpeg.
extern "C" void onTestJpegError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->escape, 1);
}

// Answers false on a fatal libjpeg error; `out` may then be partly filled. The jump target is set
// before the decompressor is created, so an error during creation is caught too, and `info` starts
// zeroed so that it can be destroyed at that point.
bool decodeJpeg(const std::string& bytes, DecodedJpeg& out) {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onTestJpegError;
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_CreateDecompress(&info, JPEG_LIB_VERSION, sizeof(info));
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    // The output size is final once decompression has started, so the buffer is sized here and not
    // straight after the header is read.
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.components = info.output_components;
    out.pixels.resize(static_cast<std::size_t>(out.width * out.height * out.components));
    while (info.output_scanline < info.output_height) {
        // libjpeg advances output_scanline by the rows it delivered, so the row's address is
        // worked out afresh from it on each pass.
        JSAMPROW row = out.pixels.data() + static_cast<std::size_t>(info.output_scanline) *
                                               static_cast<std::size_t>(out.width * out.components);
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// Peak signal-to-noise ratio in dB for 8-bit samples. `b` must hold at least as many samples as
// `a`. If every sample is off by 4, the mean square is 16 and the result about 36.1 dB, which
// passes a limit of 35; off by 5 gives about 34.2 and fails.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double squares = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        squares += (a[i] - b[i]) * (a[i] - b[i]);
    const double mse = squares / static_cast<double>(a.size());
    // Identical images have no noise and would divide by zero, so they get 99, well above the
    // limit used here.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own job state and
// folder.
class MakerJpegEncoderTest : public ::testing::Test {
protected:
    void queue(PageJob page) { state.pageQueue.push_back(std::move(page)); }
    ScanJobState state;
    test::TempFolder folder;
};

struct GreyCase {
    const char* name;
    int width, height, xDpi, yDpi;

    friend void PrintTo(const GreyCase& c, std::ostream* os) {
        test::printRow(os, c.name, "width", c.width, "height", c.height, "xDpi", c.xDpi, "yDpi",
                       c.yDpi);
    }
};

class MakerJpegEncoderPages : public MakerJpegEncoderTest,
                              public ::testing::WithParamInterface<GreyCase> {};

// The encoded file is a grey JPEG of the page's pixels at quality 50 (35 dB or better on scan
// content) carrying the page's resolution.
TEST_P(MakerJpegEncoderPages, EncodesThePixelsAtTheirResolution) {
    const auto& c = GetParam();
    const auto pixels = greyPixels(c.width, c.height);
    // greyPage copies the pixels behind its header, so `pixels` remains the untouched reference
    // for the comparison below.
    queue(greyPage(c.width, c.height, c.xDpi, c.yDpi, pixels));
    const std::string jpeg = folder.file("page.jpg");

    ASSERT_EQ(EncodeGreyJpeg(state, jpeg, QUILLET_TEST_PROGRAM_FOLDER), 1);

    DecodedJpeg decoded;
    ASSERT_TRUE(decodeJpeg(test::readFile(jpeg), decoded));
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_EQ(decoded.components, 1);
    EXPECT_GE(psnr(pixels, decoded.pixels), 35.0);
    // A second reader checks the density, which decodeJpeg does not report. For the first case the
    // expected text is "827 1169 Gray 100 100".
    EXPECT_EQ(commandOutput("/usr/bin/identify -units PixelsPerInch -format '%w %h %[colorspace] "
                            "%x %y' '" +
                            jpeg + "'"),
              std::to_string(c.width) + " " + std::to_string(c.height) + " Gray " +
                  std::to_string(c.xDpi) + " " + std::to_string(c.yDpi));
    // The page stays queued: the caller removes it when the page is done.
    EXPECT_EQ(state.pageQueue.size(), 1u);
}

// 301 x 97 leaves 5 columns and 1 row beyond whole 8 x 8 blocks, and its unequal resolutions would
// reveal swapped axes. The names become part of the test names, so they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Pages, MakerJpegEncoderPages,
                         ::testing::Values(GreyCase{"A4At100Dpi", 827, 1169, 100, 100},
                                           GreyCase{"OddSizeMixedDpi", 301, 97, 300, 600},
                                           GreyCase{"OnePixel", 1, 1, 200, 200}),
                         [](const auto& row) { return std::string(row.param.name); });

// Pages of a million pixels and more are compressed in bands on the machine's processors; the
// stream is the one of the page compressed whole (as on a machine of one processor).
TEST_F(MakerJpegEncoderTest, LargePagesAreTheStreamOfOneProcessor) {
    // Keeps the processors this thread may use, both to choose one of them and to restore the full
    // set after each encoding.
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    if (CPU_COUNT(&all) < 2) {
        GTEST_SKIP() << "one processor: every page is compressed whole";
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    // Processor 0 may be outside the permitted set, so the first one that is in it is taken.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    // Both sizes pass a million pixels: 8,699,840 and 1,103,151. The second is a multiple of 8 in
    // neither direction, so its right and bottom blocks are partial.
    for (const auto& [width, height] : {std::pair{2480, 3508}, std::pair{1203, 917}}) {
        std::vector<std::uint8_t> pixels = greyPixels(width, height);
        // Noise in a corner: the longest codes.
        std::uint32_t seed = 7;
        for (int y = 0; y < height / 4; ++y) {
            for (int x = 0; x < width / 4; ++x) {
                // The fixed seed gives the same noise on every run, and the unsigned product wraps
                // modulo 2^32 by definition. The top byte is used because the low bits of such a
                // generator repeat after short periods.
                seed = seed * 1664525u + 1013904223u;
                pixels[static_cast<std::size_t>(y * width + x)] =
                    static_cast<std::uint8_t>(seed >> 24);
            }
        }
        std::string streams[2];
        for (int run = 0; run < 2; ++run) {
            // Run 0 is confined to one processor and run 1 may use them all. Threads started
            // during the call inherit the mask.
            ASSERT_EQ(::sched_setaffinity(0, sizeof(cpu_set_t), run == 0 ? &one : &all), 0);
            ScanJobState job;
            job.pageQueue.push_back(greyPage(width, height, 300, 300, pixels));
            const std::string jpeg = folder.file("page" + std::to_string(run) + ".jpg");
            // The result is only stored here and checked after the mask is restored: a failed
            // ASSERT leaves the test at once and would keep later tests on one processor.
            const int encoded = EncodeGreyJpeg(job, jpeg, QUILLET_TEST_PROGRAM_FOLDER);
            ASSERT_EQ(::sched_setaffinity(0, sizeof(all), &all), 0);
            ASSERT_EQ(encoded, 1);
            streams[run] = test::readFile(jpeg);
        }
        // Two empty streams would also compare equal, so this check gives the next one its
        // meaning.
        EXPECT_FALSE(streams[0].empty());
        EXPECT_TRUE(streams[0] == streams[1]) << width << " x " << height;
    }
}

// In every case below the caller falls back to the codec services; nothing is left at the path.
TEST_F(MakerJpegEncoderTest, AnswersZeroWhenThePageOrTheLibraryDoesNotFit) {
    const auto pixels = greyPixels(40, 30);
    // `change` spoils one thing in an otherwise encodable setup. It is a plain function pointer,
    // so the lambdas cannot capture and receive all they need as arguments.
    struct Case {
        const char* name;
        void (*change)(PageJob&, ScanJobState&, const test::TempFolder&, std::string&);
    };
    // In the short buffer case the height goes from 30 to 31, so the rows need 40 * 31 = 1240
    // bytes while 1200 follow the header.
    const Case cases[] = {
        {"no library in the folder",
         [](PageJob&, ScanJobState&, const test::TempFolder& f, std::string& libraries) {
             libraries = f.makeFolder("empty");
         }},
        {"a file of that name that is no library",
         [](PageJob&, ScanJobState&, const test::TempFolder& f, std::string& libraries) {
             libraries = f.makeFolder("bogus");
             f.write("bogus/ZOZadiRavuvoz.so", "not an ELF file");
         }},
        {"no program folder", [](PageJob&, ScanJobState&, const test::TempFolder&,
                                 std::string& libraries) { libraries.clear(); }},
        {"a colour page", [](PageJob& page, ScanJobState&, const test::TempFolder&,
                             std::string&) { page.bitsPerPixel = 24; }},
        {"a compressed page", [](PageJob& page, ScanJobState&, const test::TempFolder&,
                                 std::string&) { page.compression = 6; }},
        {"a buffer shorter than its rows", [](PageJob& page, ScanJobState&, const test::TempFolder&,
                                              std::string&) { page.height += 1; }},
        {"a page in the mapped file", [](PageJob&, ScanJobState& s, const test::TempFolder&,
                                         std::string&) { s.pageInMappedFile = 1; }},
        {"an unwritable path",
         [](PageJob& page, ScanJobState&, const test::TempFolder&, std::string&) {
             page.outputPath = "/nonexistent-folder/page.jpg";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanJobState job;
        // Job, page and library folder are rebuilt for each case, so one case's change cannot be
        // the reason another answers 0.
        PageJob page = greyPage(40, 30, 300, 300, pixels);
        page.outputPath = folder.file("fallback.jpg");
        std::string libraries = QUILLET_TEST_PROGRAM_FOLDER;
        c.change(page, job, folder, libraries);
        // Read after the change, so that a case can redirect the output, and before the page is
        // moved into the queue.
        const std::string path = page.outputPath;
        job.pageQueue.push_back(std::move(page));
        EXPECT_EQ(EncodeGreyJpeg(job, path, libraries), 0);
        EXPECT_TRUE(test::readFile(path).empty());
    }
}

TEST_F(MakerJpegEncoderTest, AnswersZeroForAnEmptyQueue) {
    // Nothing has been queued on the fixture's state, so there is no front page to read.
    EXPECT_EQ(EncodeGreyJpeg(state, folder.file("none.jpg"), QUILLET_TEST_PROGRAM_FOLDER), 0);
}

// The grey intermediate of a PDF page goes into the PDF as it was encoded, at its resolution.
TEST_F(MakerJpegEncoderTest, IntermediateBecomesThePdfPageAsItIs) {
    queue(greyPage(600, 400, 200, 200, greyPixels(600, 400)));
    const std::string pdf = folder.file("page.pdf");
    const std::string jpeg = pdf + "~.jpg";
    ASSERT_EQ(EncodeGreyJpeg(state, jpeg, QUILLET_TEST_PROGRAM_FOLDER), 1);
    ASSERT_EQ(ImageToPdf(jpeg, pdf, QUILLET_TEST_PROGRAM_FOLDER), 1);

    const std::string listing = commandOutput("pdfimages -list '" + pdf + "'");
    // The blanks around the numbers belong to the search text: they keep 600 from matching inside
    // 1600. The columns are width, height, colour, components, bits and encoding.
    EXPECT_NE(listing.find(" 600   400  gray    1   8  jpeg "), std::string::npos) << listing;
    EXPECT_NE(listing.find(" 200   200 "), std::string::npos) << listing;
    const std::string out = folder.file("out");
    commandOutput("pdfimages -j '" + pdf + "' '" + out + "'");
    // pdfimages -j writes a JPEG stream out as stored, so equal bytes show that the page was not
    // compressed a second time.
    EXPECT_EQ(test::readFile(out + "-000.jpg"), test::readFile(jpeg));
}

// The library's own guard clauses: values it cannot encode give no encoder, an image that
// does not match its encoder gives no JPEG, and the free functions take null.
TEST(MakerJpegLibrary, RefusesWhatItCannotEncode) {
    MakerLibrary library(QUILLET_TEST_PROGRAM_FOLDER, "ZOZadiRavuvoz.so");
    ASSERT_TRUE(library.loaded());
    const auto mallocJpeg = library.function<VMMallocJpegProc>("VMMallocJpeg");
    const auto mallocStream = library.function<VMMallocStreamProc>("VMMallocStream");
    const auto toStream = library.function<ZOZadiRavuvozToStrProc>("ZOZadiRavuvozToStr");
    const auto freeStream = library.function<VMFreeStreamProc>("VMFreeStream");
    const auto freeJpeg = library.function<VMFreeJpegProc>("VMFreeJpeg");
    // Every pointer is called below, so a missing function has to stop the test here.
    ASSERT_TRUE(mallocJpeg && mallocStream && toStream && freeStream && freeJpeg);

    struct Values {
        const char* name;
        std::uint32_t sampleBits, components, quality, width, height, xDpi, yDpi;
    };
    // Each row departs in one value from 8 bits, one component, quality 50 and 10 x 10 pixels at
    // 300 dpi. 65536 is the first density that does not fit in 16 bits.
    for (const auto& v : {Values{"12-bit samples", 12, 1, 50, 10, 10, 300, 300},
                          Values{"three components", 8, 3, 50, 10, 10, 300, 300},
                          Values{"quality above 100", 8, 1, 101, 10, 10, 300, 300},
                          Values{"no width", 8, 1, 50, 0, 10, 300, 300},
                          Values{"taller than JPEG allows", 8, 1, 50, 10, 65501, 300, 300},
                          Values{"density beyond 16 bits", 8, 1, 50, 10, 10, 65536, 300}}) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(mallocJpeg(kMakerJpegMode, v.sampleBits, v.components, v.quality, 0, v.width,
                             v.height, v.xDpi, v.yDpi),
                  nullptr);
    }
    // Null in gives null out, so the two creating calls can be nested as below and checked once at
    // the end.
    EXPECT_EQ(mallocStream(nullptr), nullptr);
    freeStream(nullptr);
    freeJpeg(nullptr);

    const std::vector<std::uint8_t> pixels(100, 128);
    MakerJpegStream* stream = mallocStream(mallocJpeg(kMakerJpegMode, 8, 1, 50, 0, 10, 10, 72, 72));
    ASSERT_NE(stream, nullptr);
    // Each of these three differs from `fits` in one place: the sixth value is 9, the ninth value
    // is 9, or the pixel pointer is null.
    const MakerJpegImage wrongWidth{pixels.data(), 1, 8, 2, 1, 9, 10, 10, 10, 0, 0};
    const MakerJpegImage shortRows{pixels.data(), 1, 8, 2, 1, 10, 10, 10, 9, 0, 0};
    const MakerJpegImage noPixels{nullptr, 1, 8, 2, 1, 10, 10, 10, 10, 0, 0};
    for (const auto* image : {&wrongWidth, &shortRows, &noPixels}) {
        // One stream serves all three refusals and then the accepted image, so a refusal must
        // leave it without bytes and still usable.
        EXPECT_EQ(toStream(image, stream, kMakerJpegToFileBytes), 0);
        EXPECT_EQ(stream->jpegBytes, nullptr);
    }
    const MakerJpegImage fits{pixels.data(), 1, 8, 2, 1, 10, 10, 10, 10, 0, 0};
    EXPECT_EQ(toStream(&fits, stream, kMakerJpegToFileBytes), 1);
    // The count is asserted first because the next two lines index the bytes. FF D8 is the marker
    // every JPEG starts with.
    ASSERT_GT(stream->jpegByteCount, 2u);
    EXPECT_EQ(stream->jpegBytes[0], 0xFF);
    EXPECT_EQ(stream->jpegBytes[1], 0xD8);
    // Releases the coded bytes but not the stream itself, which is still read on the next line.
    // freeJpeg comes last, and `stream` must not be used after it.
    freeStream(stream);
    EXPECT_EQ(stream->jpegBytes, nullptr);
    freeJpeg(stream);
}

} // namespace
} // namespace quillet
