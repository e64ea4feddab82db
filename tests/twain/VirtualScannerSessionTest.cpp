// velmora-virtual.ds driven through its DS_Entry in the order the program uses: identity,
// entry points, open, capabilities, enable, the transfer-ready event, image information,
// memory transfers strip by strip, end of transfer, disable, close.

#include "twain/VirtualScannerDriver.h"
#include "twain/VirtualScannerPages.h"

#include "twain/sources/virtual/PageSynthesis.h"

#include "support/Command.h"
#include "support/TestRows.h"

#include <tiffio.h>

#include <array>
#include <fstream>
#include <malloc.h>
#include <string_view>

#include <gtest/gtest.h>

namespace quillet::test {
namespace {

using virtualscanner::rowBytes;

// Gives the word that the tests put after PixelType= in the ini and that names the parameterised
// rows, so a change here alters both. A kind that is neither Bw nor Gray comes out as "rgb".
std::string kindWord(PixelKind kind) {
    return kind == PixelKind::Bw ? "bw" : kind == PixelKind::Gray ? "gray" : "rgb";
}

// Waits for the transfer-ready event and checks where it came from.
void expectEvent(LoadedSource& s, TW_UINT16 message) {
    // ASSERT_TRUE returns from this helper when no event came, which keeps the reads through the
    // optional below valid. The calling test is not stopped by it and goes on with its next step.
    const auto event = EventLog::instance().next();
    ASSERT_TRUE(event.has_value()) << "no event from the source";
    EXPECT_EQ(event->message, message);
    // The event must have been raised on a thread other than the one running the test; an event
    // sent from within the enable call would carry this thread's id.
    EXPECT_NE(event->thread, std::this_thread::get_id()) << "raised inside the call";
    EXPECT_EQ(event->sourceId, s.source.Id);
    EXPECT_EQ(event->appId, s.app.Id);
}

// The program's scan start (memory transfer, current compression read, count -1, enable).
void startScan(LoadedSource& s, TW_UINT16 compression = TWCP_NONE) {
    // The settings go between open and enable because the source takes MSG_SET in the open state
    // and refuses it with TWCC_SEQERROR once enabled. A failed ASSERT leaves just this helper, so
    // the caller still runs on.
    ASSERT_EQ(s.open(), TWRC_SUCCESS);
    EXPECT_EQ(s.setCap(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY), TWRC_SUCCESS);
    EXPECT_EQ(s.getCap(ICAP_COMPRESSION).rc, TWRC_SUCCESS);
    // The source must accept this value for the pixel type the ini chose: JPEG is refused for a bw
    // source, so callers pair TWCP_JPEG with gray or rgb.
    EXPECT_EQ(s.setCap(ICAP_COMPRESSION, TWTY_UINT16, compression), TWRC_SUCCESS);
    // 0xffff is -1 in the 16 bits of a TW_INT16, which asks for as many pages as there are instead
    // of a fixed number.
    EXPECT_EQ(s.setCap(CAP_XFERCOUNT, TWTY_INT16, 0xffff), TWRC_SUCCESS);
    ASSERT_EQ(s.enable(), TWRC_SUCCESS);
    expectEvent(s, MSG_XFERREADY);
}

// Goes back down through the states in order: disable first, since the source refuses to close
// while enabled, then close. The disable is itself refused while a page is ready, so call this
// when the last page has been received and nothing is pending.
void endSession(LoadedSource& s) {
    TW_USERINTERFACE ui{};
    EXPECT_EQ(s.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(s.close(), TWRC_SUCCESS);
}

// --- Identity ----------------------------------------------------------------------------------

struct IdentityCase {
    // Serves twice: as the suffix of the test's name and as part of the ProductName written to the
    // ini. It must therefore be unique and hold only characters gtest allows in a name.
    const char* name;
    const char* fileName;
    bool viaLink;

    // gtest finds this friend by argument-dependent lookup and uses it to print the row in a
    // failure message.
    friend void PrintTo(const IdentityCase& c, std::ostream* os) {
        test::printRow(os, c.name, "fileName", c.fileName, "viaLink", c.viaLink);
    }
};

// Each row gives the source another file name, with viaLink set in the last one, to check that the
// ini is looked up by the name the source goes by and not by a fixed one.
class VirtualScannerIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(VirtualScannerIdentityTest, ComesFromTheIniOfTheSameName) {
    const auto& c = GetParam();
    // The row's name goes into ProductName, so the copy named foo.ds has to answer "VS-7 copy".
    // Settings taken from some other ini would give a different product name and fail.
    LoadedSource s("[Identity]\nManufacturer=Velmora\nProductFamily=Bench\nProductName=VS-7 " +
                       std::string(c.name) + "\nVersion=3.12\n",
                   c.fileName, c.viaLink);
    TW_IDENTITY id{};
    ASSERT_EQ(s.call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
    EXPECT_STREQ(id.ProductName, ("VS-7 " + std::string(c.name)).c_str());
    EXPECT_STREQ(id.Manufacturer, "Velmora");
    EXPECT_STREQ(id.ProductFamily, "Bench");
    // The one ini value 3.12 fills three fields: Info keeps the text whole, while the part before
    // the dot becomes major 3 and the part after it minor 12.
    EXPECT_STREQ(id.Version.Info, "3.12");
    EXPECT_EQ(id.Version.MajorNum, 3);
    EXPECT_EQ(id.Version.MinorNum, 12);
    EXPECT_EQ(id.ProtocolMajor, 2);
    // The mask picks out the three flags that must be set and lets the source report further
    // groups without failing the test.
    EXPECT_EQ(id.SupportedGroups & (DG_CONTROL | DG_IMAGE | DF_DS2),
              DG_CONTROL | DG_IMAGE | DF_DS2);
}

INSTANTIATE_TEST_SUITE_P(Names, VirtualScannerIdentityTest,
                         ::testing::Values(IdentityCase{"stock", "velmora-virtual.ds", false},
                                           IdentityCase{"copy", "foo.ds", false},
                                           IdentityCase{"link", "bar.ds", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// The ini is deleted before the identity is asked for, so the answers have to come from the
// defaults built into the source.
TEST(VirtualScannerIdentity, DefaultsWithoutIni) {
    LoadedSource s("");
    std::filesystem::remove(s.folder().file("velmora-virtual.ini"));
    TW_IDENTITY id{};
    ASSERT_EQ(s.call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
    EXPECT_STREQ(id.ProductName, "Velmora VS-1000 Virtual");
    EXPECT_STREQ(id.Manufacturer, "Velmora");
}

// --- Pages from the Images folder, byte for byte ------------------------------------------------

class VirtualScannerImagesTest : public ::testing::TestWithParam<PixelKind> {};

// Scans two page files in one session and compares strips, image information and pending counts
// with the pages they were written from. Runs once for each pixel kind.
TEST_P(VirtualScannerImagesTest, StripsPutTogetherGiveTheFilesPages) {
    const PixelKind kind = GetParam();
    // A width of 203 is not a multiple of 8, so a bw row takes 26 bytes and ends in 5 unused bits.
    // The second page is 64 wide, which fills its 8 bytes exactly, and has another height, so that
    // swapped pages would be noticed.
    PageImage first = testPage(kind, 203, 157);
    PageImage second = testPage(kind, 64, 300);
    // The bits after the last pixel of a bw row are not part of the picture. They are cleared
    // before the files are written, because the pixels are compared byte for byte further down.
    clearRowPadding(first);
    clearRowPadding(second);
    LoadedSource s("[Scan]\nPixelType=" + kindWord(kind) +
                   "\nImages=pages\nPreferredBuffer=4096\nResolution=200\n");
    // Page 2 is written before page 1, so the expected order follows the file names and not the
    // order in which the files were made.
    s.folder().write("pages/2.pnm", pnmBytes(second));
    s.folder().write("pages/1.pnm", pnmBytes(first));
    // A file that is no page must be passed over: counted as a sheet, it would raise the pending
    // counts checked at the end of the loop.
    s.folder().write("pages/notes.txt", "not a page");
    startScan(s);

    const PageImage* expected[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const ReceivedPage page = receivePage(s);
        const PageImage& want = *expected[i];
        // The unary plus makes a temporary value of the field. The gtest macros take their
        // arguments by reference, and a reference may not bind to a field of a packed TWAIN
        // record.
        EXPECT_EQ(+page.info.ImageWidth, static_cast<TW_INT32>(want.width));
        EXPECT_EQ(+page.info.ImageLength, static_cast<TW_INT32>(want.height));
        // The enum value is compared directly with the TWAIN pixel type, so PixelKind has to keep
        // the same numbers as the TWPT_ constants.
        EXPECT_EQ(+page.info.PixelType, static_cast<TW_INT16>(kind));
        EXPECT_EQ(+page.info.BitsPerPixel, virtualscanner::bitsPerPixel(kind));
        EXPECT_EQ(+page.info.SamplesPerPixel, virtualscanner::samplesPerPixel(kind));
        EXPECT_EQ(+page.info.BitsPerSample[0], kind == PixelKind::Bw ? 1 : 8);
        EXPECT_EQ(+page.info.Compression, TWCP_NONE);
        EXPECT_EQ(+page.info.XResolution.Whole, 200);
        EXPECT_EQ(page.preferred, 4096u);
        EXPECT_EQ(page.lastRc, TWRC_XFERDONE);
        // For gray the first page has rows of 203 bytes: 4096 / 203 is 20 rows, so full strips
        // hold 4060 bytes. Its 157 rows make seven such strips and a last one of 17 rows. For bw,
        // 157 rows of 26 bytes are 4082 bytes, and the whole page fits in a single strip.
        const std::size_t row = rowBytes(kind, want.width);
        for (std::size_t k = 0; k < page.stripCodes.size(); ++k) {
            // TWRC_XFERDONE comes together with the last rows and not in an additional empty
            // strip, so each earlier strip must answer TWRC_SUCCESS.
            EXPECT_EQ(page.stripCodes[k],
                      k + 1 < page.stripCodes.size() ? TWRC_SUCCESS : TWRC_XFERDONE);
            EXPECT_EQ(page.stripBytes[k] % row, 0u) << "rows are whole and unpadded";
            if (k + 1 < page.stripCodes.size()) {
                // The division comes first and drops the remainder, which rounds the preferred
                // size down to whole rows. The last strip is left out because it holds whatever
                // rows remain.
                EXPECT_EQ(page.stripBytes[k], 4096 / row * row) << "strips of the preferred size";
            }
        }
        EXPECT_EQ(page.bytes, want.pixels);
        // One sheet is left after the first page and none after the second. The zero is what lets
        // endSession disable the source.
        EXPECT_EQ(page.pendingAfter, 1 - i);
    }
    endSession(s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, VirtualScannerImagesTest,
                         ::testing::Values(PixelKind::Bw, PixelKind::Gray, PixelKind::Rgb),
                         [](const auto& row) { return kindWord(row.param); });

TEST(VirtualScannerImages, TiffPagesAndConversionToTheNegotiatedType) {
    // A width of 90 gives bw rows of 12 bytes with 6 unused bits, which are cleared for the
    // comparison of bytes below.
    PageImage bilevel = testPage(PixelKind::Bw, 90, 33);
    clearRowPadding(bilevel);
    LoadedSource s("[Scan]\nPixelType=bw\nImages=pages\n");
    // The TIFF helpers are given a full path instead of a name relative to the test folder, so the
    // folder is made beforehand.
    s.folder().makeFolder("pages");
    // In a TIFF marked min-is-white a zero bit stands for white. The page must arrive with the
    // same bits as the bilevel image it was written from, not inverted.
    ASSERT_TRUE(writeMinIsWhiteTiff(s.folder().file("pages/a.tif"), bilevel));
    PageImage colour = testPage(PixelKind::Rgb, 40, 20);
    s.folder().write("pages/b.ppm", pnmBytes(colour));
    startScan(s);
    EXPECT_EQ(receivePage(s).bytes, bilevel.pixels);
    const ReceivedPage converted = receivePage(s); // a colour file scanned as bw
    // The expected bytes come from the source's own convertPage. The check is therefore that a
    // scan applies this conversion to an rgb file, while the quality of the conversion is not
    // judged here.
    EXPECT_EQ(converted.bytes, virtualscanner::convertPage(colour, PixelKind::Bw)->pixels);
    EXPECT_EQ(converted.pendingAfter, 0);
    endSession(s);
}

// A TIFF page file is read a band at a time as the strips ask: one whose data are damaged past
// its first rows fails at the strip that needs them, with TWCC_OPERATIONERROR (not as if memory
// had run out), after the rows before came as they are; the next sheet comes whole.
TEST(VirtualScannerImages, ADamagedTiffPageFailsWhereItCannotBeRead) {
    const PageImage damaged = testPage(PixelKind::Gray, 300, 10000); // bands of ~3,500 rows
    const PageImage next = testPage(PixelKind::Gray, 300, 50);
    // A preferred buffer of 3000 bytes is ten rows of 300, so a strip is far smaller than a band
    // and many strips are delivered before the damaged band is needed.
    LoadedSource s("[Scan]\nPixelType=gray\nImages=pages\nPreferredBuffer=3000\n");
    s.folder().makeFolder("pages");
    ASSERT_TRUE(writeTiffPage(s.folder().file("pages/a.tif"), damaged, COMPRESSION_ADOBE_DEFLATE));
    // With eight rows to a TIFF strip, index 1000 is where row 8000 begins. Two bands end near row
    // 7,000, so the damage lies in the third and the first two can still be read.
    ASSERT_TRUE(damageStrip(s.folder().file("pages/a.tif"), 8000 / 8)); // in the third band
    ASSERT_TRUE(writeTiffPage(s.folder().file("pages/b.tif"), next, COMPRESSION_NONE));
    startScan(s);
    const ReceivedPage first = receivePage(s);
    EXPECT_EQ(first.lastRc, TWRC_FAILURE);
    EXPECT_EQ(first.lastCondition, TWCC_OPERATIONERROR);
    // About 7,000 rows should have arrived, and the limits of 6,000 and 8,000 leave room for the
    // exact size of a band. At the upper limit the rows would already include the damaged place.
    ASSERT_GE(first.bytes.size(), std::size_t{300} * 6000); // the rows of the bands before
    EXPECT_LT(first.bytes.size(), std::size_t{300} * 8000);
    // Compares just the rows that came, as a beginning of the page; the rows lost to the damage
    // are not expected in any form.
    EXPECT_TRUE(std::equal(first.bytes.begin(), first.bytes.end(), damaged.pixels.begin()));
    // A page that failed still counts as used up once its transfer is ended: one sheet is left,
    // and the session can go on with it.
    EXPECT_EQ(first.pendingAfter, 1);
    const ReceivedPage second = receivePage(s);
    EXPECT_EQ(second.lastRc, TWRC_XFERDONE);
    EXPECT_EQ(second.bytes, next.pixels);
    EXPECT_EQ(second.pendingAfter, 0);
    endSession(s);
}

// --- Compressed pages --------------------------------------------------------------------------

TEST(VirtualScannerCompression, Group4PageDecodesToTheFilesPageExactly) {
    PageImage want = testPage(PixelKind::Bw, 1700, 220);
    LoadedSource s("[Scan]\nPixelType=bw\nCompression=group4\nImages=p\nPreferredBuffer=1024\n");
    s.folder().write("p/1.pbm", pnmBytes(want));
    // A first short session reads the compression the ini sets before anything negotiates it. It
    // has to be closed before startScan, since a second open on an open source is answered with
    // TWCC_MAXCONNECTIONS.
    EXPECT_EQ(s.open(), TWRC_SUCCESS);
    const OneValue current = s.getCap(ICAP_COMPRESSION);
    EXPECT_EQ(current.item, TWCP_GROUP4);
    s.close();
    startScan(s, TWCP_GROUP4);
    const ReceivedPage page = receivePage(s);
    EXPECT_EQ(+page.info.Compression, TWCP_GROUP4);
    EXPECT_EQ(page.lastRc, TWRC_XFERDONE);
    // Compressed data are cut by bytes and not by rows, so each strip but the last must fill the
    // 1024 bytes. Writing k + 1 < size() keeps the unsigned arithmetic from wrapping when there
    // are no strips.
    for (std::size_t k = 0; k + 1 < page.stripBytes.size(); ++k) {
        EXPECT_EQ(page.stripBytes[k], 1024u);
    }
    // Behind a TIFF header that says white is zero, as the program's page header does.
    const std::string tif = s.folder().file("page.tif");
    // The transferred bytes are the bare Group 4 stream. Width, height and the meaning of zero
    // bits are not in it, so they have to come from the header written here.
    ASSERT_TRUE(writeGroup4Tiff(tif, want.width, want.height, page.bytes));
    PageImage decoded;
    ASSERT_TRUE(readBilevelTiff(tif, decoded));
    EXPECT_EQ(decoded.pixels, want.pixels);
    // And an outside decoder sees the same picture as the PBM file.
    const std::string command = "/usr/bin/compare -metric AE " + tif + " " +
                                s.folder().file("p/1.pbm") + " null: 2>" +
                                s.folder().file("ae.txt");
    // A result of -1 means that the command could not be run at all. The verdict is not the exit
    // status but the number of differing pixels, which compare prints on stderr and the command
    // sends to ae.txt; it must be 0.
    ASSERT_NE(std::system(command.c_str()), -1);
    EXPECT_EQ(readFile(s.folder().file("ae.txt")), "0");
    endSession(s);
}

// Runs for gray and rgb only, because the source refuses JPEG for bw pages.
class VirtualScannerJpegTest : public ::testing::TestWithParam<PixelKind> {};

TEST_P(VirtualScannerJpegTest, JpegPageDecodesCloseToTheFilesPage) {
    const PixelKind kind = GetParam();
    const auto want =
        *virtualscanner::synthesizePage(virtualscanner::PagePattern::Photo, kind, 500, 400, 100, 1);
    LoadedSource s("[Scan]\nPixelType=" + kindWord(kind) +
                   "\nImages=p\nPreferredBuffer=2000\nResolution=150\n");
    s.folder().write("p/1.pnm", pnmBytes(want));
    startScan(s, TWCP_JPEG);
    const ReceivedPage page = receivePage(s);
    EXPECT_EQ(+page.info.Compression, TWCP_JPEG);
    EXPECT_EQ(page.lastRc, TWRC_XFERDONE);
    // The stream states the page's resolution in its JFIF density, as a scanner's does.
    s.folder().write("page.jpg", std::string(page.bytes.begin(), page.bytes.end()));
    // The tool's stderr is joined to its output, so if identify fails, its message shows up in the
    // failed comparison. The 150 is the Resolution from the ini above.
    EXPECT_EQ(test::commandOutput("/usr/bin/identify -format '%x %y %U' '" +
                                  s.folder().file("page.jpg") + "' 2>&1"),
              "150 150 PixelsPerInch");
    PageImage decoded;
    ASSERT_TRUE(decodeJpeg(page.bytes, decoded));
    // A gray page has to come as a gray JPEG and not as a colour one that merely looks gray.
    EXPECT_EQ(decoded.kind, kind);
    EXPECT_EQ(decoded.width, want.width);
    const double quality = psnr(decoded, want);
    RecordProperty("psnr", std::to_string(quality));
    // JPEG loses detail, so the pixels cannot be compared for equality. The measure is the
    // signal-to-noise ratio in decibels, where higher is closer, and the value is also recorded in
    // the test report.
    EXPECT_GE(quality, 30.0);
    endSession(s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, VirtualScannerJpegTest,
                         ::testing::Values(PixelKind::Gray, PixelKind::Rgb),
                         [](const auto& row) { return kindWord(row.param); });

TEST(VirtualScannerCompression, SynthesisedA4PageAtTheDefaults) {
    // With an empty ini the source falls back on its defaults: an A4 sheet at 300 dpi in bw. 210
    // mm / 25.4 * 300 gives 2480 pixels and 297 mm gives 3508.
    LoadedSource s("");
    startScan(s);
    TW_IMAGEINFO info{};
    ASSERT_EQ(s.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    EXPECT_EQ(+info.ImageWidth, 2480);
    EXPECT_EQ(+info.ImageLength, 3508);
    EXPECT_EQ(+info.PixelType, TWPT_BW);
    const ReceivedPage page = receivePage(s);
    // A bw row of 2480 pixels is 310 bytes with no unused bits, so no padding has to be cleared
    // before the comparison.
    EXPECT_EQ(page.bytes.size(), 310u * 3508u);
    EXPECT_EQ(page.bytes, virtualscanner::synthesizePage(virtualscanner::PagePattern::Text,
                                                         PixelKind::Bw, 2480, 3508, 300, 1)
                              ->pixels);
    // Two more sheets wait after the first, so the default is three pages. The source is still
    // ready to transfer at this point, a state in which the disable in endSession would be
    // refused.
    EXPECT_EQ(page.pendingAfter, 2);
}

// Grey and colour pages come in strips that cut across the bands the source draws the page in
// (strips of whole rows, bands of about 1 MiB): the rows are the page's, in order.
TEST(VirtualScannerCompression, SynthesisedPagesInStripsAcrossBands) {
    for (const auto& [kind, word] :
         {std::pair{PixelKind::Gray, "gray"}, std::pair{PixelKind::Rgb, "rgb"}}) {
        // With 50000 bytes a gray strip holds 20 rows of 2480 bytes and an rgb strip 6 rows of
        // 7440. A band of 1 MiB is about 422 or 140 such rows, neither a multiple of the strip's
        // rows. Pages=1 leaves nothing pending for endSession.
        LoadedSource s(std::string("[Scan]\nPixelType=") + word +
                       "\nPages=1\nPreferredBuffer=50000\n");
        startScan(s);
        const ReceivedPage page = receivePage(s);
        EXPECT_EQ(page.lastRc, TWRC_XFERDONE);
        // Comparing inside EXPECT_TRUE keeps the pixel data, about 8.7 MB for gray and 26 MB for
        // rgb, out of the failure message, which shows the kind's word instead.
        EXPECT_TRUE(page.bytes == virtualscanner::synthesizePage(virtualscanner::PagePattern::Text,
                                                                 kind, 2480, 3508, 300, 1)
                                      ->pixels)
            << word;
        endSession(s);
    }
}

// --- States and condition codes ----------------------------------------------------------------

enum class Reach { Closed, Open, EnabledForSetup, Ready, Transferring };

// The words are looked up by the enumerator's number, so they must stay in the order of Reach, and
// a new state needs its word at the same position and a larger array.
void PrintTo(Reach reach, std::ostream* os) {
    constexpr std::array<std::string_view, 5> words{"Closed", "Open", "EnabledForSetup", "Ready",
                                                    "Transferring"};
    *os << words[static_cast<std::size_t>(reach)];
}

struct SequenceCase {
    const char* name;
    // The state the source is brought to before the triplet under test is sent.
    Reach state;
    TW_UINT32 dg;
    TW_UINT16 dat;
    TW_UINT16 msg;
    TW_UINT16 rc;
    // Looked at only when rc is TWRC_FAILURE; the other rows put 0 here.
    TW_UINT16 condition;

    friend void PrintTo(const SequenceCase& c, std::ostream* os) {
        test::printRow(os, c.name, "state", c.state, "dg", c.dg, "dat", c.dat, "msg", c.msg, "rc",
                       c.rc, "condition", c.condition);
    }
};

class VirtualScannerSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

// Brings a fresh source to the row's state by the regular calls, then sends one triplet and checks
// its return code and, after a failure, the condition code.
TEST_P(VirtualScannerSequenceTest, AnswersAsTheStateAllows) {
    const auto& c = GetParam();
    // The gray page has 64 rows of 64 bytes, 4096 in all, and a 256-byte buffer takes four rows.
    // One strip out of sixteen therefore leaves the source in the middle of a transfer, which is
    // what Transferring needs.
    LoadedSource s("[Scan]\nPixelType=gray\nWidth=64\nHeight=64\nPreferredBuffer=256\n");
    if (c.state != Reach::Closed) {
        ASSERT_EQ(s.open(), TWRC_SUCCESS);
    }
    // Enabling the user interface alone offers no image: the source becomes enabled and reports
    // MSG_CLOSEDSREQ instead of MSG_XFERREADY. Waiting for the event lets the tested call start
    // after it.
    if (c.state == Reach::EnabledForSetup) {
        TW_USERINTERFACE ui{};
        ASSERT_EQ(s.call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &ui), TWRC_SUCCESS);
        expectEvent(s, MSG_CLOSEDSREQ);
    }
    std::vector<std::uint8_t> block(256);
    // Transferring is reached by way of Ready, so both states share the enable and the wait for
    // MSG_XFERREADY.
    if (c.state == Reach::Ready || c.state == Reach::Transferring) {
        ASSERT_EQ(s.enable(), TWRC_SUCCESS);
        expectEvent(s, MSG_XFERREADY);
    }
    if (c.state == Reach::Transferring) {
        TW_IMAGEMEMXFER xfer{};
        xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, 256, block.data()};
        ASSERT_EQ(s.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer), TWRC_SUCCESS);
    }
    // One record big enough for any of the triplets.
    alignas(8) std::uint8_t data[256] = {};
    TW_CAPABILITY cap{};
    // The 0 is TWPT_BW, a legal pixel type, so MSG_SET can fail only because of the state and not
    // because of its value.
    TW_ONEVALUE one{TWTY_UINT16, 0};
    cap.Cap = ICAP_PIXELTYPE;
    cap.ConType = TWON_ONEVALUE;
    cap.hContainer = &one;
    TW_IMAGEMEMXFER xfer{};
    xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, 256, block.data()};
    // A copy is passed, so a call that writes to the identity leaves the one held by the session
    // as it was.
    TW_IDENTITY identity = s.source;
    TW_MEMREF argument = data;
    // These three kinds of triplet need a filled-in record. The rest get the zeroed block, which
    // is large enough for whatever the source writes back.
    if (c.dat == DAT_CAPABILITY) {
        argument = &cap;
    } else if (c.dat == DAT_IMAGEMEMXFER) {
        argument = &xfer;
    } else if (c.dat == DAT_IDENTITY) {
        argument = &identity;
    }
    EXPECT_EQ(s.call(c.dg, c.dat, c.msg, argument), c.rc);
    if (c.rc == TWRC_FAILURE) {
        EXPECT_EQ(s.condition(), c.condition);
    }
    // A successful get replaces hContainer with a container allocated by the source, which the
    // caller has to free. After MSG_SET the handle still points to the record on the stack, and
    // that must not be freed.
    if (c.dat == DAT_CAPABILITY && c.rc == TWRC_SUCCESS && cap.hContainer != &one) {
        std::free(cap.hContainer);
    }
}

// In these rows capabilities can be set only in the open state, pending pages are reset or the
// feeder stopped in Ready but not in mid-page, and the buffer sizes are refused once a transfer
// runs. An unsupported triplet gives TWCC_BADPROTOCOL rather than a sequence error.
// TWRC_NOTDSEVENT is no failure, so that row's condition is not read.
INSTANTIATE_TEST_SUITE_P(
    Triplets, VirtualScannerSequenceTest,
    ::testing::Values(SequenceCase{"capabilityBeforeOpen", Reach::Closed, DG_CONTROL,
                                   DAT_CAPABILITY, MSG_GETCURRENT, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"enableBeforeOpen", Reach::Closed, DG_CONTROL, DAT_USERINTERFACE,
                                   MSG_ENABLEDS, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"closeBeforeOpen", Reach::Closed, DG_CONTROL, DAT_IDENTITY,
                                   MSG_CLOSEDS, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"secondOpen", Reach::Open, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS,
                                   TWRC_FAILURE, TWCC_MAXCONNECTIONS},
                      SequenceCase{"imageInfoWhenOpen", Reach::Open, DG_IMAGE, DAT_IMAGEINFO,
                                   MSG_GET, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"memXferWhenOpen", Reach::Open, DG_IMAGE, DAT_IMAGEMEMXFER,
                                   MSG_GET, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"endXferWhenOpen", Reach::Open, DG_CONTROL, DAT_PENDINGXFERS,
                                   MSG_ENDXFER, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"disableWhenOpen", Reach::Open, DG_CONTROL, DAT_USERINTERFACE,
                                   MSG_DISABLEDS, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"setWhenOpen", Reach::Open, DG_CONTROL, DAT_CAPABILITY, MSG_SET,
                                   TWRC_SUCCESS, 0},
                      SequenceCase{"setupMemXferWhenOpen", Reach::Open, DG_CONTROL,
                                   DAT_SETUPMEMXFER, MSG_GET, TWRC_SUCCESS, 0},
                      SequenceCase{"unknownTriplet", Reach::Open, DG_IMAGE, DAT_IMAGEFILEXFER,
                                   MSG_GET, TWRC_FAILURE, TWCC_BADPROTOCOL},
                      SequenceCase{"setWhenEnabled", Reach::EnabledForSetup, DG_CONTROL,
                                   DAT_CAPABILITY, MSG_SET, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"resetWhenEnabled", Reach::EnabledForSetup, DG_CONTROL,
                                   DAT_CAPABILITY, MSG_RESET, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"getWhenEnabled", Reach::EnabledForSetup, DG_CONTROL,
                                   DAT_CAPABILITY, MSG_GETCURRENT, TWRC_SUCCESS, 0},
                      SequenceCase{"closeWhenEnabled", Reach::EnabledForSetup, DG_CONTROL,
                                   DAT_IDENTITY, MSG_CLOSEDS, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"enableTwice", Reach::EnabledForSetup, DG_CONTROL,
                                   DAT_USERINTERFACE, MSG_ENABLEDS, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"imageInfoWhenEnabled", Reach::EnabledForSetup, DG_IMAGE,
                                   DAT_IMAGEINFO, MSG_GET, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"processEventIsNeverTheSources", Reach::EnabledForSetup,
                                   DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, TWRC_NOTDSEVENT, 0},
                      SequenceCase{"disableWhenReady", Reach::Ready, DG_CONTROL, DAT_USERINTERFACE,
                                   MSG_DISABLEDS, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"setWhenReady", Reach::Ready, DG_CONTROL, DAT_CAPABILITY,
                                   MSG_SET, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"setupMemXferWhenReady", Reach::Ready, DG_CONTROL,
                                   DAT_SETUPMEMXFER, MSG_GET, TWRC_SUCCESS, 0},
                      SequenceCase{"resetWhenReady", Reach::Ready, DG_CONTROL, DAT_PENDINGXFERS,
                                   MSG_RESET, TWRC_SUCCESS, 0},
                      SequenceCase{"stopFeederWhenReady", Reach::Ready, DG_CONTROL,
                                   DAT_PENDINGXFERS, MSG_STOPFEEDER, TWRC_SUCCESS, 0},
                      SequenceCase{"resetWhenTransferring", Reach::Transferring, DG_CONTROL,
                                   DAT_PENDINGXFERS, MSG_RESET, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"stopFeederWhenTransferring", Reach::Transferring, DG_CONTROL,
                                   DAT_PENDINGXFERS, MSG_STOPFEEDER, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"setupMemXferWhenTransferring", Reach::Transferring, DG_CONTROL,
                                   DAT_SETUPMEMXFER, MSG_GET, TWRC_FAILURE, TWCC_SEQERROR},
                      SequenceCase{"imageInfoWhenTransferring", Reach::Transferring, DG_IMAGE,
                                   DAT_IMAGEINFO, MSG_GET, TWRC_SUCCESS, 0},
                      SequenceCase{"endXferWhenTransferring", Reach::Transferring, DG_CONTROL,
                                   DAT_PENDINGXFERS, MSG_ENDXFER, TWRC_SUCCESS, 0}),
    [](const auto& row) { return std::string(row.param.name); });

// Both refusals happen while a page is ready. The second call is again answered with TWCC_BADVALUE
// and not TWCC_SEQERROR, so a bad buffer does not move the source out of the state that permits
// transfers.
TEST(VirtualScannerSequence, NoBufferOrTooSmallABufferIsABadValue) {
    LoadedSource s("[Scan]\nPixelType=rgb\nWidth=100\nHeight=10\n");
    startScan(s);
    // The zeroed record has no memory pointer and a length of 0, which stands for a caller that
    // supplied no buffer.
    TW_IMAGEMEMXFER xfer{};
    EXPECT_EQ(s.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer), TWRC_FAILURE);
    EXPECT_EQ(s.condition(), TWCC_BADVALUE);
    std::vector<std::uint8_t> small(299); // one row is 300 bytes
    xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, 299, small.data()};
    EXPECT_EQ(s.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer), TWRC_FAILURE);
    EXPECT_EQ(s.condition(), TWCC_BADVALUE);
    // Asking for the status without a record to write it to is a failure as well.
    EXPECT_EQ(s.call(DG_CONTROL, DAT_STATUS, MSG_GET, nullptr), TWRC_FAILURE);
}

// --- Capabilities ------------------------------------------------------------------------------

TEST(VirtualScannerCapabilities, NegotiatesAsDeclared) {
    // Pages=0 stands for an empty feeder and is why CAP_FEEDERLOADED is expected to read 0 below,
    // while the feeder itself stays enabled.
    LoadedSource s("[Scan]\nPixelType=bw\nCompression=group4\nResolution=300\nPages=0\n");
    ASSERT_EQ(s.open(), TWRC_SUCCESS);

    // TWON_DONTCARE16 leaves the type of container to the source; the checks that follow pin down
    // which one it picks for a full MSG_GET.
    TW_CAPABILITY c{ICAP_PIXELTYPE, TWON_DONTCARE16, nullptr};
    ASSERT_EQ(s.call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &c), TWRC_SUCCESS);
    ASSERT_EQ(+c.ConType, TWON_ENUMERATION);
    TW_ENUMERATION e{};
    // Copies only the header, up to where the items begin. The items follow in the same block, and
    // their number is known only after NumItems has been read.
    std::memcpy(&e, c.hContainer, offsetof(TW_ENUMERATION, ItemList));
    EXPECT_EQ(+e.ItemType, TWTY_UINT16);
    EXPECT_EQ(+e.NumItems, 3u);
    EXPECT_EQ(+e.CurrentIndex, 0u);
    // The container was allocated by the source and belongs to the caller, so each one is freed
    // before the handle is used again.
    std::free(c.hContainer);

    c = {CAP_SUPPORTEDCAPS, TWON_DONTCARE16, nullptr};
    ASSERT_EQ(s.call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &c), TWRC_SUCCESS);
    ASSERT_EQ(+c.ConType, TWON_ARRAY);
    TW_ARRAY a{};
    std::memcpy(&a, c.hContainer, offsetof(TW_ARRAY, ItemList));
    // The list below names 18 different capabilities. With the count also at 18, finding each of
    // them proves that the source declares these and nothing else.
    EXPECT_EQ(+a.NumItems, 18u);
    std::vector<TW_UINT16> caps(a.NumItems);
    // The items start at byte 6: two bytes of ItemType and four of NumItems, with no padding
    // between them in the packed record.
    std::memcpy(caps.data(), static_cast<std::uint8_t*>(c.hContainer) + 6, 2 * caps.size());
    for (const TW_UINT16 cap :
         {CAP_XFERCOUNT, ICAP_XFERMECH, ICAP_COMPRESSION, ICAP_PIXELTYPE, ICAP_BITDEPTH,
          ICAP_XRESOLUTION, ICAP_YRESOLUTION, ICAP_UNITS, ICAP_PIXELFLAVOR, CAP_SUPPORTEDCAPS,
          CAP_FEEDERENABLED, CAP_FEEDERLOADED, CAP_UICONTROLLABLE, CAP_DEVICEONLINE, ICAP_BITORDER,
          ICAP_PLANARCHUNKY, ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT}) {
        EXPECT_NE(std::find(caps.begin(), caps.end(), cap), caps.end()) << cap;
    }
    std::free(c.hContainer);

    // The item is kept as the raw 32 bits of the container, whatever its type, so that one
    // comparison serves all the rows.
    struct Read {
        TW_UINT16 cap, msg, itemType;
        TW_UINT32 item;
    };
    // A count of -1 is widened with its sign to 0xffffffff. A TWTY_FIX32 has the whole part in the
    // low 16 bits and the fraction in the high ones: 0x44890008 is 8 + 0x4489 / 65536, or 8.2677
    // inches, which is 210 mm. A resolution of 300 therefore reads as plain 300.
    for (const Read r :
         {Read{CAP_XFERCOUNT, MSG_GETCURRENT, TWTY_INT16, 0xffffffff},
          Read{ICAP_COMPRESSION, MSG_GETCURRENT, TWTY_UINT16, TWCP_GROUP4},
          Read{ICAP_BITDEPTH, MSG_GETCURRENT, TWTY_UINT16, 1},
          Read{ICAP_XRESOLUTION, MSG_GETCURRENT, TWTY_FIX32, 300},
          Read{ICAP_UNITS, MSG_GETDEFAULT, TWTY_UINT16, TWUN_INCHES},
          Read{ICAP_PIXELFLAVOR, MSG_GETCURRENT, TWTY_UINT16, TWPF_CHOCOLATE},
          Read{ICAP_XFERMECH, MSG_GETCURRENT, TWTY_UINT16, TWSX_MEMORY},
          Read{CAP_FEEDERENABLED, MSG_GETCURRENT, TWTY_BOOL, 1},
          Read{CAP_FEEDERLOADED, MSG_GETCURRENT, TWTY_BOOL, 0},
          Read{CAP_UICONTROLLABLE, MSG_GETCURRENT, TWTY_BOOL, 1},
          Read{CAP_DEVICEONLINE, MSG_GETCURRENT, TWTY_BOOL, 1},
          Read{ICAP_BITORDER, MSG_GETCURRENT, TWTY_UINT16, TWBO_MSBFIRST},
          Read{ICAP_PLANARCHUNKY, MSG_GETDEFAULT, TWTY_UINT16, TWPC_CHUNKY},
          Read{ICAP_PHYSICALWIDTH, MSG_GETCURRENT, TWTY_FIX32, 0x44890008},  // 210 mm
          Read{ICAP_PHYSICALHEIGHT, MSG_GETCURRENT, TWTY_FIX32, 0xb163000b}, // 297 mm
          Read{CAP_FEEDERLOADED, MSG_QUERYSUPPORT, TWTY_INT32,
               TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT},
          Read{ICAP_PIXELTYPE, MSG_QUERYSUPPORT, TWTY_INT32,
               TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT | TWQC_SET | TWQC_RESET}}) {
        SCOPED_TRACE(r.cap);
        const OneValue v = s.getCap(r.cap, r.msg);
        EXPECT_EQ(v.rc, TWRC_SUCCESS);
        EXPECT_EQ(v.conType, TWON_ONEVALUE);
        EXPECT_EQ(v.itemType, r.itemType);
        EXPECT_EQ(v.item, r.item);
    }

    struct Set {
        const char* name;
        TW_UINT16 cap, itemType;
        TW_UINT32 value;
        TW_UINT16 rc, condition;
    };
    // The rows run in order on one open source, and each starts from what the earlier ones left.
    // JPEG is refused while the type is bw and accepted after the change to gray, so moving a row
    // can change its answer. Read-only capabilities give TWCC_CAPBADOPERATION, unknown ones
    // TWCC_CAPUNSUPPORTED.
    for (const Set w :
         {Set{"jpegNotForBw", ICAP_COMPRESSION, TWTY_UINT16, TWCP_JPEG, TWRC_FAILURE,
              TWCC_BADVALUE},
          Set{"fileRefused", ICAP_XFERMECH, TWTY_UINT16, TWSX_FILE, TWRC_FAILURE, TWCC_BADVALUE},
          Set{"nativeTaken", ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE, TWRC_SUCCESS, 0},
          Set{"lsbFirstRefused", ICAP_BITORDER, TWTY_UINT16, TWBO_LSBFIRST, TWRC_FAILURE,
              TWCC_BADVALUE},
          Set{"planarRefused", ICAP_PLANARCHUNKY, TWTY_UINT16, TWPC_PLANAR, TWRC_FAILURE,
              TWCC_BADVALUE},
          Set{"sheetSizeReadOnly", ICAP_PHYSICALWIDTH, TWTY_FIX32, 5, TWRC_FAILURE,
              TWCC_CAPBADOPERATION},
          Set{"countZeroRefused", CAP_XFERCOUNT, TWTY_INT16, 0, TWRC_FAILURE, TWCC_BADVALUE},
          Set{"readOnly", CAP_FEEDERLOADED, TWTY_BOOL, 1, TWRC_FAILURE, TWCC_CAPBADOPERATION},
          Set{"unknownCap", CAP_DUPLEXENABLED, TWTY_BOOL, 1, TWRC_FAILURE, TWCC_CAPUNSUPPORTED},
          Set{"oddResolution", ICAP_YRESOLUTION, TWTY_FIX32, 333, TWRC_FAILURE, TWCC_BADVALUE},
          Set{"resolution", ICAP_YRESOLUTION, TWTY_FIX32, 600, TWRC_SUCCESS, 0},
          Set{"grayDropsGroup4", ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY, TWRC_SUCCESS, 0},
          Set{"jpegForGray", ICAP_COMPRESSION, TWTY_UINT16, TWCP_JPEG, TWRC_SUCCESS, 0},
          Set{"countAsUnsigned", CAP_XFERCOUNT, TWTY_UINT16, 5, TWRC_SUCCESS, 0}}) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(s.setCap(w.cap, w.itemType, w.value), w.rc);
        if (w.rc == TWRC_FAILURE) {
            EXPECT_EQ(s.condition(), w.condition);
        }
        // Group 4 codes only bilevel pages, so choosing gray has to drop it to no compression by
        // itself, and the bit depth follows from 1 to 8.
        if (std::string(w.name) == "grayDropsGroup4") {
            EXPECT_EQ(s.getCap(ICAP_COMPRESSION).item, TWCP_NONE);
            EXPECT_EQ(s.getCap(ICAP_BITDEPTH).item, 8u);
        }
    }
    // The refused 333 left no trace, and the accepted 600 is still in force. The count of 5 was
    // stored although it came as TWTY_UINT16 and the capability reads as TWTY_INT16.
    EXPECT_EQ(s.getCap(ICAP_YRESOLUTION).item, 600u);
    EXPECT_EQ(s.getCap(CAP_XFERCOUNT).item, 5u);
    // MSG_RESET returns the value now in force in its container, so the result of the reset can be
    // checked without a second read.
    const OneValue reset = s.getCap(CAP_XFERCOUNT, MSG_RESET);
    EXPECT_EQ(reset.rc, TWRC_SUCCESS);
    EXPECT_EQ(reset.item, 0xffffffffu);
    EXPECT_EQ(s.getCap(ICAP_PIXELTYPE, MSG_RESET).item, TWPT_BW);
    // Resetting the pixel type touches that capability alone: the native mechanism taken in the
    // table is still set until its own reset brings back memory transfer.
    EXPECT_EQ(s.getCap(ICAP_XFERMECH).item, TWSX_NATIVE);
    EXPECT_EQ(s.getCap(ICAP_XFERMECH, MSG_RESET).item, TWSX_MEMORY);
    EXPECT_EQ(s.close(), TWRC_SUCCESS);
}

// --- Native transfer and the image layout ----------------------------------------------------

// Native transfer hands over each page as a whole uncompressed TIFF, also for a source that
// compresses its memory transfer; tiffinfo and libtiff read it back pixel for pixel.
TEST(VirtualScannerNative, PageAsATiffInAHandle) {
    const PageImage gray = testPage(PixelKind::Gray, 130, 70);
    // Compression=jpeg is set on purpose: it applies to memory transfers, and the native TIFF
    // still has to come out uncompressed.
    LoadedSource s("[Scan]\nPixelType=gray\nCompression=jpeg\nImages=pages\nResolution=150\n");
    s.folder().write("pages/1.pgm", pnmBytes(gray));
    ASSERT_EQ(s.open(), TWRC_SUCCESS);
    ASSERT_EQ(s.setCap(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE), TWRC_SUCCESS);
    ASSERT_EQ(s.enable(), TWRC_SUCCESS);
    const auto ready = EventLog::instance().next();
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->message, MSG_XFERREADY);
    TW_HANDLE image = nullptr;
    // A native transfer delivers the whole page in one call, so the first answer is already
    // TWRC_XFERDONE.
    ASSERT_EQ(s.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &image), TWRC_XFERDONE);
    ASSERT_NE(image, nullptr);
    const std::string path = s.folder().file("native.tif");
    // The handle is a plain malloc block that carries no length, so its usable size is written.
    // That may be a few bytes more than the TIFF, which readers ignore because they follow the
    // offsets in the file. The temporary stream closes at the end of the statement, so the file is
    // complete before it is read.
    std::ofstream(path, std::ios::binary)
        .write(static_cast<const char*>(image),
               static_cast<std::streamsize>(malloc_usable_size(image)));
    // The image belongs to the caller once the transfer has succeeded.
    std::free(image);
    TW_PENDINGXFERS pending{};
    // The page still has to be ended as after a memory transfer; with one file in the folder
    // nothing is pending then.
    EXPECT_EQ(s.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    EXPECT_EQ(pending.Count, 0);

    const std::string info = commandOutput("tiffinfo '" + path + "' 2>&1");
    EXPECT_NE(info.find("Image Width: 130 Image Length: 70"), std::string::npos) << info;
    EXPECT_NE(info.find("Compression Scheme: None"), std::string::npos) << info;
    EXPECT_NE(info.find("Resolution: 150, 150 pixels/inch"), std::string::npos) << info;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<std::uint8_t> pixels(gray.pixels.size());
    // Each gray row is 130 bytes, so row y lands at y * 130 and the 70 rows fill the buffer of
    // 9100 bytes exactly.
    for (std::uint32_t y = 0; y < 70; ++y) {
        TIFFReadScanline(tif, pixels.data() + y * 130, y);
    }
    TIFFClose(tif);
    EXPECT_EQ(pixels, gray.pixels);
}

