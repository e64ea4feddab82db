// JPEG through libjpeg-turbo: grey pages as one-component JPEG, colour as YCbCr (4:2:0), the
// resolution in the JFIF density in dots per inch; quality from EncoderQuality, else 75; the
// fast integer DCT; Huffman tables optimised for each page.
// Every libjpeg error, and every warning of corrupt data, ends in a longjmp back to the call
// that set it, right around the calls.

#include "pipeline/codecs/JpegCodec.h"

#include "pipeline/codecs/BandedJpeg.h"
#include "pipeline/codecs/CodecFile.h"
#include "pipeline/codecs/EncoderPool.h"
#include "pipeline/codecs/JpegErrors.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <optional>
// after jpeglib.h, which it needs
#include <jerror.h>
#include <vector>

namespace quillet {

namespace {

constexpr int kDefaultQuality = 75;
// Progressive files can make the decoder walk the whole image once per scan; real files have
// a dozen scans, hostile ones thousands.
constexpr int kMaxScans = 500;

void watchScans(j_common_ptr info) {
    if (info->is_decompressor) {
        auto* decoder = reinterpret_cast<j_decompress_ptr>(info);
        if (decoder->input_scan_number > kMaxScans) {
            auto* manager = reinterpret_cast<JpegErrors*>(info->err);
            manager->error->assign("too many progressive scans");
            std::longjmp(manager->escape, 1);
        }
    }
}

double dpiOf(UINT8 unit, UINT16 density) {
    if (density == 0 || unit == 0) {
        return 96.0;
    }
    return unit == 2 ? density * 2.54 : density;
}

UINT16 densityOf(double dpi) {
    return dpi < 1 ? 96 : dpi > 65535 ? 65535 : static_cast<UINT16>(dpi + 0.5);
}

// The state of one decode, kept out of the frame so that a longjmp leaves nothing half-owned
// on the stack of the function that called setjmp.
struct Decoder {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    jpeg_progress_mgr progress{};
    ImageFrame frame;
    std::vector<JSAMPROW> rows;
};

bool runDecode(Decoder& d, std::span<const std::uint8_t> bytes, const DecodeLimits& limits,
               ImageStatus& status) {
    if (setjmp(d.errors.escape) != 0) {
        status = ImageStatus::CorruptData;
        return false;
    }
    jpeg_create_decompress(&d.info);
    d.info.mem->max_memory_to_use = static_cast<long>(limits.maxPixelBytes);
    d.progress.progress_monitor = watchScans;
    d.info.progress = &d.progress;
    jpeg_mem_src(&d.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d.info, TRUE);
    PixelFormat format = PixelFormat::Rgb24;
    if (d.info.jpeg_color_space == JCS_GRAYSCALE) {
        d.info.out_color_space = JCS_GRAYSCALE;
        format = PixelFormat::Grey8;
    } else if (d.info.jpeg_color_space == JCS_CMYK || d.info.jpeg_color_space == JCS_YCCK) {
        d.errors.error->assign("CMYK JPEG is not supported");
        status = ImageStatus::NotImplemented;
        return false;
    } else {
        d.info.out_color_space = JCS_RGB;
    }
    status = d.frame.allocate(
        static_cast<std::int32_t>(std::min<JDIMENSION>(d.info.image_width, 1u << 30)),
        static_cast<std::int32_t>(std::min<JDIMENSION>(d.info.image_height, 1u << 30)), format,
        limits);
    if (status != ImageStatus::Ok) {
        d.errors.error->assign("JPEG image too large or out of memory");
        return false;
    }
    d.frame.xDpi = dpiOf(d.info.density_unit, d.info.X_density);
    d.frame.yDpi = dpiOf(d.info.density_unit, d.info.Y_density);
    jpeg_start_decompress(&d.info);
    if (d.info.output_width != static_cast<JDIMENSION>(d.frame.width()) ||
        d.info.output_height != static_cast<JDIMENSION>(d.frame.height())) {
        d.errors.error->assign("JPEG output size differs from its header");
        status = ImageStatus::CorruptData;
        return false;
    }
    while (d.info.output_scanline < d.info.output_height) {
        JSAMPROW row = d.frame.row(static_cast<std::int32_t>(d.info.output_scanline));
        jpeg_read_scanlines(&d.info, &row, 1);
    }
    jpeg_finish_decompress(&d.info);
    status = ImageStatus::Ok;
    return true;
}

// libjpeg's coded bytes gathered in large blocks for the output file: libjpeg's own stdio
// destination hands the file 4 KiB at a time.
struct FileDestination {
    jpeg_destination_mgr base{};
    OutputFile* out = nullptr;
    std::vector<JOCTET> block;
};

constexpr std::size_t kDestinationBlock = std::size_t{1} << 20;

void startDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<FileDestination*>(info->dest);
    d->base.next_output_byte = d->block.data();
    d->base.free_in_buffer = d->block.size();
}

boolean emptyDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<FileDestination*>(info->dest);
    if (!d->out->write(d->block.data(), d->block.size())) {
        ERREXIT(info, JERR_FILE_WRITE);
    }
    startDestination(info);
    return TRUE;
}

void finishDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<FileDestination*>(info->dest);
    if (!d->out->write(d->block.data(), d->block.size() - d->base.free_in_buffer)) {
        ERREXIT(info, JERR_FILE_WRITE);
    }
}

// The settings of every compression of a page: the page's own and, when it is coded in bands,
// each band's (`height` rows).
void setUpCompression(jpeg_compress_struct& info, const ImageFrame& frame, JDIMENSION height,
                      int quality) {
    info.image_width = static_cast<JDIMENSION>(frame.width());
    info.image_height = height;
    const PixelFormat format = frame.format();
    const bool grey = format == PixelFormat::Bilevel || format == PixelFormat::Grey8;
    info.input_components = grey ? 1 : format == PixelFormat::Rgb24 ? 3 : 4;
    info.in_color_space = grey                           ? JCS_GRAYSCALE
                          : format == PixelFormat::Rgb24 ? JCS_EXT_RGB
                                                         : JCS_EXT_BGRA;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // Huffman tables made for the page: a third smaller on photographs than the standard's
    // example tables, the same pixels.
    info.optimize_coding = TRUE;
    // The fast integer DCT, as tjCompress2 uses by default; at the qualities the program writes
    // its error is far below the quantisation's.
    info.dct_method = JDCT_IFAST;
    info.write_JFIF_header = TRUE;
    info.density_unit = 1;
    info.X_density = densityOf(frame.xDpi);
    info.Y_density = densityOf(frame.yDpi);
}

// Bilevel rows widened to grey, as the encoder takes them: a set bit is `one`.
void widenBits(const std::uint8_t* bits, std::uint8_t* out, std::int32_t width, bool zeroIsWhite) {
    const std::uint8_t one = zeroIsWhite ? 0 : 255;
    const auto zero = static_cast<std::uint8_t>(255 - one);
    for (std::int32_t x = 0; x < width; ++x) {
        out[x] = (bits[x / 8] >> (7 - x % 8) & 1) != 0 ? one : zero;
    }
}

// The destination of a compression, into `out`.
void installFileDestination(jpeg_compress_struct& info, FileDestination& destination,
                            OutputFile& out) {
    destination.out = &out;
    destination.base.init_destination = startDestination;
    destination.base.empty_output_buffer = emptyDestination;
    destination.base.term_destination = finishDestination;
    info.dest = &destination.base;
}

struct Encoder {
    jpeg_compress_struct info{};
    FileDestination destination;
    JpegErrors errors{};
    std::vector<std::uint8_t> row; // bilevel pages: one row widened to grey
    std::vector<JSAMPROW> rows;    // other pages: every row
};

bool runEncode(Encoder& e, const ImageFrame& frame, int quality, OutputFile& out) {
    if (setjmp(e.errors.escape) != 0) {
        return false;
    }
    jpeg_create_compress(&e.info);
    installFileDestination(e.info, e.destination, out);
    setUpCompression(e.info, frame, static_cast<JDIMENSION>(frame.height()), quality);
    jpeg_start_compress(&e.info, TRUE);
    if (frame.format() != PixelFormat::Bilevel) {
        // All rows in one call, so libjpeg takes them a whole MCU row at a time.
        for (std::int32_t y = 0; y < frame.height(); ++y) {
            e.rows[static_cast<std::size_t>(y)] = const_cast<JSAMPROW>(frame.row(y));
        }
        while (e.info.next_scanline < e.info.image_height) {
            jpeg_write_scanlines(&e.info, e.rows.data() + e.info.next_scanline,
                                 e.info.image_height - e.info.next_scanline);
        }
    }
    while (e.info.next_scanline < e.info.image_height) {
        widenBits(frame.row(static_cast<std::int32_t>(e.info.next_scanline)), e.row.data(),
                  frame.width(), frame.zeroIsWhite);
        JSAMPROW row = e.row.data();
        jpeg_write_scanlines(&e.info, &row, 1);
    }
    jpeg_finish_compress(&e.info);
    return true;
}

// ---- a page coded in bands side by side -------------------------------------------------------

// A frame as the banded compression takes it, written to `out` in large blocks.
class FrameBands final : public JpegBandedPage {
public:
    FrameBands(const ImageFrame& frame, int quality, OutputFile& out)
        : frame_(frame), quality_(quality), out_(out) {
        destination_.block.resize(kDestinationBlock);
    }

