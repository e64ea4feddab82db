// What the codec services cost on A4 pages at 300 dpi (2480 x 3508): a bilevel text page, a
// grey page and a colour page with a photo region, encoded to every format, and thumbnails.
// Beside our encoders, on the same pixels, the reference encoders called directly: libtiff's
// Group 4 and LZW writers with the same tags, and libjpeg-turbo's tjCompress2 at quality 50
// (its output written to a file, as ours is). The maker's grey JPEG encoder (ZOZadiRavuvoz.so,
// what a grey JPEG page goes through) beside libjpeg with the same settings, its integer DCT
// included. Compare ours with the reference as ratios within one run; the machine may be
// shared. For a smaller machine: taskset -c 0,1.

#include "pipeline/MakerJpegEncoder.h"
#include "pipeline/codecs/EncoderPool.h"
#include "pipeline/codecs/Image.h"
#include "pipeline/codecs/Thumbnail.h"
#include "pipeline/codecs/TiffCodec.h"
#include "records/PageHeader.h"
#include "records/ScanJobState.h"
#include "support/ImageFixtures.h"

#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <jpeglib.h>
#include <string>
#include <tiffio.h>
#include <turbojpeg.h>
#include <vector>

namespace {

using namespace quillet;

constexpr std::int32_t kWidth = 2480;
constexpr std::int32_t kHeight = 3508;

using Folder = quillet::test::TempFolder;

const Folder& folder() {
    static const Folder f;
    return f;
}

enum Page { Text = 0, Grey = 1, Colour = 2 };

const Image& page(Page which) {
    static const Image pages[] = {
        Image::fromFrame(test::textPage(kWidth, kHeight, true)),
        Image::fromFrame(test::greyPage(kWidth, kHeight)),
        Image::fromFrame(test::colourPage(kWidth, kHeight)),
    };
    return pages[which];
}

// The page's rows without padding, as a reference encoder takes them: the page's own memory
// where its rows have no padding (the same bytes our encoders read, so that both meet the same
// caches and pages), else a packed copy.
const std::uint8_t* packed(Page which) {
    static std::vector<std::uint8_t> copies[3];
    const ImageFrame& frame = page(which).frame();
    if (frame.stride() == frame.rowBytes()) {
        return frame.pixels();
    }
    auto& bytes = copies[which];
    if (bytes.empty()) {
        for (std::int32_t y = 0; y < frame.height(); ++y) {
            bytes.insert(bytes.end(), frame.row(y), frame.row(y) + frame.rowBytes());
        }
    }
    return bytes.data();
}

const char* const kPageNames[] = {"text", "grey", "colour"};

void ours(benchmark::State& state, Page which, const char* mime,
          std::optional<EncoderParameter> parameter) {
    Image& image = const_cast<Image&>(page(which));
    const CodecEntry& encoder = *findImageEncoder(mime);
    const std::string path = folder().file(kPageNames[which]);
    for (auto _ : state) {
        if (image.save(path, encoder, parameter) != ImageStatus::Ok) {
            state.SkipWithError(image.lastError().c_str());
            break;
        }
    }
}

// Ours with the encoder pool held to `threads` threads, as on a smaller machine.
void oursOnThreads(benchmark::State& state, Page which, const char* mime,
                   std::optional<EncoderParameter> parameter, std::size_t threads) {
    EncoderPool::shared().limitTo(threads);
    ours(state, which, mime, parameter);
    EncoderPool::shared().limitTo(0);
}

// libtiff called directly: the tags our TIFF encoder writes, one TIFFWriteEncodedStrip per strip.
void referenceTiff(benchmark::State& state, Page which, std::uint16_t compression) {
    const ImageFrame& frame = page(which).frame();
    const std::uint8_t* rows = packed(which);
    const std::string path = folder().file("reference.tif");
    const std::uint16_t samples = which == Colour ? 3 : 1;
    for (auto _ : state) {
        TIFF* tiff = TIFFOpen(path.c_str(), "w");
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(kWidth));
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(kHeight));
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, which == Text ? 1 : 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                     which == Colour ? PHOTOMETRIC_RGB
                     : which == Text ? PHOTOMETRIC_MINISWHITE
                                     : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
        if (compression == COMPRESSION_LZW && which != Text) {
            TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        }
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 300.0f);
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 300.0f);
        const std::uint32_t rowsPerStrip = compression == COMPRESSION_CCITTFAX4
                                               ? static_cast<std::uint32_t>(kHeight)
                                               : TIFFDefaultStripSize(tiff, 0);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        const std::size_t rowBytes = frame.rowBytes();
        for (std::uint32_t row = 0; row < static_cast<std::uint32_t>(kHeight);
             row += rowsPerStrip) {
            const std::uint32_t count =
                std::min(rowsPerStrip, static_cast<std::uint32_t>(kHeight) - row);
            TIFFWriteEncodedStrip(tiff, TIFFComputeStrip(tiff, row, 0),
                                  const_cast<std::uint8_t*>(rows + rowBytes * row),
                                  static_cast<tmsize_t>(rowBytes * count));
        }
        TIFFClose(tiff);
    }
}