// The image layout is the whole sheet in inches; another frame is answered with the sheet and
// TWRC_CHECKSTATUS, since the scanner cannot crop.
TEST(VirtualScannerNative, ImageLayoutIsTheSheet) {
    LoadedSource s("[Scan]\nWidth=600\nHeight=300\nResolution=200\n");
    ASSERT_EQ(s.open(), TWRC_SUCCESS);
    TW_IMAGELAYOUT layout{};
    ASSERT_EQ(s.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_SUCCESS);
    // 600 pixels at 200 dpi are 3 inches. 300 pixels are 1.5, held as whole 1 and fraction 0x8000,
    // which is half of 65536.
    EXPECT_EQ(layout.Frame.Right.Whole, 3);
    EXPECT_EQ(layout.Frame.Right.Frac, 0);
    EXPECT_EQ(layout.Frame.Bottom.Whole, 1);
    EXPECT_EQ(layout.Frame.Bottom.Frac, 0x8000);
    EXPECT_EQ(layout.PageNumber, 1u);
    TW_IMAGELAYOUT smaller = layout;
    smaller.Frame.Right.Whole = 2;
    // The source writes the frame it really uses back into the caller's record, so the 2 inches
    // asked for become 3 again. Asking for exactly the sheet is a plain success.
    EXPECT_EQ(s.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &smaller), TWRC_CHECKSTATUS);
    EXPECT_EQ(smaller.Frame.Right.Whole, 3);
    EXPECT_EQ(s.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_SUCCESS);
    // Images are what this source transfers, so DG_CONTROL is turned down as a transfer group by
    // its value and not by the state.
    TW_UINT32 group = DG_CONTROL;
    EXPECT_EQ(s.call(DG_CONTROL, DAT_XFERGROUP, MSG_SET, &group), TWRC_FAILURE);
    EXPECT_EQ(s.condition(), TWCC_BADVALUE);
    // The test does not wait for the transfer-ready event: the layout must be locked as soon as
    // enable has returned, even for the frame that was accepted a moment before.
    ASSERT_EQ(s.enable(), TWRC_SUCCESS);
    EXPECT_EQ(s.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_FAILURE);
    EXPECT_EQ(s.condition(), TWCC_SEQERROR);
}

} // namespace
} // namespace quillet::test
