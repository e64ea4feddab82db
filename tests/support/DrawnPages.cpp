/*
 * Draws synthetic letters and scanning dirt with leptonica and turns the result into a PageJob. A
 * page begins as white 8-bit grey and the drawing functions darken it in place, so they can be
 * layered on one page. Random marks come from seeded generators, which keeps a test's picture
 * repeatable. pageJobOf comes last: it copies the finished pixels behind a page header, so later
 * drawing does not reach the job.
 */
#include "support/DrawnPages.h"

#include "records/PageHeader.h"

#include <random>
#include <span>

namespace quillet::test::drawn {

const char* const kText[6] = {
    "Dear Sir or Madam, we write to tell you about the change to your account.",
    "From the first of next month the statements will be sent every quarter.",
    "Please keep this letter with your papers, as you may need it later on.",
    "If anything in it is not clear to you, our office will gladly help you.",
    "The amounts shown below are those of the last statement we have sent.",
    "Yours faithfully, for the company, the manager of the accounts office.",
};

Page whitePage(int width, int height) {
    Page page(pixCreate(width, height, 8));
    // pixCreate gives zeroed pixels, which at 8 bpp are black.
    pixSetAll(page.get());
    return page;
}

void write(Pix* page, const std::string& text, int x, int y, int size) {
    // With no folder given, leptonica uses its built-in glyphs, which exist for even sizes from 4
    // to 20.
    L_BMF* font = bmfCreate(nullptr, size);
    pixSetTextline(page, font, text.c_str(), 0, x, y, nullptr, nullptr);
    bmfDestroy(&font);
}

Page letter() {
    Page page = whitePage();
    write(page.get(), "ACCOUNTS OFFICE", 300, 250, 20);
    pixRasterop(page.get(), 300, 400, 1880, 8, PIX_CLR, nullptr, 0, 0);
    for (int i = 0; i < 40; ++i) {
        write(page.get(), kText[i % 6], 300, 660 + i * 64);
    }
    return page;
}

void addDust(Pix* page) {
    std::mt19937 random(24);
    const int w = pixGetWidth(page);
    const int h = pixGetHeight(page);
    for (int i = 0; i < 150; ++i) {
        const int size = 1 + static_cast<int>(random() % 7);
        // Positions stop short of the far edges, so a speck of up to 7 pixels lies wholly on the
        // page. Both page sides must exceed 8 pixels.
        pixRasterop(page, static_cast<int>(random() % (w - 8)),
                    static_cast<int>(random() % (h - 8)), size, size, PIX_CLR, nullptr, 0, 0);
    }
    pixRasterop(page, 0, 0, 18, h, PIX_CLR, nullptr, 0, 0);
    pixRasterop(page, 40, h / 2, 30, 30, PIX_CLR, nullptr, 0, 0);
}

void addSmudges(Pix* page, unsigned seed) {
    std::mt19937 random(seed);
    for (int cluster = 0; cluster < 8; ++cluster) {
        const int cx = 300 + static_cast<int>(random() % 1800);
        const int cy = 400 + static_cast<int>(random() % 2600);
        const int discs = 3 + static_cast<int>(random() % 3);
        for (int i = 0; i < discs; ++i) {
            // Offsets run from -12 to 12, so even the largest discs stay within columns 276 to
            // 2123 and rows 376 to 3023.
            const int x = cx + static_cast<int>(random() % 25) - 12;
            const int y = cy + static_cast<int>(random() % 25) - 12;
            const int r = 8 + static_cast<int>(random() % 5);
            for (int dy = -r; dy <= r; ++dy) {
                // Finds the disc's half-width at this row: for r = 8 and dy = 5, 36 + 25 fits in
                // 64 but 49 + 25 does not, so dx is 6 and the run 13 wide.
                int dx = 0;
                while ((dx + 1) * (dx + 1) + dy * dy <= r * r) {
                    ++dx;
                }
                pixRasterop(page, x - dx, y + dy, 2 * dx + 1, 1, PIX_CLR, nullptr, 0, 0);
            }
        }
    }
}

void stamp(Pix* page, const std::string& text, int x, int y) {
    // The text gets a page of its own, because thickening the target would thicken everything
    // already on it.
    Page drawn = whitePage(pixGetWidth(page), pixGetHeight(page));
    write(drawn.get(), text, x, y, 20);
    Page heavy(pixErodeGray(drawn.get(), 5, 5)); // the darkest of 5 x 5: strokes 4 wider
    // AND keeps the page where the stamp is white (255 & 200 = 200) and blackens it under the
    // strokes (0 & 200 = 0).
    pixRasterop(page, 0, 0, pixGetWidth(page), pixGetHeight(page), PIX_SRC & PIX_DST, heavy.get(),
                0, 0);
}

PageJob pageJobOf(Pix* pix) {
    PageJob page;
    page.width = pixGetWidth(pix);
    page.height = pixGetHeight(pix);
    page.xResolution = page.yResolution = 300;
    page.bitsPerPixel = static_cast<std::uint8_t>(pixGetDepth(pix));
    page.pageNumber = 1;
    page.format = OutputFormat::TIFF;
    // Rows end on a whole byte with no further padding: at 1 bpp, 2480 pixels take 310 bytes and
    // 2481 take 311.
    const std::size_t stride = page.bitsPerPixel == 1
                                   ? (static_cast<std::size_t>(page.width) + 7) / 8
                                   : static_cast<std::size_t>(page.width);
    page.imageByteCount =
        static_cast<std::uint32_t>(stride * static_cast<std::size_t>(page.height));
    const std::size_t header = pageHeaderSize(page.bitsPerPixel);
    if (!page.imageData.allocate(header + page.imageByteCount)) {
        return PageJob{};
    }
    std::span<std::uint8_t> buffer(page.imageData.data(), page.imageData.size());
    buildUncompressedHeader(page, buffer);
    for (int y = 0; y < page.height; ++y) {
        std::uint8_t* row = buffer.data() + header + stride * static_cast<std::size_t>(y);
        for (int x = 0; x < page.width; ++x) {
            l_uint32 value = 0;
            pixGetPixel(pix, x, y, &value);
            if (page.bitsPerPixel == 8) {
                row[x] = static_cast<std::uint8_t>(value);
            } else if (value == 0) { // leptonica's 0 is white, the header's 1
                // The leftmost pixel is the top bit: x = 10 sets 0x20 in byte 1. Bits are only
                // added, so the row has to start zeroed.
                row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
            }
        }
    }
    return page;
}

} // namespace quillet::test::drawn