void referenceJpeg(benchmark::State& state, Page which) {
    const ImageFrame& frame = page(which).frame();
    const std::uint8_t* rows = packed(which);
    const std::string path = folder().file("reference.jpg");
    tjhandle handle = tjInitCompress();
    const bool colour = which == Colour;
    for (auto _ : state) {
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        if (tjCompress2(handle, rows, kWidth, static_cast<int>(frame.rowBytes()), kHeight,
                        colour ? TJPF_RGB : TJPF_GRAY, &jpeg, &size,
                        colour ? TJSAMP_420 : TJSAMP_GRAY, 50, 0) != 0) {
            state.SkipWithError(tjGetErrorStr2(handle));
            break;
        }
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(jpeg, 1, size, file);
        std::fclose(file);
        tjFree(jpeg);
    }
    tjDestroy(handle);
}

// libjpeg's own interface from the system's libjpeg.so.62 with tjCompress2's settings, without
// our codec around it: separates the cost of our wrapper from that of the library build.
void referenceLibjpeg(benchmark::State& state, Page which, J_DCT_METHOD dct = JDCT_IFAST) {
    const ImageFrame& frame = page(which).frame();
    const std::uint8_t* rows = packed(which);
    const std::string path = folder().file("reference-libjpeg.jpg");
    const bool colour = which == Colour;
    std::vector<JSAMPROW> pointers(static_cast<std::size_t>(kHeight));
    for (std::int32_t y = 0; y < kHeight; ++y) {
        pointers[static_cast<std::size_t>(y)] =
            const_cast<JSAMPROW>(rows + frame.rowBytes() * static_cast<std::size_t>(y));
    }
    for (auto _ : state) {
        jpeg_compress_struct info{};
        jpeg_error_mgr errors{};
        info.err = jpeg_std_error(&errors);
        jpeg_create_compress(&info);
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&info, &jpeg, &size);
        info.image_width = kWidth;
        info.image_height = kHeight;
        info.input_components = colour ? 3 : 1;
        info.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, 50, TRUE);
        info.dct_method = dct;
        jpeg_start_compress(&info, TRUE);
        while (info.next_scanline < info.image_height) {
            jpeg_write_scanlines(&info, pointers.data() + info.next_scanline,
                                 info.image_height - info.next_scanline);
        }
        jpeg_finish_compress(&info);
        jpeg_destroy_compress(&info);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(jpeg, 1, size, file);
        std::fclose(file);
        std::free(jpeg);
    }
}

// The maker's library as the conversion calls it for a grey page (`which`): loaded for the page,
// quality 50, optimised tables, the integer DCT, its stream written to a file.
void makerJpeg(benchmark::State& state, Page which) {
    const ImageFrame& frame = page(which).frame();
    ScanJobState job;
    PageJob queued;
    queued.width = kWidth;
    queued.height = kHeight;
    queued.xResolution = queued.yResolution = 300;
    queued.bitsPerPixel = 8;
    queued.imageByteCount = static_cast<std::uint32_t>(frame.rowBytes() * kHeight);
    const std::size_t header = pageHeaderSize(queued.bitsPerPixel);
    if (!queued.imageData.allocate(header + queued.imageByteCount)) {
        state.SkipWithError("no memory for the page");
        return;
    }
    buildUncompressedHeader(queued, {queued.imageData.data(), queued.imageData.size()});
    std::memcpy(queued.imageData.data() + header, packed(which), queued.imageByteCount);
    job.pageQueue.push_back(std::move(queued));
    const std::string path = folder().file("maker.jpg");
    for (auto _ : state) {
        if (EncodeGreyJpeg(job, path, QUILLET_BENCH_PROGRAM_FOLDER) != 1) {
            state.SkipWithError("the maker's encoder failed");
            break;
        }
    }
}