    std::int32_t width() const override { return frame_.width(); }
    std::int32_t height() const override { return frame_.height(); }
    void setUp(jpeg_compress_struct& info, JDIMENSION rows) const override {
        setUpCompression(info, frame_, rows, quality_);
    }
    void bandRows(std::int32_t first, std::int32_t count, std::vector<std::uint8_t>& scratch,
                  JSAMPROW* rows) const override {
        const auto width = static_cast<std::size_t>(frame_.width());
        if (frame_.format() == PixelFormat::Bilevel) {
            scratch.resize(width * static_cast<std::size_t>(count));
        }
        for (std::int32_t r = 0; r < count; ++r) {
            const std::uint8_t* row = frame_.row(first + r);
            if (frame_.format() == PixelFormat::Bilevel) {
                std::uint8_t* widened = scratch.data() + static_cast<std::size_t>(r) * width;
                widenBits(row, widened, frame_.width(), frame_.zeroIsWhite);
                row = widened;
            }
            rows[r] = const_cast<JSAMPROW>(row);
        }
    }
    void setDestination(jpeg_compress_struct& info) override {
        installFileDestination(info, destination_, out_);
    }

private:
    const ImageFrame& frame_;
    int quality_;
    OutputFile& out_;
    FileDestination destination_;
};

class PoolBands final : public JpegBandRunner {
public:
    std::size_t threads() const override { return pool_.threadCount(); }
    void run(std::size_t parts, Part part, void* context) override {
        pool_.run(parts, [part, context](std::size_t i) { part(context, i); });
    }

private:
    EncoderPool& pool_ = EncoderPool::shared();
};

// The page coded in bands on the encoder pool. NotImplemented when the page is not worth it or
// a band could not be coded, before anything was written (the caller then codes the page
// whole); otherwise the status of the written file.
ImageStatus encodeInBands(const ImageFrame& frame, int quality, OutputFile& out,
                          std::string& error) {
    std::optional<FrameBands> page;
    try {
        page.emplace(frame, quality, out);
    } catch (...) {
        return ImageStatus::NotImplemented;
    }
    PoolBands runner;
    switch (compressInBands(*page, runner, error)) {
    case JpegBandsResult::NotBanded:
        return ImageStatus::NotImplemented;
    case JpegBandsResult::WriteFailed:
        return ImageStatus::IoError; // the file is removed with `out`
    case JpegBandsResult::Written:
        break;
    }
    return out.commit(error);
}

class JpegCodec final : public ImageCodec {
public:
    bool recognises(std::span<const std::uint8_t> head) const override {
        return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
    }

    ImageStatus decode(std::span<const std::uint8_t> bytes, std::int32_t index,
                       const DecodeLimits& limits, ImageFrame& frame,
                       std::string& error) const override {
        frame = ImageFrame();
        if (index != 0) {
            error = "a JPEG file has one frame";
            return ImageStatus::InvalidParameter;
        }
        if (!recognises(bytes)) {
            error = "not a JPEG file";
            return ImageStatus::UnknownImageFormat;
        }
        Decoder decoder;
        installJpegErrors(decoder.errors, error);
        decoder.info.err = &decoder.errors.base;
        ImageStatus status = ImageStatus::GenericError;
        const bool done = runDecode(decoder, bytes, limits, status);
        jpeg_destroy_decompress(&decoder.info);
        if (done) {
            frame = std::move(decoder.frame);
        }
        return status;
    }

    ImageStatus encode(const ImageFrame& frame, std::optional<EncoderParameter> parameter,
                       const std::string& path, std::string& error) const override {
        if (frame.empty()) {
            error = "no pixels to save";
            return ImageStatus::InvalidParameter;
        }
        if (frame.width() > JPEG_MAX_DIMENSION || frame.height() > JPEG_MAX_DIMENSION) {
            error = "image too large for JPEG";
            return ImageStatus::TooLarge;
        }
        int quality = kDefaultQuality;
        if (parameter) {
            if (parameter->kind != EncoderParameterKind::Quality || parameter->value < 0 ||
                parameter->value > 100) {
                error = "the JPEG encoder takes only a quality from 0 to 100";
                return ImageStatus::InvalidParameter;
            }
            quality = parameter->value;
        }
        Encoder encoder;
        try {
            encoder.destination.block.resize(kDestinationBlock);
            if (frame.format() == PixelFormat::Bilevel) {
                encoder.row.resize(static_cast<std::size_t>(frame.width()));
            } else {
                encoder.rows.resize(static_cast<std::size_t>(frame.height()));
            }
        } catch (...) {
            return ImageStatus::OutOfMemory;
        }
        OutputFile out;
        if (const auto status = out.open(path, error); status != ImageStatus::Ok) {
            return status;
        }
        if (const auto banded = encodeInBands(frame, quality, out, error);
            banded != ImageStatus::NotImplemented) {
            return banded;
        }
        installJpegErrors(encoder.errors, error);
        encoder.info.err = &encoder.errors.base;
        const bool done = runEncode(encoder, frame, quality, out);
        jpeg_destroy_compress(&encoder.info);
        if (!done) {
            return ImageStatus::IoError; // the file is removed with `out`
        }
        return out.commit(error);
    }
};

} // namespace

const ImageCodec& jpegCodec() {
    static const JpegCodec codec;
    return codec;
}

} // namespace quillet