void thumbnail(benchmark::State& state, Page which) {
    const ImageFrame& frame = page(which).frame();
    ImageFrame small;
    for (auto _ : state) {
        makeThumbnail(frame, small);
        benchmark::DoNotOptimize(small.pixels());
    }
}

// The floor for any thumbnail that looks at every pixel: reading the page once (an XOR over
// its words, which the compiler vectorises, so the memory's read speed bounds it).
void readPage(benchmark::State& state, Page which) {
    const ImageFrame& frame = page(which).frame();
    const std::size_t words = frame.byteCount() / sizeof(std::uint64_t);
    for (auto _ : state) {
        std::uint64_t folded = 0;
        const std::uint8_t* bytes = frame.pixels();
        for (std::size_t i = 0; i < words; ++i) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + i * sizeof word, sizeof word);
            folded ^= word;
        }
        benchmark::DoNotOptimize(folded);
    }
}

// As the transfer loop makes it: the page reduced from its uncompressed TIFF in memory.
void thumbnailOfPageBuffer(benchmark::State& state, Page which) {
    const std::vector<std::uint8_t> buffer =
        test::tiffInMemory(page(which).frame(), COMPRESSION_NONE);
    ImageFrame small;
    for (auto _ : state) {
        makeThumbnailOfFile(buffer, small);
        benchmark::DoNotOptimize(small.pixels());
    }
}

// As the transfer loop made it before: the page decoded from the same TIFF, then reduced.
void thumbnailOfDecodedPageBuffer(benchmark::State& state, Page which) {
    const std::vector<std::uint8_t> buffer =
        test::tiffInMemory(page(which).frame(), COMPRESSION_NONE);
    ImageFrame small;
    for (auto _ : state) {
        Image image;
        Image::fromMemory(buffer, image);
        makeThumbnail(image.frame(), small);
        benchmark::DoNotOptimize(small.pixels());
    }
}

// The transfer loop's check of a Group 4 page received whole: its codes, behind the page's
// header, decoded a row at a time to count the rows that came.
void decodableRowsOfGroup4Page(benchmark::State& state, Page which) {
    const std::vector<std::uint8_t> buffer = test::receivedGroup4Page(page(which).frame());
    for (auto _ : state) {
        if (decodableRows(buffer) != static_cast<std::uint32_t>(kHeight)) {
            state.SkipWithError("the page did not decode whole");
        }
    }
    state.counters["code_bytes"] = static_cast<double>(buffer.size() - kPageHeaderSize);
}

const auto kG4 = encoderCompression(kEncoderCompressionCcitt4);
const auto kLzw = encoderCompression(kEncoderCompressionLzw);
const auto kQuality50 = encoderQuality(50);

#define QUILLET_BENCH(name, ...) BENCHMARK_CAPTURE(name, __VA_ARGS__)->Unit(benchmark::kMillisecond)

QUILLET_BENCH(ours, tiff_g4_text, Text, "image/tiff", kG4);
QUILLET_BENCH(referenceTiff, tiff_g4_text, Text, COMPRESSION_CCITTFAX4);
QUILLET_BENCH(ours, tiff_lzw_text, Text, "image/tiff", kLzw);
QUILLET_BENCH(oursOnThreads, tiff_lzw_text_1thread, Text, "image/tiff", kLzw, 1);
QUILLET_BENCH(oursOnThreads, tiff_lzw_text_2threads, Text, "image/tiff", kLzw, 2);
QUILLET_BENCH(referenceTiff, tiff_lzw_text, Text, COMPRESSION_LZW);
QUILLET_BENCH(ours, tiff_lzw_grey, Grey, "image/tiff", kLzw);
QUILLET_BENCH(oursOnThreads, tiff_lzw_grey_1thread, Grey, "image/tiff", kLzw, 1);
QUILLET_BENCH(oursOnThreads, tiff_lzw_grey_2threads, Grey, "image/tiff", kLzw, 2);
QUILLET_BENCH(referenceTiff, tiff_lzw_grey, Grey, COMPRESSION_LZW);
QUILLET_BENCH(ours, tiff_lzw_colour, Colour, "image/tiff", kLzw);
QUILLET_BENCH(oursOnThreads, tiff_lzw_colour_1thread, Colour, "image/tiff", kLzw, 1);
QUILLET_BENCH(oursOnThreads, tiff_lzw_colour_2threads, Colour, "image/tiff", kLzw, 2);
QUILLET_BENCH(referenceTiff, tiff_lzw_colour, Colour, COMPRESSION_LZW);
QUILLET_BENCH(ours, jpeg_q50_grey, Grey, "image/jpeg", kQuality50);
QUILLET_BENCH(oursOnThreads, jpeg_q50_grey_1thread, Grey, "image/jpeg", kQuality50, 1);
QUILLET_BENCH(oursOnThreads, jpeg_q50_grey_2threads, Grey, "image/jpeg", kQuality50, 2);
QUILLET_BENCH(referenceJpeg, jpeg_q50_grey, Grey);
QUILLET_BENCH(referenceLibjpeg, jpeg_q50_grey, Grey);
QUILLET_BENCH(makerJpeg, jpeg_q50_grey, Grey);
QUILLET_BENCH(referenceLibjpeg, jpeg_q50_grey_integer_dct, Grey, JDCT_ISLOW);
QUILLET_BENCH(ours, jpeg_q50_colour, Colour, "image/jpeg", kQuality50);
QUILLET_BENCH(oursOnThreads, jpeg_q50_colour_1thread, Colour, "image/jpeg", kQuality50, 1);
QUILLET_BENCH(oursOnThreads, jpeg_q50_colour_2threads, Colour, "image/jpeg", kQuality50, 2);
QUILLET_BENCH(referenceJpeg, jpeg_q50_colour, Colour);
QUILLET_BENCH(referenceLibjpeg, jpeg_q50_colour, Colour);
QUILLET_BENCH(ours, jpeg_q50_text, Text, "image/jpeg", kQuality50);
QUILLET_BENCH(oursOnThreads, jpeg_q50_text_1thread, Text, "image/jpeg", kQuality50, 1);
QUILLET_BENCH(oursOnThreads, jpeg_q50_text_2threads, Text, "image/jpeg", kQuality50, 2);
QUILLET_BENCH(ours, bmp_text, Text, "image/bmp", std::nullopt);
QUILLET_BENCH(ours, bmp_grey, Grey, "image/bmp", std::nullopt);
QUILLET_BENCH(ours, bmp_colour, Colour, "image/bmp", std::nullopt);
QUILLET_BENCH(ours, gif_text, Text, "image/gif", std::nullopt);
QUILLET_BENCH(ours, gif_grey, Grey, "image/gif", std::nullopt);
QUILLET_BENCH(ours, gif_colour, Colour, "image/gif", std::nullopt);
QUILLET_BENCH(readPage, text, Text);
QUILLET_BENCH(readPage, grey, Grey);
QUILLET_BENCH(readPage, colour, Colour);
QUILLET_BENCH(thumbnail, text, Text);
QUILLET_BENCH(thumbnail, grey, Grey);
QUILLET_BENCH(thumbnail, colour, Colour);
QUILLET_BENCH(thumbnailOfPageBuffer, text, Text);
QUILLET_BENCH(thumbnailOfPageBuffer, colour, Colour);
QUILLET_BENCH(thumbnailOfDecodedPageBuffer, text, Text);
QUILLET_BENCH(thumbnailOfDecodedPageBuffer, colour, Colour);
QUILLET_BENCH(decodableRowsOfGroup4Page, text, Text);

} // namespace
